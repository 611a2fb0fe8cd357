// The editor's web page: it stays on the page it was given. Once that page has loaded,
// no navigation of the main frame is accepted (a file dropped on the view, a script
// setting location), so the editor and its text cannot be replaced by something else.
// The context menu offers only the editing commands. Main thread.
#pragma once

#include <QWebEnginePage>

class CodeMirrorPage : public QWebEnginePage
{
    Q_OBJECT
public:
    explicit CodeMirrorPage(QObject *parent = nullptr);

    // Called when the given page has loaded: from then on the main frame stays.
    void pin() { m_pinned = true; }

signals:
    // A navigation of the main frame away from the page was refused.
    void navigationRefused(const QUrl &url);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    // Errors of the page's scripts go to standard error: a broken page says why.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int line,
                                  const QString &source) override;

private:
    bool m_pinned = false;
};
