// SendBudget.h: the bookkeeping behind every INDI peer's send queue (a client of the
// local server, a driver's stdin, a remote server we mirror). What waits is counted in
// items and in bytes per kind of traffic; before an item joins, the peer's DropPolicy
// looks at what waits and says whether it joins, is dropped, or whether the peer is
// given up. What was dropped is counted per kind, for the log.
//
// The policy is the one thing the peers differ in, so each states its own as a pure
// function; the counting is the same for all. A pure bookkeeping class: PeerWriter
// holds one under its lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrax::wire {

// What an item is to its peer, which is what a policy may do with it.
enum class Traffic : uint8_t {
    Kept,      // never dropped: the peer's view would be wrong without it
    Droppable, // may go when the peer falls behind: BLOB updates, snooped traffic
    Request,   // a change someone asked for: dropped only behind a backlog
};
constexpr size_t kTrafficKinds = 3;

// An item's weight on the queue: the bytes the peer's policy counts (which bytes
// count is the peer's choice: the whole wire text, or only BLOB bytes) and its kind.
struct Cost
{
    uint64_t bytes = 0;
    Traffic traffic = Traffic::Kept;
};

// What waits on a queue, as a policy sees it before the next item joins.
struct Waiting
{
    size_t items = 0;
    std::array<uint64_t, kTrafficKinds> bytes{};

    uint64_t of(Traffic traffic) const { return bytes[size_t(traffic)]; }
    uint64_t total() const { return bytes[0] + bytes[1] + bytes[2]; }
};

// Items dropped, per kind of traffic.
struct Drops
{
    std::array<uint64_t, kTrafficKinds> counts{};

    uint64_t of(Traffic traffic) const { return counts[size_t(traffic)]; }
    bool any() const { return counts[0] + counts[1] + counts[2] > 0; }
};

enum class Admission {
    Queue, // counted and queued
    Drop,  // not queued; counted as dropped
    Close, // not queued: the peer cannot keep up at all and is to be given up
};

// A peer's rule. Pure, and called with the queue's lock held: it must not block,
// log or call out.
using DropPolicy = Admission (*)(const Waiting &waiting, const Cost &next);

class SendBudget
{
public:
    explicit SendBudget(DropPolicy policy) : m_policy(policy) {}

    // An item of this cost is about to be queued. Queue means it was counted;
    // Drop means it was counted as dropped; Close changes nothing.
    Admission admit(const Cost &cost);
    // An item admitted with this cost left the queue.
    void release(const Cost &cost);
    // Everything waiting left at once.
    void clear() { m_waiting = Waiting(); }

    const Waiting &waiting() const { return m_waiting; }
    // Drops since the last call, which starts the count again.
    Drops takeDrops();
    // Drops since the start.
    const Drops &droppedTotal() const { return m_total; }

private:
    const DropPolicy m_policy;
    Waiting m_waiting;
    Drops m_recent;
    Drops m_total;
};

} // namespace ostrax::wire
