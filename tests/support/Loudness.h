// How loud captured audio is, for the tests that listen to the isolated environment's
// null sink through its monitor. Plain arithmetic on the bytes parec wrote.
#pragma once

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace testsupport {

// The loudest stretch of sampleRate / 10 samples (0.1 s) of 16-bit mono audio, as its
// root mean square over full scale (0 silence, about 0.7 a full-scale sine).
inline double loudestRms(const QByteArray &captured, int sampleRate)
{
    const auto *s = reinterpret_cast<const int16_t *>(captured.constData());
    const qsizetype n = captured.size() / 2;
    const int window = sampleRate / 10;
    double best = 0;
    for (qsizetype start = 0; start + window <= n; start += window) {
        double sum = 0;
        for (int i = 0; i < window; ++i)
            sum += double(s[start + i]) * s[start + i];
        best = std::max(best, std::sqrt(sum / window) / 32768.0);
    }
    return best;
}

} // namespace testsupport
