// An in-process C client (the application): its event queue, its delivery thread,
// and the records it reads.
//
// DESIGN: publishers (device executors, driver readers, connection threads) only
// append to the queue, under the bus mutex (R2). One delivery thread per client pops
// events in order, brings the client's record up to date, then calls the client's
// callback with no lock held (R1). The application's callbacks wait for its main
// thread, so this thread may wait a long time; nothing else waits for it (R3):
// detaching only queues a Detach event.
//
// Bounded, never blocking the publisher. At the rates a client keeps up with, every
// event is delivered. Once a client has fallen far behind (kFarBehindEvents events,
// or kFarBehindItems items in them, waiting), an update that carries neither a
// message nor a BLOB value replaces the last queued update of its property instead
// of queueing behind it: each update carries the property's whole state, so the
// client ends exactly where the device is, only with fewer steps. Definitions,
// deletions, messages, BLOB updates and updates with a message are never merged and
// nothing is merged across them, so their order, and the order of each property's
// events, holds. The mode ends only when the delivery thread finds the queue empty
// (the client caught up); the queue is then at most the mark plus one entry per
// property plus the events that are never merged. Until the flood is over the client
// falls behind again from lower marks (kRelapseDivisor).
//
// Batches. A client with a flush callback is handed several property events in a
// row (at most kBatchEvents), each applied and its callback called as usual, then
// flush; buffers the batch replaced and records it retired are let go after flush
// returns, so one wait of the client (the application's hop to its main thread)
// covers the whole batch. An event of a BLOB property ends its batch (the client
// reads the value in flush, before the next one can replace it); messages, attach and
// detach are called only after the batch before them has been flushed.
#pragma once

#include "Subscriber.h"
#include "ViewRecord.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrax::core {

class InProcessClient final : public Subscriber, public std::enable_shared_from_this<InProcessClient>
{
public:
    // Far behind from this many queued events, or this many items in them (a property
    // of many items costs a snapshot of 1.4 KB per item).
    static constexpr size_t kFarBehindEvents = 1024;
    static constexpr size_t kFarBehindItems = 16384;
    // A flood seldom arrives evenly: the client may empty its queue in a pause of the
    // driver and fall behind again at once. Until the flood is over (the client kept
    // up for kSettle since it last caught up) it counts as far behind again from a sixteenth of the marks, so
    // such a pause does not cost another full backlog of lag.
    static constexpr size_t kRelapseDivisor = 16;
    static constexpr std::chrono::seconds kSettle{1};
    // Property events handed to a client with a flush callback between two flushes.
    static constexpr size_t kBatchEvents = 256;

    struct Backlog
    {
        uint64_t queued = 0; // events waiting now
        uint64_t peak = 0;   // the most that ever waited at once
        uint64_t merged = 0; // updates that replaced a queued one, so far
    };

    // Starts the delivery thread, held until release(); NULL when no thread can be made.
    static std::shared_ptr<InProcessClient> start(ostrax_client *client);

    void post(const Event &event) override;
    ostrax_client *client() override { return m_client; }

    // Lets the delivery thread begin. Until then events only queue, so nothing reaches
    // the client before ostrax_attach_client has returned.
    void release();

    // Ends the delivery thread of a client that lost an attach race, without any
    // callback.
    void abandon();

    // Any thread.
    Backlog backlog();

private:
    // A property by device and name; found by views so posting allocates nothing.
    struct PropertyKey
    {
        std::string device, name;
    };
    struct KeyLess
    {
        using is_transparent = void;
        using View = std::pair<std::string_view, std::string_view>;
        static View view(const PropertyKey &key) { return {key.device, key.name}; }
        static const View &view(const View &key) { return key; }
        template <class A, class B> bool operator()(const A &a, const B &b) const { return view(a) < view(b); }
    };

    explicit InProcessClient(ostrax_client *client);
    void run();
    // m_mutex held. True when event replaced a queued update; otherwise it is queued.
    bool mergeLocked(const Event &event);
    void forgetLocked(const Event &event);
    void deliverBatch(std::vector<Event> &batch);
    void deliver(const Event &event);
    void flush();
    void fellBehind(const Backlog &backlog);
    void settled(const Backlog &backlog, uint64_t mergedInEpisode);
    void defineOrRedefine(const Event &event);
    void update(const Event &event);
    void remove(const Event &event);
    void retireAll();
    static void retire(std::unique_ptr<ViewRecord> view);
    ostrax_result call(ostrax_client_property_cb callback, const Event &event, ostrax_property *record);

    ostrax_client *const m_client;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Event> m_queue; // guarded by m_mutex
    // Guarded by m_mutex. Events ever taken from the queue: m_queue[i] is event number
    // m_taken + i, which is how m_mergeable finds a queued entry.
    uint64_t m_taken = 0;
    size_t m_queuedItems = 0; // guarded by m_mutex
    bool m_behind = false;    // guarded by m_mutex
    // Guarded by m_mutex. A flood: from the first fall until the client has kept up for
    // kSettle. Lower marks meanwhile, one pair of log lines for it, and the memory
    // given back once it is over.
    bool m_episode = false;
    uint64_t m_mergedAtEpisode = 0; // m_backlog.merged when the episode began
    std::chrono::steady_clock::time_point m_caughtUpAt; // the last time it caught up
    // Guarded by m_mutex; filled only while behind. The number of the last queued
    // update of a property that a newer one may replace.
    std::map<PropertyKey, uint64_t, KeyLess> m_mergeable;
    Backlog m_backlog;        // guarded by m_mutex (queued is m_queue.size())
    bool m_held = true;       // guarded by m_mutex
    bool m_abandoned = false; // guarded by m_mutex

    // Delivery thread only: the client's records, by (device, property name).
    std::map<std::pair<std::string, std::string>, std::unique_ptr<ViewRecord>> m_views;
    // Delivery thread only: property callbacks since the last flush, and what those
    // events replaced or retired, let go after the flush.
    size_t m_unflushed = 0;
    std::vector<std::shared_ptr<const void>> m_released;
    std::vector<std::unique_ptr<ViewRecord>> m_retiring;
};

} // namespace ostrax::core
