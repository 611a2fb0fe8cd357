// fuzz_ImageDecoders.cpp: libFuzzer target for the decoders that read bytes off the bus:
// gzip inflation, then RAW, XISF or FITS chosen by signature as the registry does. Any
// crash, sanitizer report, hang or allocation beyond the limit is a bug.
#include "FITSImageRep.h"
#include "Gzip.h"
#include "ImageBudget.h"
#include "RawImageRep.h"
#include "XISFImageRep.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

namespace {

void decode(const QByteArray &data)
{
    if (RawImageRep::canInitWithData(data))
        RawImageRep::imageRepsWithData(data);
    else if (XISFImageRep::canInitWithData(data))
        XISFImageRep::imageRepsWithData(data);
    else if (FITSImageRep::canInitWithData(data))
        FITSImageRep::imageRepsWithData(data);
}

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every refused input logs its reason; at fuzzing speed that is only noise.
    qInstallMessageHandler(quiet);
    // Well under the fuzzer's allocation limit, so that what the limit lets through is
    // never mistaken for a finding.
    images::setImageMemoryBudget(qint64(256) << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    // A copy, so reads beyond the input hit the sanitizer's guard, not the fuzzer's buffer.
    const QByteArray data(reinterpret_cast<const char *>(bytes), qsizetype(size));
    if (images::isGzip(data)) {
        QByteArray inflated;
        if (images::inflateGzip(data, &inflated, images::imageMemoryBudget()) == images::InflateResult::Inflated)
            decode(inflated);
        return 0;
    }
    decode(data);
    return 0;
}
