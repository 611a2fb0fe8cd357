// The code editor view against its real page in QtWebEngine (offscreen): the queue of
// calls before the page is ready, text travelling as hex and coming back, the dirty
// flag, the themes and their choice by the palette, and the plain stand-in when the
// page bundle is missing or the page never gets ready.
#include "CodeMirrorPage.h"
#include "CodeMirrorWebView.h"
#include "CodeMirrorWebViewDelegate.h"
#include "Defaults.h"
#include "SettingsStore.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPalette>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineView>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace {

constexpr int kWait = 30000;

struct Recorder : QObject, CodeMirrorWebViewDelegate
{
    int loads = 0;
    QStringList failures;
    QStringList texts;
    void codeMirrorViewDidLoad() override { ++loads; }
    void codeMirrorViewDidFail(const QString &error) override { failures.append(error); }
    void codeMirrorViewTextDidChange(const QString &text) override { texts.append(text); }
};

// Runs a script in the page (once it is ready) and returns what it gave back.
QVariant evaluate(CodeMirrorWebView &view, const QString &source)
{
    QVariant result;
    bool done = false;
    view.evaluateJavascript(source, [&](const QVariant &value) {
        result = value;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, kWait))
        qWarning("no answer from the page for: %s", qPrintable(source));
    return result;
}

QPalette palette(const QColor &window, const QColor &text)
{
    QPalette p = QApplication::palette();
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    return p;
}

QStringList themeCalls(const QSignalSpy &spy)
{
    QStringList calls;
    for (const QList<QVariant> &args : spy) {
        const QString source = args.at(0).toString();
        if (source.startsWith(QLatin1String("SetTheme(")))
            calls.append(source);
    }
    return calls;
}

// The perceived lightness of a CSS colour "rgb(r, g, b)" or "rgba(...)".
int cssLightness(const QString &css)
{
    static const QRegularExpression numbers(QStringLiteral("(\\d+)"));
    QList<int> values;
    for (auto it = numbers.globalMatch(css); it.hasNext() && values.size() < 3;)
        values.append(it.next().captured(1).toInt());
    return values.size() == 3 ? QColor(values[0], values[1], values[2]).lightness() : -1;
}

} // namespace

class tst_CodeMirrorWebView : public QObject
{
    Q_OBJECT
public:
    static void initMain()
    {
        // The browser engine refuses root without this; it must be set before it starts.
        if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    }

private slots:
    void initTestCase();
    void init();
    void callsWaitForTheReadyPageAndRunInOrder();
    void textRoundTripsThroughThePage_data();
    void textRoundTripsThroughThePage();
    void dirtyFlagFollowsTheMessages();
    void textsInQuickSuccessionKeepTheLast();
    void everyThemeLoads_data();
    void everyThemeLoads();
    void themeFollowsThePalette_data();
    void themeFollowsThePalette();
    void brokenBundleShowsThePlainStandIn_data();
    void brokenBundleShowsThePlainStandIn();
    void tenMegabyteScript();
    void pageStaysWhenSomethingNavigates();

private:
    // One ready view for the tables whose rows need no fresh page.
    CodeMirrorWebView &sharedView();

    QPalette m_palette;
    std::unique_ptr<CodeMirrorWebView> m_shared;
    Recorder m_sharedRecorder;
};

CodeMirrorWebView &tst_CodeMirrorWebView::sharedView()
{
    if (!m_shared) {
        m_shared = std::make_unique<CodeMirrorWebView>();
        m_shared->setDelegate(&m_sharedRecorder);
        m_shared->show();
        if (!QTest::qWaitFor([this] { return m_shared->pageLoaded; }, kWait))
            qWarning("the shared editor page did not get ready");
    }
    return *m_shared;
}

void tst_CodeMirrorWebView::initTestCase()
{
    QVERIFY2(QFileInfo(CodeMirrorWebView::pageBundlePath() + "/index.html").isFile(),
             qPrintable("no page bundle at " + CodeMirrorWebView::pageBundlePath()));
    m_palette = palette(QColor(239, 239, 239), Qt::black);
}

void tst_CodeMirrorWebView::init()
{
    QApplication::setPalette(m_palette);
    userDefaults().remove("theme");
}

void tst_CodeMirrorWebView::callsWaitForTheReadyPageAndRunInOrder()
{
    CodeMirrorWebView view;
    Recorder recorder;
    view.setDelegate(&recorder);
    QSignalSpy evaluated(&view, &CodeMirrorWebView::javascriptEvaluated);
    // Made before the page exists: queued, nothing reaches the page yet.
    view.setFontSize(12);
    view.setOptions(true, true, false);
    view.evaluateJavascript("window.order = ['first'];");
    view.evaluateJavascript("window.order.push('second');");
    view.setContent("a€", false);
    QVERIFY(!view.pageLoaded);
    QCOMPARE(evaluated.size(), 0);

    view.resize(500, 300);
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(view.pageLoaded, kWait);
    const QStringList expected = {
        "SetTabInsertSpaces(true);",
        "SetFontSize(12);",
        "SetOptions(true, true, false);",
        "window.order = ['first'];",
        "window.order.push('second');",
        "var content = \"61e282ac\"; SetContent(content);",
    };
    QTRY_VERIFY_WITH_TIMEOUT(evaluated.size() >= expected.size(), kWait);
    for (qsizetype i = 0; i < expected.size(); ++i)
        QCOMPARE(evaluated.at(i).at(0).toString(), expected.at(i));
    // The queue ran in the page, in order, once; the first call reached the editor.
    QCOMPARE(evaluate(view, "window.order.join(',')").toString(), QString("first,second"));
    QCOMPARE(evaluate(view, "editor.getOption('indentWithTabs')").toBool(), false);
    QCOMPARE(evaluate(view, "editor.getOption('lineWrapping')").toBool(), true);
    QCOMPARE(evaluate(view, "editor.getWrapperElement().style.fontSize").toString(), QString("12pt"));
    QCOMPARE(evaluate(view, "editor.getValue()").toString(), QString("a€"));

    // Ready now: a call runs at once.
    const qsizetype before = evaluated.size();
    view.evaluateJavascript("window.order.push('third');");
    QCOMPARE(evaluated.size(), before + 1);
    QCOMPARE(evaluate(view, "window.order.join(',')").toString(), QString("first,second,third"));
    QVERIFY(recorder.failures.isEmpty());
    QCOMPARE(recorder.loads, 1);
}

void tst_CodeMirrorWebView::textRoundTripsThroughThePage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("hex"); // checked when given
    QTest::newRow("a€") << QString("a€") << QByteArray("61e282ac");
    QTest::newRow("empty") << QString() << QByteArray("");
    QTest::newRow("emoji") << QString::fromUtf8("// 🔭 aim at M31 ✨\nlog(\"🌌\");\n") << QByteArray();
    QTest::newRow("Windows line ends") << QString("var a = 1;\r\nvar b = 2;\r\n") << QByteArray();
    QTest::newRow("tabs and quotes") << QString("\tif (a) {\n\t\tlog('\"x\" \\\\ y');\n\t}\n") << QByteArray();
    QTest::newRow("line separator inside a string") << QString::fromUtf8("var s = \"a\u2028b\";") << QByteArray();
}

void tst_CodeMirrorWebView::textRoundTripsThroughThePage()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, hex);
    if (!hex.isNull())
        QCOMPARE(CodeMirrorWebView::hexText(text), hex);

    CodeMirrorWebView &view = sharedView();
    QVERIFY(view.pageLoaded);
    Recorder &recorder = m_sharedRecorder;
    view.setContent("something else", false);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.texts.isEmpty() ? QString() : recorder.texts.last(), QString("something else"),
                              kWait);
    const qsizetype reports = recorder.texts.size();

    view.setContent(text, false);
    QCOMPARE(view.content, text);
    // The page reports the text it was given back, unchanged, so nothing counts as edited.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.texts.size(), reports + 1, kWait);
    QCOMPARE(recorder.texts.last(), text);
    QCOMPARE(view.content, text);
    QVERIFY(!view.isDirty);
    QCOMPARE(evaluate(view, "editor.getValue()").toString(), text);
}

void tst_CodeMirrorWebView::dirtyFlagFollowsTheMessages()
{
    CodeMirrorWebView view;
    Recorder recorder;
    view.setDelegate(&recorder);
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(view.pageLoaded, kWait);
    view.setContent("one", false);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.texts.size(), 1, kWait);
    QVERIFY(!view.isDirty);

    // Typing: a new text makes it dirty; yet another text keeps it dirty.
    view.evaluateJavascript("editor.replaceRange('x', {line: 0, ch: 0});");
    QTRY_COMPARE_WITH_TIMEOUT(recorder.texts.size(), 2, kWait);
    QCOMPARE(view.content, QString("xone"));
    QVERIFY(view.isDirty);
    view.evaluateJavascript("editor.replaceRange('y', {line: 0, ch: 0});");
    QTRY_COMPARE_WITH_TIMEOUT(recorder.texts.size(), 3, kWait);
    QCOMPARE(view.content, QString("yxone"));
    QVERIFY(view.isDirty);

    // A message repeating the last known text clears it.
    const QString post = "window.webkit.messageHandlers.codeMirrorTextContentDidChange.postMessage(%1);";
    view.evaluateJavascript(post.arg("editor.getValue()"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.texts.size(), 4, kWait);
    QVERIFY(!view.isDirty);

    // A body that is not text counts as the empty text.
    view.evaluateJavascript(post.arg("42"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.texts.size(), 5, kWait);
    QCOMPARE(view.content, QString());
    QCOMPARE(recorder.texts.last(), QString());
    QVERIFY(view.isDirty);

    // setContent takes the flag it is given.
    view.setContent("two", true);
    QVERIFY(view.isDirty);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.texts.size(), 6, kWait);
    QVERIFY(!view.isDirty); // the page's report repeats the text sent
}

void tst_CodeMirrorWebView::textsInQuickSuccessionKeepTheLast()
{
    // A user clicking from script to script: the page's reports of the earlier texts
    // are still on their way when the next text is sent, and must not undo it.
    CodeMirrorWebView view;
    Recorder recorder;
    view.setDelegate(&recorder);
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(view.pageLoaded, kWait);
    for (const char *text : {"first();", "second();", "third();"})
        view.setContent(text, false);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.texts.contains("third();"), kWait);
    QCOMPARE(evaluate(view, "editor.getValue()").toString(), QString("third();"));
    QCOMPARE(view.content, QString("third();"));
    QVERIFY(!view.isDirty);
    QVERIFY(!recorder.texts.contains("first();") && !recorder.texts.contains("second();"));
    // The user's edit afterwards counts again.
    view.evaluateJavascript("editor.replaceRange('x', {line: 0, ch: 0});");
    QTRY_COMPARE_WITH_TIMEOUT(view.content, QString("xthird();"), kWait);
    QVERIFY(view.isDirty);
}

void tst_CodeMirrorWebView::everyThemeLoads_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("dark");
    for (int n = 0; n < 5; ++n)
        QTest::newRow(qPrintable(QString("light-%1").arg(n))) << QString("light-%1").arg(n) << false;
    for (int n = 0; n < 5; ++n)
        QTest::newRow(qPrintable(QString("dark-%1").arg(n))) << QString("dark-%1").arg(n) << true;
}

void tst_CodeMirrorWebView::everyThemeLoads()
{
    QFETCH(QString, name);
    QFETCH(bool, dark);
    CodeMirrorWebView &view = sharedView();
    QVERIFY(view.pageLoaded);
    QVERIFY2(view.themes.contains(name), qPrintable(view.themes.join(',')));
    // The bundle's style sheets are the default, the ten themes and nothing else.
    QCOMPARE(view.themes.size(), 11);

    view.evaluateJavascript(QString("SetTheme(\"%1\");").arg(name));
    const QString loaded = QString("(function () { var l = document.getElementById('theme-%1');"
                                   " return !!(l && l.sheet && l.sheet.cssRules.length > 0); })()")
                               .arg(name);
    QTRY_VERIFY_WITH_TIMEOUT(evaluate(view, loaded).toBool(), kWait);
    QVERIFY(evaluate(view, "editor.getWrapperElement().className").toString().contains("cm-s-" + name));
    const QString background =
        evaluate(view, "getComputedStyle(editor.getWrapperElement()).backgroundColor").toString();
    const int lightness = cssLightness(background);
    QVERIFY2(dark ? lightness < 96 : lightness > 200, qPrintable(background));
    // The page around the editor takes the same colour.
    QTRY_COMPARE_WITH_TIMEOUT(evaluate(view, "document.body.style.background").toString(), background, kWait);
}

void tst_CodeMirrorWebView::themeFollowsThePalette_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<QString>("expected");
    QTest::newRow("light, no setting") << palette(QColor(239, 239, 239), Qt::black) << QVariant() << "light-0";
    QTest::newRow("light, theme 2") << palette(Qt::white, QColor(30, 30, 30)) << QVariant(qint64(2)) << "light-2";
    QTest::newRow("dark, theme 3") << palette(QColor(40, 40, 40), QColor(230, 230, 230)) << QVariant(qint64(3))
                                   << "dark-3";
    QTest::newRow("light window, light text") << palette(Qt::white, QColor(200, 200, 200)) << QVariant(qint64(1))
                                              << "dark-1";
    QTest::newRow("dark window, dark text") << palette(QColor(20, 20, 20), Qt::black) << QVariant() << "dark-0";
}

void tst_CodeMirrorWebView::themeFollowsThePalette()
{
    QFETCH(QPalette, palette);
    QFETCH(QVariant, setting);
    QFETCH(QString, expected);
    if (setting.isValid())
        userDefaults().setValue("theme", setting);
    QApplication::setPalette(palette);

    CodeMirrorWebView view;
    QSignalSpy evaluated(&view, &CodeMirrorWebView::javascriptEvaluated);
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(view.pageLoaded, kWait);
    const QString call = QString("SetTheme(\"%1\");").arg(expected);
    QTRY_COMPARE_WITH_TIMEOUT(themeCalls(evaluated), QStringList{call}, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(evaluate(view, "editor.getOption('theme')").toString() == expected, kWait);

    // Drawing again without a change of appearance sends nothing more.
    view.redraw();
    view.update();
    QVERIFY(evaluate(view, "1").isValid()); // a turn through the page and the main queue
    QCOMPARE(themeCalls(evaluated), QStringList{call});

    // The panel's theme button: the next number stored, the choice forgotten, a redraw.
    userDefaults().setValue("theme", qint64(4));
    view.theme.reset();
    view.redraw();
    const QString next = QString(expected).replace(QRegularExpression("\\d$"), "4");
    QTRY_COMPARE_WITH_TIMEOUT(themeCalls(evaluated), (QStringList{call, QString("SetTheme(\"%1\");").arg(next)}),
                              kWait);

    // A change of the palette's appearance is seen without being asked.
    const bool wasLight = expected.startsWith("light");
    QApplication::setPalette(wasLight ? ::palette(QColor(40, 40, 40), Qt::white) : ::palette(Qt::white, Qt::black));
    const QString flipped = QString("SetTheme(\"%1-4\");").arg(wasLight ? "dark" : "light");
    QTRY_COMPARE_WITH_TIMEOUT(themeCalls(evaluated).size(), 3, kWait);
    QCOMPARE(themeCalls(evaluated).last(), flipped);
}

void tst_CodeMirrorWebView::brokenBundleShowsThePlainStandIn_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("message");
    QTest::newRow("no bundle folder") << "none" << "CodeMirrorBundle is missing";
    QTest::newRow("no page in it") << "empty" << "CodeMirrorBundle is missing";
    QTest::newRow("page is a folder") << "folder" << "CodeMirrorBundle is missing";
    QTest::newRow("page never ready") << "silent" << "The code editor page did not start";
}

void tst_CodeMirrorWebView::brokenBundleShowsThePlainStandIn()
{
    QFETCH(QString, layout);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString bundle = dir.filePath("CodeMirrorView");
    if (layout != "none")
        QVERIFY(QDir().mkpath(bundle));
    if (layout == "folder")
        QVERIFY(QDir().mkpath(bundle + "/index.html"));
    if (layout == "silent") {
        QFile page(bundle + "/index.html");
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("<!DOCTYPE html><html><body><p>not an editor</p></body></html>");
    }

    CodeMirrorWebView view(bundle);
    view.setReadyTimeout(300);
    Recorder recorder;
    view.setDelegate(&recorder);
    QSignalSpy evaluated(&view, &CodeMirrorWebView::javascriptEvaluated);
    view.setContent("kept before", false);
    view.show();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.failures.size(), 1, kWait);
    QVERIFY2(recorder.failures.first().startsWith(message), qPrintable(recorder.failures.first()));
    QVERIFY(view.showsStandIn());
    QVERIFY(view.standInMessage().contains(message));
    QVERIFY(!view.webview());
    auto *text = view.findChild<QPlainTextEdit *>();
    QVERIFY(text && text->isReadOnly());
    QCOMPARE(text->toPlainText(), QString("kept before"));

    // The stand-in shows each text it is given and reports it back as the page would;
    // scripts have nowhere to run and are dropped.
    bool ran = false;
    view.evaluateJavascript("1", [&ran](const QVariant &) { ran = true; });
    view.setContent("shown", false);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.texts, QStringList{"shown"}, kWait);
    QCOMPARE(text->toPlainText(), QString("shown"));
    QCOMPARE(view.content, QString("shown"));
    QVERIFY(!view.isDirty);
    QVERIFY(!ran);
    QCOMPARE(evaluated.size(), 0);
    QCOMPARE(recorder.failures.size(), 1);
}

void tst_CodeMirrorWebView::tenMegabyteScript()
{
    CodeMirrorWebView view;
    Recorder recorder;
    view.setDelegate(&recorder);
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(view.pageLoaded, kWait);

    QString text;
    const QString line = QStringLiteral("var position = slew(\"M31\", 0.5); // ünïcödé line %1\n");
    for (int i = 0; text.size() < 10 * 1000 * 1000; ++i)
        text += line.arg(i);
    // How long the main thread is kept from its other work meanwhile.
    QElapsedTimer tick;
    qint64 longestStall = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestStall = std::max(longestStall, tick.restart());
    });
    QElapsedTimer clock;
    clock.start();
    tick.start();
    ticker.start(10);
    view.setContent(text, false);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.texts.size(), 1, 60000);
    ticker.stop();
    qInfo("10 MB script to the page and back: %lld ms, longest main-thread stall %lld ms", qint64(clock.elapsed()),
          longestStall);
    QCOMPARE(recorder.texts.first().size(), text.size());
    QVERIFY(recorder.texts.first() == text);
    QVERIFY(!view.isDirty);
    // The editor still answers, and an edit of the big text is seen.
    view.evaluateJavascript("editor.replaceRange('// edited\\n', {line: 0, ch: 0});");
    QTRY_COMPARE_WITH_TIMEOUT(recorder.texts.size(), 2, 60000);
    QVERIFY(view.isDirty);
    QVERIFY(view.content.startsWith("// edited\n"));
}

void tst_CodeMirrorWebView::pageStaysWhenSomethingNavigates()
{
    // A dropped file or a script setting the location would replace the editor and its
    // text; the page refuses to leave.
    QTemporaryDir dir;
    QFile other(dir.filePath("other.html"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("<!DOCTYPE html><html><body>elsewhere</body></html>");
    other.close();
    CodeMirrorWebView view;
    Recorder recorder;
    view.setDelegate(&recorder);
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(view.pageLoaded, kWait);
    view.setContent("kept();", false);
    auto *page = qobject_cast<CodeMirrorPage *>(view.webview()->page());
    QVERIFY(page);
    QSignalSpy refused(page, &CodeMirrorPage::navigationRefused);
    const QUrl elsewhere = QUrl::fromLocalFile(other.fileName());
    view.evaluateJavascript(QString("window.location.href = '%1';").arg(elsewhere.toString()));
    QTRY_COMPARE_WITH_TIMEOUT(refused.size(), 1, kWait);
    QCOMPARE(refused.first().first().toUrl(), elsewhere);
    QCOMPARE(evaluate(view, "typeof SetContent").toString(), QString("function"));
    QCOMPARE(evaluate(view, "editor.getValue()").toString(), QString("kept();"));
    QVERIFY(!view.showsStandIn());
    QVERIFY(recorder.failures.isEmpty());
}

QTEST_MAIN(tst_CodeMirrorWebView)
#include "tst_CodeMirrorWebView.moc"
