// tst_StartBanner: the start banner's pieces in their order, with and without a GPU
// device, and the banner of this very process.
#include "StartBanner.h"

#include "AppValues.h"
#include "Dispatch.h"

#include <QRegularExpression>
#include <QThread>
#include <QtTest>

class tst_StartBanner : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { dispatch::initMainQueue(); }
    void bannerPieces_data();
    void bannerPieces();
    void bannerOfThisProcess();
    void bannerMadeOffTheMainThread();
};

void tst_StartBanner::bannerPieces_data()
{
    QTest::addColumn<QString>("gpu");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("banner");
    QTest::newRow("with a GPU")
        << "pthread-skylake" << "ThinkPad X1"
        << "OSTRAX-Dashboard 3.1_250 OSTRAX 2.0_177 OS 12.3_1 HW ThinkPad X1/x86_64, GPU pthread-skylake used";
    QTest::newRow("without a GPU")
        << "" << "unknown" << "OSTRAX-Dashboard 3.1_250 OSTRAX 2.0_177 OS 12.3_1 HW unknown/x86_64, GPU not used";
}

void tst_StartBanner::bannerPieces()
{
    QFETCH(QString, gpu);
    QFETCH(QString, model);
    QFETCH(QString, banner);
    BannerFacts facts;
    facts.product = QStringLiteral("OSTRAX-Dashboard");
    facts.version = QStringLiteral("3.1");
    facts.build = QStringLiteral("250");
    facts.system = {12, 3, 1};
    facts.machineModel = model;
    facts.machineType = QStringLiteral("x86_64");
    facts.gpuName = gpu;
    QCOMPARE(startBanner(facts), banner);
}

void tst_StartBanner::bannerOfThisProcess()
{
    const QString banner = startBanner(currentBannerFacts());
    const QString start = productName() + u' ' + appVersion() + u'_' + appBuild() + QStringLiteral(" OSTRAX 2.0_177 OS ");
    QVERIFY2(banner.startsWith(start), qPrintable(banner));
    const QRegularExpression rest(QStringLiteral("^\\d+\\.\\d+_\\d+ HW .+/.+, GPU .+ used$"));
    QVERIFY2(rest.match(banner.mid(start.size())).hasMatch(), qPrintable(banner));
}

void tst_StartBanner::bannerMadeOffTheMainThread()
{
    // The GPU look-up may take seconds (OpenCL platform set-up): the call returns before
    // the banner is made, and the banner comes back on the main thread.
    QString banner;
    bool onMainThread = false;
    makeStartBanner([&](const QString &text) {
        banner = text;
        onMainThread = QThread::currentThread() == qApp->thread();
    });
    QVERIFY(banner.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!banner.isEmpty(), 60000);
    QVERIFY(onMainThread);
    QCOMPARE(banner, startBanner(currentBannerFacts()));
}

QTEST_GUILESS_MAIN(tst_StartBanner)
#include "tst_StartBanner.moc"
