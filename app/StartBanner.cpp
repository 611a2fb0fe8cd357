#include "StartBanner.h"

#include "AppValues.h"
#include "Gpu.h"

#include <ostrax/ostrax.h>

QString startBanner(const BannerFacts &facts)
{
    const QString framework = QStringLiteral("%1.%2_%3")
                                  .arg(OSTRAX_VERSION_MAJOR)
                                  .arg(OSTRAX_VERSION_MINOR)
                                  .arg(OSTRAX_BUILD);
    const QString system = QStringLiteral("%1.%2_%3")
                               .arg(facts.system.majorVersion)
                               .arg(facts.system.minorVersion)
                               .arg(facts.system.patchVersion);
    return facts.product + u' ' + facts.version + u'_' + facts.build + QStringLiteral(" OSTRAX ") + framework
           + QStringLiteral(" OS ") + system + QStringLiteral(" HW ") + facts.machineModel + u'/'
           + facts.machineType + QStringLiteral(", GPU ")
           + (facts.gpuName.isEmpty() ? QStringLiteral("not") : facts.gpuName) + QStringLiteral(" used");
}

BannerFacts currentBannerFacts()
{
    BannerFacts facts;
    facts.product = productName();
    facts.version = appVersion();
    facts.build = appBuild();
    facts.system = platform::operatingSystemVersion();
    facts.machineModel = platform::machineModel();
    facts.machineType = platform::machineType();
    if (const platform::GpuDevice *gpu = metalDevice())
        facts.gpuName = gpu->name().isEmpty() ? QStringLiteral("OpenCL device") : gpu->name();
    return facts;
}
