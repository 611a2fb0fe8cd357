// CodeMirrorWebView: the script editor's text editor, a web page ("CodeMirrorView",
// the page bundle in the resources) in a QWebEngineView. The view loads the page, runs
// the page's global functions (every call made before the page reports that it is
// ready waits in a queue and runs then, once, in order), hears the page's two script
// messages through a web channel, keeps the last known text and a dirty flag, and
// picks the colour theme from the palette and the "theme" setting. It knows nothing of
// scripts or of the bus; it reports to one delegate.
//
// The web view is made and the page loaded the first time the view is shown (or when
// loadEditorPage is called), so a program whose panel is never opened never starts the
// browser engine. A page bundle that is missing or unreadable, a page that fails to
// load or never gets ready, and a page whose renderer dies do not stop the program:
// the delegate hears why (codeMirrorViewDidFail) and the view shows a read-only plain
// text stand-in with the text and a message instead.
//
// Main thread only.
#pragma once

#include "Appearance.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class CodeMirrorBridge;
class CodeMirrorWebViewDelegate;
class QLabel;
class QPlainTextEdit;
class QTimer;
class QVBoxLayout;
class QWebEngineLoadingInfo;
class QWebEngineView;

class CodeMirrorWebView : public QWidget
{
    Q_OBJECT
public:
    // Receives what the page's script returned (invalid when it returned nothing or threw).
    using Callback = std::function<void(const QVariant &)>;

    // The page bundle from the program's resources (pageBundlePath()).
    explicit CodeMirrorWebView(QWidget *parent = nullptr);
    // The page bundle from the folder given.
    CodeMirrorWebView(const QString &bundlePath, QWidget *parent = nullptr);
    ~CodeMirrorWebView() override;

    // The resource folder "CodeMirrorView" of the program's bundle; empty when missing.
    static QString pageBundlePath();
    // Two lower-case hexadecimal digits per byte of the text's UTF-8 form ("a€" gives
    // "61e282ac"): how text travels to the page.
    static QByteArray hexText(const QString &text);

    // The receiver of the view's reports, or none. Kept weakly when it is a QObject.
    CodeMirrorWebViewDelegate *delegate() const;
    void setDelegate(CodeMirrorWebViewDelegate *delegate);

    // The web view showing the page, made at the first use; null once the view shows
    // its stand-in.
    QWebEngineView *webview();

    QStringList themes{QStringLiteral("default")}; // theme sheets found in the bundle
    bool pageLoaded = false;          // the page has said it is ready; never goes back
    std::optional<scripteditor::Appearance> theme; // what the last theme was chosen for
    bool isDirty = false;
    QString content;                  // the editor's last known text

    // Loads the page now, unless it is loaded or the stand-in is shown. Showing the view
    // the first time calls it.
    void loadEditorPage();
    // Runs the script in the page now, or queues it until the page is ready. With the
    // stand-in shown there is no page: the call is dropped and the callback never runs.
    void evaluateJavascript(const QString &source, Callback callback = {});
    // Sends the text to the page, then content = text and isDirty = dirty.
    void setContent(const QString &text, bool dirty);
    void setFontSize(qint64 size);
    void setOptions(bool lineNumbers, bool wrap, bool lint);
    // Sends the theme for `theme` and the "theme" setting; nothing while theme is none.
    void updateTheme();
    // Compares the palette's appearance with `theme` in a later turn of the main queue
    // and sends a new theme when they differ. Palette and style changes and showing the
    // view ask for it; so does the panel after setting theme to none.
    void redraw();

    // True while the plain stand-in is shown in place of the page.
    bool showsStandIn() const { return m_standIn != nullptr; }
    QString standInMessage() const;
    // How long a loaded page may take to say it is ready before it counts as failed.
    void setReadyTimeout(int milliseconds) { m_readyTimeout = milliseconds; }

signals:
    // A script was handed to the page (at once, or from the queue once it was ready).
    void javascriptEvaluated(const QString &source);

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    struct JavascriptFunction
    {
        QString functionString;
        Callback callback;
    };

    void makeWebView();
    void run(const JavascriptFunction &function);
    void messageReceived(const QString &name, const QVariant &body);
    void loadingChanged(const QWebEngineLoadingInfo &info);
    void checkTheme();
    // Replaces the page (or the page to be) by the plain stand-in and tells the delegate.
    void fail(const QString &error);
    void tellTextChanged(const QString &text);
    void contentSet(const QString &sent, const QVariant &held);

    const QString m_bundlePath;
    CodeMirrorWebViewDelegate *m_delegate = nullptr;
    QPointer<QObject> m_delegateObject; // set when the delegate is a QObject
    bool m_delegateIsObject = false;
    std::vector<JavascriptFunction> pendingFunctions;
    QVBoxLayout *m_layout;
    QWebEngineView *m_webview = nullptr;
    CodeMirrorBridge *m_bridge = nullptr;
    QTimer *m_readyTimer = nullptr;
    int m_readyTimeout = 10000;
    // Texts sent to the page that it has not yet said it holds. Until it has, the
    // page's reports of its text are stale: they answer an earlier text.
    int m_unansweredContents = 0;
    bool m_loadRequested = false;
    bool m_pinned = false; // the page has loaded; later loading reports are not its own
    bool m_closing = false;
    bool m_themeCheckQueued = false;
    QWidget *m_standIn = nullptr;
    QLabel *m_standInLabel = nullptr;
    QPlainTextEdit *m_standInText = nullptr;
};
