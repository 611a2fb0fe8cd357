// tst_AppValues.cpp: the application-wide values. Each GPU case runs in its own
// process (see CMakeLists), because the device is created once per process.
#include "AppValues.h"
#include "Defaults.h"
#include "Gpu.h"
#include "SettingsStore.h"

#include <QDir>
#include <QtTest>

#include <thread>
#include <vector>

class tst_AppValues : public QObject
{
    Q_OBJECT
private slots:
    void namesAndFolders();
    void gpuChoiceFromSetting_data();
    void gpuChoiceFromSetting();
    void gpuForcedOnAnyOpenClDevice();
    void gpuAutomaticLeavesAProcessorPlatformAlone();
    void gpuSwitchedOffBySetting();
    void gpuWithoutAnyPlatform();
};

void tst_AppValues::namesAndFolders()
{
    QCOMPARE(productName(), QStringLiteral("OSTRAX-Dashboard"));
    QVERIFY(!appVersion().isEmpty());
    QVERIFY(!appBuild().isEmpty());
    QVERIFY(dataDirectory().endsWith(QStringLiteral("/OSTRAX")));
    QVERIFY(dataDirectory().startsWith(QDir::homePath()));
    QVERIFY(groupContainerDirectory().endsWith(QStringLiteral("/OSTRAX")));
    QVERIFY(!mainBundle().pathForResource(QStringLiteral("opencl/stretch"),
                                          QStringLiteral("cl")).isEmpty());
    QVERIFY(mainBundle().pathForResource(QStringLiteral("nope"), QStringLiteral("cl")).isEmpty());
    QCOMPARE(markerColor(), QColor(52, 199, 89));
    setMarkerColor(Qt::yellow);
    QCOMPARE(markerColor(), QColor(Qt::yellow));
}

void tst_AppValues::gpuChoiceFromSetting_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("choice");
    QTest::newRow("absent") << QVariant() << int(GpuChoice::Automatic);
    QTest::newRow("true") << QVariant(true) << int(GpuChoice::Forced);
    QTest::newRow("false") << QVariant(false) << int(GpuChoice::Off);
    QTest::newRow("number 0") << QVariant(0) << int(GpuChoice::Off);
    QTest::newRow("text YES") << QVariant(QStringLiteral("YES")) << int(GpuChoice::Forced);
}

void tst_AppValues::gpuChoiceFromSetting()
{
    QFETCH(QVariant, stored);
    if (stored.isValid())
        userDefaults().setValue(QStringLiteral("useGPU"), stored);
    else
        userDefaults().remove(QStringLiteral("useGPU"));
    QTEST(int(gpuChoice()), "choice");
}

void tst_AppValues::gpuAutomaticLeavesAProcessorPlatformAlone()
{
    // The machines here have PoCL only: an OpenCL platform whose one device is the
    // processor, slower at the stretch than the processor path itself.
    userDefaults().remove(QStringLiteral("useGPU"));
    QCOMPARE(metalDevice(), nullptr);
    QCOMPARE(metalLibrary(), nullptr);
}

void tst_AppValues::gpuForcedOnAnyOpenClDevice()
{
    userDefaults().setValue(QStringLiteral("useGPU"), true);
    // Eight first uses at once must agree on one device.
    std::vector<platform::GpuDevice *> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = metalDevice(); });
    for (std::thread &t : threads)
        t.join();
    platform::GpuDevice *device = seen.front();
    QVERIFY2(device, "no OpenCL device: is pocl-opencl-icd installed?");
    cl_device_type type = 0;
    clGetDeviceInfo(device->device(), CL_DEVICE_TYPE, sizeof type, &type, nullptr);
    QVERIFY(type & CL_DEVICE_TYPE_CPU);
    for (platform::GpuDevice *d : seen)
        QCOMPARE(d, device);
    QVERIFY(!device->name().isEmpty());
    platform::GpuLibrary *library = metalLibrary();
    QVERIFY(library);
    cl_kernel kernel = library->createKernel("stretch");
    QVERIFY(kernel);
    clReleaseKernel(kernel);
}

void tst_AppValues::gpuSwitchedOffBySetting()
{
    userDefaults().setValue(QStringLiteral("useGPU"), false);
    QCOMPARE(metalDevice(), nullptr);
    QCOMPARE(metalLibrary(), nullptr);
}

void tst_AppValues::gpuWithoutAnyPlatform()
{
    // The ICD loader reads its vendor list from this folder: an empty one means no
    // OpenCL platform at all, as on a machine without any OpenCL driver.
    const QTemporaryDir empty;
    qputenv("OCL_ICD_VENDORS", empty.path().toLocal8Bit());
    userDefaults().setValue(QStringLiteral("useGPU"), true);
    QCOMPARE(metalDevice(), nullptr);
    QCOMPARE(metalLibrary(), nullptr);
}

QTEST_GUILESS_MAIN(tst_AppValues)
#include "tst_AppValues.moc"
