/*
 * Builds the launch log line from gathered facts and moves the slow gathering to a background
 * thread. makeStartBanner raises g_made's counter g_making under g_makingMutex before posting the
 * job. The job posts the text back to the main queue, then lowers the count and notifies g_made.
 * waitForStartBanners blocks on that condition until the count reaches zero or the limit passes.
 */
#include "StartBanner.h"

#include "AppValues.h"
#include "Assert.h"
#include "Dispatch.h"
#include "Gpu.h"
#include "MainThread.h"

#include <ostrax/ostrax.h>

#include <condition_variable>
#include <mutex>

QString startBanner(const BannerFacts &facts)
{
    // The framework version comes from the header macros compiled in: major 2, minor 0, build 177
    // gives "2.0_177".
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
    // A device with an empty name is still reported, as "OpenCL device", so gpuName stays empty
    // only when metalDevice returns null; the banner then reads "GPU not used".
    if (const platform::GpuDevice *gpu = metalDevice())
        facts.gpuName = gpu->name().isEmpty() ? QStringLiteral("OpenCL device") : gpu->name();
    return facts;
}

namespace {
std::mutex g_makingMutex;
std::condition_variable g_made;
int g_making = 0; // banners whose facts are being gathered
} // namespace

void makeStartBanner(std::function<void(const QString &banner)> show)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    // The banner comes back through the main queue, which only the main thread can make:
    // made here when nothing has posted to it yet.
    dispatch::initMainQueue();
    {
        const std::lock_guard lock(g_makingMutex);
        // Counted on the main thread before the job is posted, so a wait started right after
        // makeStartBanner returns already sees this job.
        ++g_making;
    }
    runInBackground([show = std::move(show)] {
        const QString banner = startBanner(currentBannerFacts());
        // Posted before the count drops, so once a wait returns true the show call is already
        // queued on the main thread, though it may not have run yet.
        runOnMainAsync([show, banner] { show(banner); });
        const std::lock_guard lock(g_makingMutex);
        --g_making;
        g_made.notify_all();
    });
}

bool waitForStartBanners(std::chrono::milliseconds limit)
{
    std::unique_lock lock(g_makingMutex);
    // The predicate guards against spurious wakeups, and wait_for returns its final value: true
    // when the count reached zero in time, false on timeout.
    return g_made.wait_for(lock, limit, [] { return g_making == 0; });
}
