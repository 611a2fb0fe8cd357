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

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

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

// Each side's fields as the median over rounds, field by field (the first field, the
// side's name, from the first round). A shared machine's speed changes from one minute
// to the next: the median of pairs run in turn is steadier than any one pair.
inline SideFields medianSides(const std::vector<SideFields> &rounds)
{
    SideFields median = rounds.front();
    for (size_t side = 0; side < 2; ++side) {
        for (qsizetype field = 1; field < median[side].size(); ++field) {
            std::vector<double> values;
            for (const SideFields &round : rounds)
                values.push_back(round[side][field].toDouble());
            std::sort(values.begin(), values.end());
            const size_t n = values.size();
            const double middle = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
            median[side][field] = QByteArray::number(middle, 'g', 6);
        }
    }
    return median;
}

// The whole of such a program's main: given a side's name it is that side (a widget
// application on the offscreen platform; runSide is told whether it is the measured
// one); given none it runs both sides, rounds times in turn, and report prints the
// medians of what they measured.
template <typename RunSide, typename Report>
int sideBySideMain(int argc, char *argv[], const char *measured, qsizetype fieldCount, int timeoutMs,
                   RunSide runSide, Report report, int rounds = 1)
{
    if (argc > 1) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        return runSide(QByteArray(argv[1]) == measured);
    }
    QCoreApplication app(argc, argv);
    std::vector<SideFields> all;
    for (int round = 0; round < rounds; ++round) {
        const std::optional<SideFields> sides = runBothSides(measured, fieldCount, timeoutMs);
        if (!sides)
            return 1;
        all.push_back(*sides);
    }
    if (rounds > 1)
        std::printf("medians of %d rounds, each side in turn:\n", rounds);
    return report(medianSides(all));
}

} // namespace bench
