// The start banner: one log line at launch naming the application, its version and
// build, the bus framework it was built against, the operating system, the machine and
// the GPU device, so a log sent in by a user tells what ran where.
#pragma once

#include "SystemInfo.h"

#include <QString>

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
// GPU device (created here when it does not exist yet). Main thread.
BannerFacts currentBannerFacts();
