/*
 * Holds one process-wide memory limit for a single image in a relaxed atomic. withinImageBudget
 * compares a need against that limit and logs any refusal. estimateImageSize asks RAW, FITS and
 * XISF in turn, and the first format that recognises the prefix gives the size.
 */
#include "ImageBudget.h"

#include "FITSImageRep.h"
#include "ImageLog.h"
#include "RawImageRep.h"
#include "XISFImageRep.h"

#include <atomic>

namespace images {

namespace {
std::atomic<qint64> g_budget{kDefaultImageMemoryBudget};

// Rounds up: 1 byte is 1 MB, and 2^20 + 1 bytes is 2 MB.
qint64 megabytes(qint64 bytes)
{
    return (bytes + (qint64(1) << 20) - 1) >> 20;
}
} // namespace

qint64 imageMemoryBudget()
{
    return g_budget.load(std::memory_order_relaxed);
}

void setImageMemoryBudget(qint64 bytes)
{
    g_budget.store(bytes, std::memory_order_relaxed);
}

bool withinImageBudget(const char *format, const QString &what, qint64 memoryBytes)
{
    const qint64 budget = imageMemoryBudget();
    if (memoryBytes <= budget)
        return true;
    warn("%s: %s need %lld MB with the picture, beyond the %lld MB memory limit for one image; refused", format,
         qPrintable(what), megabytes(memoryBytes), budget >> 20);
    return false;
}

SizeEstimate estimateImageSize(const QByteArray &prefix)
{
    if (RawImageRep::canInitWithData(prefix))
        return RawImageRep::estimateSize(prefix);
    if (FITSImageRep::canInitWithData(prefix))
        return FITSImageRep::estimateSize(prefix);
    if (XISFImageRep::canInitWithData(prefix))
        return XISFImageRep::estimateSize(prefix);
    // An empty estimate when no format recognises the prefix.
    return {};
}

} // namespace images
