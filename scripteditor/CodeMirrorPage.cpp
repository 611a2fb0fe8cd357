/*
 * Keeps the editor page in place once pinned, by refusing navigations of its main frame, and sends
 * the page scripts' console output to standard error.
 */
#include "CodeMirrorPage.h"

#include <cstdio>

CodeMirrorPage::CodeMirrorPage(QObject *parent) : QWebEnginePage(parent)
{
}

bool CodeMirrorPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    Q_UNUSED(type);
    // Before pin, and in subframes at any time, every navigation goes ahead.
    if (!m_pinned || !isMainFrame)
        return true;
    emit navigationRefused(url);
    return false;
}

void CodeMirrorPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int line,
                                              const QString &source)
{
    // Other levels are printed only while OSTRAX_EDITOR_CONSOLE is set and not empty.
    if (level != ErrorMessageLevel && qEnvironmentVariableIsEmpty("OSTRAX_EDITOR_CONSOLE"))
        return;
    std::fprintf(stderr, "editor page: %s:%d: %s\n", qPrintable(source), line, qPrintable(message));
}
