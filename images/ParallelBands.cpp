/*
 * Chooses how many threads a pass gets and splits a range of rows into near-equal contiguous
 * bands, one per thread, with the caller running the first band itself.
 */
#include "ParallelBands.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace images {

int bandThreadCount(qint64 items)
{
    // Below 2^19 items (524288) one thread is used; hardware_concurrency may report 0, which
    // counts as 1.
    if (items < (qint64(1) << 19))
        return 1;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return int(std::min(cores, 8u));
}

void parallelBands(qint64 count, int threads, const std::function<void(qint64, qint64)> &work)
{
    if (count <= 0)
        return;
    const qint64 bands = std::clamp<qint64>(threads, 1, count);
    if (bands == 1) {
        work(0, count);
        return;
    }
    std::vector<std::thread> helpers;
    helpers.reserve(size_t(bands - 1));
    for (qint64 band = 1; band < bands; ++band) {
        // Band b covers count*b/bands up to count*(b+1)/bands, so band sizes differ by at most
        // one: 10 rows over 3 bands gives 0–3, 3–6 and 6–10.
        const qint64 first = count * band / bands;
        const qint64 end = count * (band + 1) / bands;
        try {
            helpers.emplace_back([&work, first, end] { work(first, end); });
        } catch (const std::system_error &) {
            work(first, end); // no thread to be had: the caller does this band itself
        }
    }
    // Work must tolerate concurrent calls on disjoint bands; joining before returning keeps the
    // captured reference to work valid.
    work(0, count / bands);
    for (std::thread &helper : helpers)
        helper.join();
}

} // namespace images
