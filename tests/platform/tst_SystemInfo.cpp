// tst_SystemInfo: what the start banner reads about the machine. Kernel release texts
// as distributions write them, and the DMI model name where the firmware table is
// missing or empty, as in virtual machines.
#include "SystemInfo.h"

#include <QTemporaryDir>
#include <QtTest>

using platform::OperatingSystemVersion;

// Registering the type lets QTest::addColumn and QFETCH carry OperatingSystemVersion values
// through the data table.
Q_DECLARE_METATYPE(OperatingSystemVersion)

class tst_SystemInfo : public QObject
{
    Q_OBJECT
private slots:
    void kernelReleaseReadAsVersion_data();
    void kernelReleaseReadAsVersion();
    void machineModelFromTheDmiTable_data();
    void machineModelFromTheDmiTable();
    void runningMachine();
};

// The dotted parts are read as major, minor and patch, and a part's number ends at its first
// non-digit. Missing parts count as zero and a fourth part is ignored, so "5.10" gives 5.10.0.
// Text without numbers gives 0.0.0, and an overlong major is expected capped at 999999999.
void tst_SystemInfo::kernelReleaseReadAsVersion_data()
{
    QTest::addColumn<QString>("release");
    QTest::addColumn<OperatingSystemVersion>("version");
    QTest::newRow("Debian") << "6.1.0-18-amd64" << OperatingSystemVersion{6, 1, 0};
    QTest::newRow("patch with a suffix") << "6.18.44-cloud" << OperatingSystemVersion{6, 18, 44};
    QTest::newRow("two parts") << "5.10" << OperatingSystemVersion{5, 10, 0};
    QTest::newRow("release candidate") << "6.1-rc2.x" << OperatingSystemVersion{6, 1, 0};
    QTest::newRow("four parts") << "4.19.0.1" << OperatingSystemVersion{4, 19, 0};
    QTest::newRow("empty") << "" << OperatingSystemVersion{0, 0, 0};
    QTest::newRow("no numbers") << "unknown" << OperatingSystemVersion{0, 0, 0};
    QTest::newRow("absurdly long number") << "99999999999999.1.2" << OperatingSystemVersion{999999999, 1, 2};
}

// Each field is compared on its own, so a failure shows which part differs.
void tst_SystemInfo::kernelReleaseReadAsVersion()
{
    QFETCH(QString, release);
    QFETCH(OperatingSystemVersion, version);
    const OperatingSystemVersion read = platform::parseKernelRelease(release);
    QCOMPARE(read.majorVersion, version.majorVersion);
    QCOMPARE(read.minorVersion, version.minorVersion);
    QCOMPARE(read.patchVersion, version.patchVersion);
}

void tst_SystemInfo::machineModelFromTheDmiTable_data()
{
    QTest::addColumn<QByteArray>("content"); // "-": no file at all
    QTest::addColumn<QString>("model");
    // The trailing line feed is trimmed, and a file holding only a line feed reads as "unknown".
    QTest::newRow("model with line feed") << QByteArray("ThinkPad X1 Carbon\n") << "ThinkPad X1 Carbon";
    QTest::newRow("no DMI table") << QByteArray("-") << "unknown";
    QTest::newRow("empty") << QByteArray("\n") << "unknown";
}

void tst_SystemInfo::machineModelFromTheDmiTable()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, model);
    // The temporary folder stands in for the DMI folder, and machineModel reads product_name from
    // the path it is given.
    QTemporaryDir dmi;
    if (content != "-") {
        QFile file(dmi.filePath(QStringLiteral("product_name")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The QFile closes at the end of this block, so its bytes are flushed before machineModel
        // reads them.
        file.write(content);
    }
    QCOMPARE(platform::machineModel(dmi.path()), model);
}

// Values differ from machine to machine, so only their presence and a positive major version are
// checked.
void tst_SystemInfo::runningMachine()
{
    QVERIFY(!platform::machineType().isEmpty());
    QVERIFY(!platform::machineModel().isEmpty());
    QVERIFY(platform::operatingSystemVersion().majorVersion > 0);
}

QTEST_APPLESS_MAIN(tst_SystemInfo)
#include "tst_SystemInfo.moc"
