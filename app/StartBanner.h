// The start banner: one log line at launch naming the application, its version and
// build, the bus framework it was built against, the operating system, the machine and
// the GPU device, so a log sent in by a user tells what ran where.
#pragma once

#include "SystemInfo.h"

#include <QString>

#include <chrono>
#include <functional>

struct BannerFacts
{
    QString product;
    QString version;
    QString build;
    platform::OperatingSystemVersion system;
    QString machineModel;
    QString machineType;
    QString gpuName; // empty: no GPU device is used
};

// "<product> <version>_<build> OSTRAX 2.0_177 OS <major>.<minor>_<patch> HW
// <model>/<type>, GPU <name or "not"> used"
QString startBanner(const BannerFacts &facts);

// The facts of this process: the application values, uname, the DMI table and the
// GPU device (created here when it does not exist yet, which sets up the OpenCL
// platforms: a second or more with some drivers). Any thread but the main one.
BannerFacts currentBannerFacts();

// Main thread: returns at once and calls show(banner) on the main thread when the
// banner of this process is ready, its facts gathered on a background thread.
void makeStartBanner(std::function<void(const QString &banner)> show);

// Any thread: waits at most `limit` until no banner's facts are being gathered; false
// when one still is. A process must not exit while that thread loads the OpenCL
// platforms: the loader's exit then waits for a library half initialised, for ever.
bool waitForStartBanners(std::chrono::milliseconds limit);
