#include "CodeMirrorWebView.h"

#include "AppValues.h"
#include "CodeMirrorBridge.h"
#include "CodeMirrorPage.h"
#include "CodeMirrorWebViewDelegate.h"
#include "Defaults.h"
#include "Dispatch.h"

#include "Assert.h"
#include "MainThread.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <cstdio>

using scripteditor::Appearance;

// The library's resources are not registered by themselves when it is linked
// statically; the declaration this makes must be outside any namespace.
static void registerResources()
{
    Q_INIT_RESOURCE(scripteditor);
}

namespace {

const QString kReady = QStringLiteral("codeMirrorDidReady");
const QString kTextChanged = QStringLiteral("codeMirrorTextContentDidChange");

QString readResource(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The web channel's client and our message handlers, run before the page's own
// scripts so that the handlers exist when the page posts.
QWebEngineScript messageHandlerScript()
{
    registerResources();
    QWebEngineScript script;
    script.setName(QStringLiteral("messageHandlers"));
    script.setSourceCode(readResource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + u'\n'
                         + readResource(QStringLiteral(":/scripteditor/MessageHandlers.js")));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

CodeMirrorWebView::CodeMirrorWebView(QWidget *parent) : CodeMirrorWebView(pageBundlePath(), parent)
{
}

CodeMirrorWebView::CodeMirrorWebView(const QString &bundlePath, QWidget *parent)
    : QWidget(parent), m_bundlePath(bundlePath), m_layout(new QVBoxLayout(this))
{
    SOFT_ASSERT(platform::isMainThread(), return);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    setMinimumSize(120, 80);
    // The first entry of the queue, whenever the page gets ready.
    evaluateJavascript(QStringLiteral("SetTabInsertSpaces(true);"));
}

CodeMirrorWebView::~CodeMirrorWebView()
{
    // The page answers calls still under way while it is destroyed; nobody hears them.
    m_closing = true;
    delete m_webview;
    m_webview = nullptr;
}

QString CodeMirrorWebView::pageBundlePath()
{
    return mainBundle().pathForResource(QStringLiteral("CodeMirrorView"), QString());
}

QByteArray CodeMirrorWebView::hexText(const QString &text)
{
    return text.toUtf8().toHex();
}

CodeMirrorWebViewDelegate *CodeMirrorWebView::delegate() const
{
    if (m_delegateIsObject && !m_delegateObject)
        return nullptr;
    return m_delegate;
}

void CodeMirrorWebView::setDelegate(CodeMirrorWebViewDelegate *delegate)
{
    m_delegate = delegate;
    m_delegateObject = dynamic_cast<QObject *>(delegate);
    m_delegateIsObject = m_delegateObject != nullptr;
}

QWebEngineView *CodeMirrorWebView::webview()
{
    if (!m_webview && !m_standIn)
        makeWebView();
    return m_webview;
}

void CodeMirrorWebView::makeWebView()
{
    auto *page = new CodeMirrorPage(this);
    page->scripts().insert(messageHandlerScript());
    m_bridge = new CodeMirrorBridge(this);
    connect(m_bridge, &CodeMirrorBridge::messageReceived, this, &CodeMirrorWebView::messageReceived);
    auto *channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("bridge"), m_bridge);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);
    // The page draws its own background in the theme's colour.
    page->setBackgroundColor(Qt::transparent);
    connect(page, &QWebEnginePage::loadingChanged, this, &CodeMirrorWebView::loadingChanged);
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus, int exitCode) {
                fail(QStringLiteral("The code editor page stopped (renderer exit code %1)").arg(exitCode));
            });

    m_webview = new QWebEngineView(this);
    m_webview->setObjectName(QStringLiteral("codeMirrorWebView"));
    m_webview->setPage(page);
    m_webview->setZoomFactor(1);
    // Only the editing commands: the browser's own (reload, back, view source) would
    // take the editor away.
    m_webview->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_webview, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        if (!m_webview)
            return;
        QMenu menu(m_webview);
        for (QWebEnginePage::WebAction action : {QWebEnginePage::Undo, QWebEnginePage::Redo, QWebEnginePage::Cut,
                                                 QWebEnginePage::Copy, QWebEnginePage::Paste,
                                                 QWebEnginePage::SelectAll})
            menu.addAction(m_webview->pageAction(action));
        menu.exec(m_webview->mapToGlobal(at));
    });
    m_layout->addWidget(m_webview);

    m_readyTimer = new QTimer(this);
    m_readyTimer->setSingleShot(true);
    connect(m_readyTimer, &QTimer::timeout, this, [this] {
        if (!pageLoaded)
            fail(QStringLiteral("The code editor page did not start"));
    });
}

void CodeMirrorWebView::loadEditorPage()
{
    SOFT_ASSERT(platform::isMainThread(), return);
    if (m_loadRequested || m_standIn)
        return;
    m_loadRequested = true;

    const QFileInfo bundle(m_bundlePath);
    const QString pagePath = QDir(m_bundlePath).filePath(QStringLiteral("index.html"));
    if (m_bundlePath.isEmpty() || !bundle.isDir() || !QFileInfo(pagePath).isFile()) {
        fail(QStringLiteral("CodeMirrorBundle is missing: %1")
                 .arg(m_bundlePath.isEmpty() ? QStringLiteral("CodeMirrorView") : QDir::toNativeSeparators(pagePath)));
        return;
    }
    QFile page(pagePath);
    if (!page.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("CodeMirrorBundle is unreadable: %1: %2")
                 .arg(QDir::toNativeSeparators(pagePath), page.errorString()));
        return;
    }
    const QByteArray html = page.readAll();
    if (page.error() != QFileDevice::NoError) {
        fail(QStringLiteral("CodeMirrorBundle is unreadable: %1: %2")
                 .arg(QDir::toNativeSeparators(pagePath), page.errorString()));
        return;
    }

    const QStringList sheets = QDir(m_bundlePath).entryList({QStringLiteral("*.css")}, QDir::Files, QDir::Name);
    for (const QString &sheet : sheets) {
        const QString name = QFileInfo(sheet).completeBaseName();
        if (name != u"codemirror")
            themes.append(name);
    }

    webview()->page()->setContent(html, QStringLiteral("text/html;charset=utf-8"),
                                  QUrl::fromLocalFile(bundle.absoluteFilePath() + u'/'));
}

void CodeMirrorWebView::evaluateJavascript(const QString &source, Callback callback)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    if (m_standIn)
        return; // no page to run it in, now or later
    JavascriptFunction function{source, std::move(callback)};
    if (pageLoaded && m_webview)
        run(function);
    else
        pendingFunctions.push_back(std::move(function));
}

void CodeMirrorWebView::run(const JavascriptFunction &function)
{
    emit javascriptEvaluated(function.functionString);
    if (function.callback)
        m_webview->page()->runJavaScript(function.functionString, QWebEngineScript::MainWorld, function.callback);
    else
        m_webview->page()->runJavaScript(function.functionString, QWebEngineScript::MainWorld);
}

void CodeMirrorWebView::setContent(const QString &text, bool dirty)
{
    // Reports of the text made before the page holds this one answer an earlier text
    // and would undo it: they count only once every text sent has been answered.
    ++m_unansweredContents;
    QPointer<CodeMirrorWebView> self(this);
    if (m_standIn) {
        m_standInText->setPlainText(text);
        // The page reports every text it is given back; the stand-in does the same, a
        // turn later, so the panel's buttons follow as they do with the page.
        runOnMainAsync([self] {
            if (self && self->m_unansweredContents > 0 && --self->m_unansweredContents == 0)
                self->tellTextChanged(self->content);
        });
    } else {
        evaluateJavascript(QStringLiteral("var content = \"") + QString::fromLatin1(hexText(text))
                               + QStringLiteral("\"; SetContent(content);"),
                           [self, text](const QVariant &held) {
                               // Answers of a page that is going (closing, or replaced
                               // by the stand-in) are not heard.
                               if (self && !self->m_closing && !self->m_standIn)
                                   self->contentSet(text, held);
                           });
    }
    content = text;
    isDirty = dirty;
}

void CodeMirrorWebView::setFontSize(qint64 size)
{
    evaluateJavascript(QStringLiteral("SetFontSize(%1);").arg(size));
}

void CodeMirrorWebView::setOptions(bool lineNumbers, bool wrap, bool lint)
{
    evaluateJavascript(
        QStringLiteral("SetOptions(%1, %2, %3);").arg(boolText(lineNumbers), boolText(wrap), boolText(lint)));
}

void CodeMirrorWebView::updateTheme()
{
    if (!theme)
        return;
    const QString prefix = *theme == Appearance::Light ? QStringLiteral("light-") : QStringLiteral("dark-");
    const qint64 number = integerDefault(QStringLiteral("theme"), 0);
    evaluateJavascript(QStringLiteral("SetTheme(\"%1%2\");").arg(prefix).arg(number));
}

void CodeMirrorWebView::redraw()
{
    if (m_themeCheckQueued)
        return;
    m_themeCheckQueued = true;
    // After the event that asked for it, as a drawing pass would.
    QPointer<CodeMirrorWebView> self(this);
    runOnMainAsync([self] {
        if (!self)
            return;
        self->m_themeCheckQueued = false;
        self->checkTheme();
    });
}

void CodeMirrorWebView::checkTheme()
{
    const Appearance now = scripteditor::appearanceOf(palette());
    if (theme && *theme == now)
        return;
    theme = now;
    updateTheme();
}

void CodeMirrorWebView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    loadEditorPage();
    redraw();
}

void CodeMirrorWebView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::ApplicationPaletteChange:
    case QEvent::StyleChange:
        redraw();
        break;
    default:
        break;
    }
}

void CodeMirrorWebView::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    redraw();
}

void CodeMirrorWebView::messageReceived(const QString &name, const QVariant &body)
{
    if (name == kReady) {
        if (pageLoaded || !m_webview)
            return;
        pageLoaded = true;
        if (m_readyTimer)
            m_readyTimer->stop();
        // Taken out first: a script run here may queue nothing, but a delegate might.
        std::vector<JavascriptFunction> queued;
        queued.swap(pendingFunctions);
        for (const JavascriptFunction &function : queued)
            run(function);
        return;
    }
    if (name == kTextChanged) {
        if (m_unansweredContents > 0)
            return;
        const QString text = body.typeId() == QMetaType::QString ? body.toString() : QString();
        tellTextChanged(text);
    }
}

void CodeMirrorWebView::contentSet(const QString &sent, const QVariant &held)
{
    if (m_unansweredContents > 0)
        --m_unansweredContents;
    if (m_unansweredContents > 0)
        return; // a newer text is on its way; its answer counts
    // The page answers true when it holds the text as sent, else the text it holds
    // (line ends it could not keep); no answer at all counts as the text sent.
    const QString text = held.typeId() == QMetaType::QString ? held.toString() : sent;
    tellTextChanged(text);
}

void CodeMirrorWebView::tellTextChanged(const QString &text)
{
    isDirty = text != content;
    content = text;
    if (CodeMirrorWebViewDelegate *d = delegate())
        d->codeMirrorViewTextDidChange(text);
}

void CodeMirrorWebView::loadingChanged(const QWebEngineLoadingInfo &info)
{
    auto *page = qobject_cast<CodeMirrorPage *>(m_webview ? m_webview->page() : nullptr);
    if (!page)
        return;
    // Once the page is there it stays (no navigation away is accepted): what a refused
    // navigation reports is not the page's loading.
    if (m_pinned)
        return;
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        m_pinned = true;
        page->pin();
        if (!pageLoaded)
            m_readyTimer->start(m_readyTimeout);
        if (CodeMirrorWebViewDelegate *d = delegate())
            d->codeMirrorViewDidLoad();
        break;
    case QWebEngineLoadingInfo::LoadFailedStatus:
        fail(info.errorString().isEmpty() ? QStringLiteral("The code editor page failed to load")
                                          : QStringLiteral("The code editor page failed to load: %1")
                                                .arg(info.errorString()));
        break;
    default:
        break;
    }
}

void CodeMirrorWebView::fail(const QString &error)
{
    if (m_standIn)
        return;
    pendingFunctions.clear();
    m_unansweredContents = 0; // the page's answers are not heard any more
    if (m_readyTimer)
        m_readyTimer->stop();
    if (m_webview) {
        m_webview->hide();
        m_webview->deleteLater(); // its page may be the one calling us
        m_webview = nullptr;
    }

    m_standIn = new QWidget(this);
    m_standIn->setObjectName(QStringLiteral("codeMirrorStandIn"));
    auto *layout = new QVBoxLayout(m_standIn);
    layout->setContentsMargins(6, 6, 6, 6);
    m_standInLabel = new QLabel(error + QStringLiteral(". Scripts are shown here as plain text and cannot be edited."),
                                m_standIn);
    m_standInLabel->setWordWrap(true);
    m_standInText = new QPlainTextEdit(m_standIn);
    m_standInText->setReadOnly(true);
    m_standInText->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_standInText->setPlainText(content);
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    mono.setStyleHint(QFont::Monospace);
    m_standInText->setFont(mono);
    layout->addWidget(m_standInLabel);
    layout->addWidget(m_standInText, 1);
    m_layout->addWidget(m_standIn);

    if (CodeMirrorWebViewDelegate *d = delegate())
        d->codeMirrorViewDidFail(error);
    else
        std::fprintf(stderr, "%s\n", qPrintable(error));
}

QString CodeMirrorWebView::standInMessage() const
{
    return m_standInLabel ? m_standInLabel->text() : QString();
}
