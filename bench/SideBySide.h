// Side-by-side benchmarks run each side (the anchor and the thing measured) in a
// process of its own, so neither inherits the other's heap, caches or threads. The
// parent runs this same program once per side; each side prints one line of fields
// separated by blanks, its first field naming the side.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QProcess>

#include <array>
#include <cstdio>
#include <optional>

namespace bench {

// Parent side: runs "anchor", then measured, and returns both lines' fields; nothing
// when a side fails, times out or prints other than fieldCount fields.
inline std::optional<std::array<QList<QByteArray>, 2>> runBothSides(const char *measured, qsizetype fieldCount,
                                                                   int timeoutMs)
{
    std::array<QList<QByteArray>, 2> fields;
    for (int side = 0; side < 2; ++side) {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), {side ? measured : "anchor"});
        if (!process.waitForFinished(timeoutMs) || process.exitCode() != 0) {
            std::fprintf(stderr, "side %d failed\n", side);
            return std::nullopt;
        }
        fields[side] = process.readAllStandardOutput().trimmed().split(' ');
        if (fields[side].size() != fieldCount)
            return std::nullopt;
    }
    return fields;
}

} // namespace bench
