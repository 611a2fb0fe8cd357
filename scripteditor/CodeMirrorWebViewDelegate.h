// CodeMirrorWebViewDelegate: how the code editor view reports to the one object that
// listens to it (the script editor panel). Main thread, all of it.
#pragma once

#include <QString>

class CodeMirrorWebViewDelegate
{
public:
    virtual ~CodeMirrorWebViewDelegate() = default;

    // The editor page finished loading.
    virtual void codeMirrorViewDidLoad() = 0;
    // The editor page could not be loaded or stopped working; error says why. The view
    // shows its plain stand-in from then on.
    virtual void codeMirrorViewDidFail(const QString &error) = 0;
    // The editor's text changed; the view's content and isDirty already hold the new state.
    virtual void codeMirrorViewTextDidChange(const QString &text) = 0;
};
