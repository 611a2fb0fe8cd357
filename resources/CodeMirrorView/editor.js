// The script editor page's own script: one CodeMirror editor for JavaScript, driven by
// the program through the global functions below, and two script messages back:
// "codeMirrorDidReady" once the functions can be called, and
// "codeMirrorTextContentDidChange" with the whole text after every change of the text,
// SetContent included. The page keeps no state of its own beyond the editor.
'use strict';

var editor = CodeMirror(document.getElementById('editor'), {
    mode: 'javascript',
    theme: 'default',
    lineNumbers: true,
    lineWrapping: true,
    indentUnit: 4,
    tabSize: 4,
    indentWithTabs: true,
    matchBrackets: true,
    gutters: ['cm-error-gutter'],
    extraKeys: { Tab: insertTab }
});

var errorLines = [];      // line handles marked by ShowError
var settingContent = false;
// Every text reported travels whole; for a large text the reports of quick edits are
// gathered into one, so typing stays quick.
var largeText = 1000000;
var reportTimer = null;
var reportedLength = 0;

function post(name, body) {
    // Opened outside the program (a plain browser), the page simply works alone.
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers[name])
        handlers[name].postMessage(body);
}

// Tab indents a selection; otherwise it inserts a tab or, when tabs are to be spaces,
// enough spaces to reach the next tab stop.
function insertTab(cm) {
    if (cm.somethingSelected()) {
        cm.indentSelection('add');
        return;
    }
    if (cm.getOption('indentWithTabs')) {
        cm.replaceSelection('\t', 'end', '+input');
        return;
    }
    var unit = cm.getOption('indentUnit');
    var column = cm.getCursor().ch;
    cm.replaceSelection(' '.repeat(unit - column % unit), 'end', '+input');
}

// Syntax check for the lint add-on: the first error the parser finds, at its place.
// Scripts may return or await at their top level.
function lintJavaScript(text) {
    try {
        acorn.parse(text, {
            ecmaVersion: 'latest',
            sourceType: 'script',
            allowReturnOutsideFunction: true,
            allowAwaitOutsideFunction: true,
            allowHashBang: true
        });
        return [];
    } catch (error) {
        if (!error.loc)
            return [];
        var line = error.loc.line - 1;
        var column = error.loc.column;
        return [{
            from: CodeMirror.Pos(line, column),
            to: CodeMirror.Pos(line, column + 1),
            message: error.message,
            severity: 'error'
        }];
    }
}

function nibble(code) {
    if (code >= 48 && code <= 57)   // 0-9
        return code - 48;
    code |= 32;                      // a-f, A-F
    return code >= 97 && code <= 102 ? code - 87 : 0;
}

// Two hexadecimal digits per byte of the text's UTF-8 form, back to the text.
function hexToText(hex) {
    var count = hex.length >> 1;
    var bytes = new Uint8Array(count);
    for (var i = 0, j = 0; i < count; ++i, j += 2)
        bytes[i] = (nibble(hex.charCodeAt(j)) << 4) | nibble(hex.charCodeAt(j + 1));
    // A byte-order mark is part of the text: kept, so the text comes back as it went.
    return new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes);
}

// The separator the text uses throughout, so that the editor gives the text back as
// it came: "\r\n" or "\r" when every line ends that way, else CodeMirror's default
// (which reads any of them and writes "\n").
function lineSeparatorOf(text) {
    var crlf = (text.match(/\r\n/g) || []).length;
    var cr = (text.match(/\r/g) || []).length;
    var lf = (text.match(/\n/g) || []).length;
    if (crlf > 0 && crlf === cr && crlf === lf)
        return '\r\n';
    if (cr > 0 && lf === 0)
        return '\r';
    return null;
}

function SetTabInsertSpaces(on) {
    editor.setOption('indentWithTabs', !on);
}

// Returns true when the editor holds the text exactly as given, else the text it holds
// (the program waits for this answer: reports of the text made before it are stale).
function SetContent(hex) {
    var text = hexToText(hex);
    settingContent = true;
    try {
        editor.setOption('lineSeparator', lineSeparatorOf(text));
        editor.setValue(text);
        editor.clearHistory();
        editor.setCursor(0, 0);
        errorLines = [];
    } finally {
        settingContent = false;
    }
    var held = reportText();
    return held === text ? true : held;
}

function reportText() {
    if (reportTimer !== null) {
        clearTimeout(reportTimer);
        reportTimer = null;
    }
    var text = editor.getValue();
    reportedLength = text.length;
    post('codeMirrorTextContentDidChange', text);
    return text;
}

function SetFontSize(size) {
    // Any number is accepted; the page keeps what it draws readable.
    var pixels = Math.min(Math.max(Number(size) || 0, 6), 72);
    editor.getWrapperElement().style.fontSize = pixels + 'pt';
    editor.refresh();
}

function SetOptions(lineNumbers, wrap, lint) {
    editor.setOption('lineNumbers', !!lineNumbers);
    editor.setOption('lineWrapping', !!wrap);
    editor.setOption('gutters', lint ? ['cm-error-gutter', 'CodeMirror-lint-markers'] : ['cm-error-gutter']);
    editor.setOption('lint', lint ? { getAnnotations: lintJavaScript, delay: 400 } : false);
}

// Loads the theme's style sheet (once) and shows the editor in it. The page around the
// editor takes the editor's background, so no border of another colour shows.
function SetTheme(name) {
    var id = 'theme-' + name;
    if (!document.getElementById(id)) {
        var link = document.createElement('link');
        link.id = id;
        link.rel = 'stylesheet';
        link.href = encodeURIComponent(name) + '.css';
        link.onload = matchBackground;
        document.head.appendChild(link);
    }
    editor.setOption('theme', name);
    matchBackground();
}

function matchBackground() {
    document.body.style.background = getComputedStyle(editor.getWrapperElement()).backgroundColor;
}

function SetReadOnly(on) {
    editor.setOption('readOnly', !!on);
    var wrapper = editor.getWrapperElement();
    if (on)
        wrapper.classList.add('cm-read-only');
    else
        wrapper.classList.remove('cm-read-only');
}

// Marks a line (counted from 0) and brings it into view; a line outside the text is
// ignored.
function ShowError(line) {
    line = Number(line);
    if (!Number.isInteger(line) || line < 0 || line >= editor.lineCount())
        return;
    var handle = editor.addLineClass(line, 'background', 'cm-error-line');
    var marker = document.createElement('div');
    marker.className = 'cm-error-gutter';
    marker.textContent = '\u25cf';
    editor.setGutterMarker(handle, 'cm-error-gutter', marker);
    errorLines.push(handle);
    editor.scrollIntoView({ line: line, ch: 0 }, 40);
}

function ClearError() {
    errorLines.forEach(function (handle) {
        editor.removeLineClass(handle, 'background', 'cm-error-line');
        editor.setGutterMarker(handle, 'cm-error-gutter', null);
    });
    errorLines = [];
}

editor.on('changes', function () {
    if (settingContent)
        return;
    if (reportedLength < largeText)
        reportText();
    else if (reportTimer === null)
        reportTimer = setTimeout(reportText, 250);
});

post('codeMirrorDidReady', null);
