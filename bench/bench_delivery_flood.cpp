// bench_delivery_flood.cpp: a driver floods number updates into the application's bus
// model at ten times the rate its main thread can take. The real model is attached
// with a delegate that spends BusyWindow's time in every notification; relay_driver
// runs as an executable driver and writes FLOOD updates at a fixed rate, each
// carrying its number X and the time it was written. Measured: the process's memory
// (resident set before, at its peak during, and 3 s after the flood), how far behind
// the driver the delegates are (the age of the value a notification shows, at its
// worst while the driver writes, and when the last value arrives), how many updates
// the delegates were told of, and whether the model ends on the driver's last value.
// Prints one line of figures ("flood ..."), so runs of two builds can be set side by
// side (bench/compare_delivery.sh).
#include "BusyWindow.h"
#include "Dispatch.h"
#include "EventLoopWait.h"
#include "OSTRAX.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kBusyMicroseconds = 250;  // per notification: the main thread takes about 4,000/s
constexpr long kRate = 40000;           // updates per second: ten times that
constexpr long kUpdates = 3 * kRate;    // three seconds of flood
constexpr int kTimeoutMs = 600000;

double monotonicSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Resident set of this process in MB, from /proc.
double residentMegabytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

std::string ownFolder()
{
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string executable(path, length > 0 ? size_t(length) : 0);
    return executable.substr(0, executable.rfind('/'));
}

double number(const OSTRAX::PropertyPtr &property, int item)
{
    double value = 0;
    __atomic_load(&property->property->items[item].number.value, &value, __ATOMIC_RELAXED);
    return value;
}

} // namespace

int main(int argc, char *argv[])
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    dispatch::initMainQueue();
    const std::string driver = ownFolder() + "/relay_driver";
    if (::access(driver.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s is missing (build target relay_driver)\n", driver.c_str());
        return 1;
    }

    auto *model = new OSTRAX; // never deleted, like the application's
    BusyWindow window(kBusyMicroseconds);
    window.setOstrax(model);
    model->start(false, false);

    // A sampler thread keeps the highest resident set it sees.
    std::atomic<bool> sampling{true};
    std::atomic<double> peak{0};
    std::thread sampler([&] {
        while (sampling) {
            const double now = residentMegabytes();
            if (now > peak)
                peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    ostrax_subprocess_entry *entry = nullptr;
    if (ostrax_start_subprocess(driver.c_str(), &entry) != OSTRAX_OK) {
        std::fprintf(stderr, "cannot start %s\n", driver.c_str());
        return 1;
    }
    OSTRAX::PropertyPtr flood;
    const auto findFlood = [&] {
        const OSTRAX::DevicePtr device = model->devices.value(QStringLiteral("Relay Bench"));
        flood = device ? device->properties.value(QStringLiteral("FLOOD")) : nullptr;
        return flood && device->properties.contains(QStringLiteral("BURST")) && window.defined >= 4;
    };
    if (!testsupport::processEventsUntil(findFlood, 20000, testsupport::EventWait::Spinning)) {
        std::fprintf(stderr, "no definitions from the driver\n");
        return 1;
    }
    testsupport::processEventsUntil([] { return false; }, 1000, testsupport::EventWait::Spinning); // settle
    const double idle = residentMegabytes();
    peak = idle;

    double worstLag = 0, lastLag = 0, lastArrived = 0;
    long lastX = 0, notifications = 0;
    window.onChanged = [&](const OSTRAX::PropertyPtr &property) {
        if (property != flood)
            return;
        const double now = monotonicSeconds();
        const long x = long(number(property, 0));
        const double lag = now - number(property, 1);
        ++notifications;
        if (x < kUpdates)
            worstLag = std::max(worstLag, lag);
        if (x == kUpdates && lastX != kUpdates) {
            lastLag = lag;
            lastArrived = now;
        }
        lastX = x;
    };

    const char *names[] = {"UPDATES", "RATE"};
    const double values[] = {double(kUpdates), double(kRate)};
    QElapsedTimer clock;
    clock.start();
    ostrax_change_number_property(model->client, "Relay Bench", "BURST", 2, names, values);
    if (!testsupport::processEventsUntil([&] { return lastX == kUpdates; }, kTimeoutMs, testsupport::EventWait::Spinning)) {
        std::fprintf(stderr, "the model never showed the last value (at %ld of %ld)\n", lastX, kUpdates);
        return 1;
    }
    const double floodPeak = peak;
    testsupport::processEventsUntil([] { return false; }, 3000, testsupport::EventWait::Spinning);
    const double after = residentMegabytes();
    const double finalValue = number(flood, 0);
    sampling = false;
    sampler.join();
    (void)lastArrived;

    std::printf("flood idle_mb %.1f peak_mb %.1f after_mb %.1f worst_lag_s %.3f last_lag_s %.3f told %ld of %ld "
                "final %s total_s %.1f\n",
                idle, floodPeak, after, worstLag, lastLag, notifications, kUpdates,
                finalValue == double(kUpdates) ? "exact" : "WRONG", double(clock.elapsed()) / 1000.0);
    ostrax_kill_subprocess(entry);
    std::fflush(stdout);
    std::_Exit(finalValue == double(kUpdates) ? 0 : 1);
}
