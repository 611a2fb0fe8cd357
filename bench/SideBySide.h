// Side-by-side benchmarks run each side (the anchor and the thing measured) in a
// process of its own, so neither inherits the other's heap, caches or threads. The
// parent runs this same program once per side; each side prints one line of fields
// separated by blanks, its first field naming the side.
#pragma once

#include <QApplication>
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

using SideFields = std::array<QList<QByteArray>, 2>;

// The whole of such a program's main: given a side's name it is that side (a widget
// application on the offscreen platform; runSide is told whether it is the measured
// one); given none it runs both sides and report prints what they measured.
template <typename RunSide, typename Report>
int sideBySideMain(int argc, char *argv[], const char *measured, qsizetype fieldCount, int timeoutMs,
                   RunSide runSide, Report report)
{
    if (argc > 1) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        return runSide(QByteArray(argv[1]) == measured);
    }
    QCoreApplication app(argc, argv);
    const std::optional<SideFields> sides = runBothSides(measured, fieldCount, timeoutMs);
    if (!sides)
        return 1;
    return report(*sides);
}

} // namespace bench
