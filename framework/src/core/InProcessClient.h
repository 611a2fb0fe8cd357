// An in-process C client (the application): its event queue, its delivery thread,
// and the records it reads.
//
// DESIGN: publishers (device executors, driver readers, connection threads) only
// append to the queue, under the bus mutex (R2). One delivery thread per client pops
// events in order, brings the client's record up to date, then calls the client's
// callback with no lock held (R1). The application's callbacks block until its main
// thread has run a handler, so this thread may wait a long time; nothing else waits
// for it (R3): detaching only queues a Detach event.
#pragma once

#include "Subscriber.h"
#include "ViewRecord.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace ostrax::core {

class InProcessClient final : public Subscriber, public std::enable_shared_from_this<InProcessClient>
{
public:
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

private:
    explicit InProcessClient(ostrax_client *client);
    void run();
    void deliver(const Event &event);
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
    bool m_held = true;        // guarded by m_mutex
    bool m_abandoned = false;  // guarded by m_mutex

    // Delivery thread only: the client's records, by (device, property name).
    std::map<std::pair<std::string, std::string>, std::unique_ptr<ViewRecord>> m_views;
};

} // namespace ostrax::core
