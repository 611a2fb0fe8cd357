// The counting behind a peer's send queue.
#include "SendBudget.h"

#include <algorithm>
#include <utility>

namespace ostrax::wire {

Admission SendBudget::admit(const Cost &cost)
{
    // The policy judges the queue as it stands, before this item is counted; a Close result falls
    // through with nothing counted.
    const Admission admission = m_policy(m_waiting, cost);
    const size_t kind = size_t(cost.traffic);
    switch (admission) {
    case Admission::Queue:
        ++m_waiting.items;
        m_waiting.bytes[kind] += cost.bytes;
        break;
    case Admission::Drop:
        ++m_recent.counts[kind];
        ++m_total.counts[kind];
        break;
    case Admission::Close:
        break;
    }
    return admission;
}

void SendBudget::release(const Cost &cost)
{
    uint64_t &bytes = m_waiting.bytes[size_t(cost.traffic)];
    // Clamped so that a release larger than what is counted leaves zero instead of wrapping the
    // unsigned count.
    bytes -= std::min(bytes, cost.bytes);
    if (m_waiting.items > 0)
        --m_waiting.items;
}

Drops SendBudget::takeDrops()
{
    // Returns the recent counts and zeroes them; m_total keeps its running sum.
    return std::exchange(m_recent, Drops());
}

} // namespace ostrax::wire
