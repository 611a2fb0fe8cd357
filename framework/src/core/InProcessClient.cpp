// Delivery of events to one in-process client.
#include "InProcessClient.h"

#include "Locking.h"
#include "Log.h"
#include "Threads.h"
#include "Timers.h"

namespace ostrax::core {

InProcessClient::InProcessClient(ostrax_client *client) : Subscriber(true, false), m_client(client) {}

std::shared_ptr<InProcessClient> InProcessClient::start(ostrax_client *client)
{
    std::shared_ptr<InProcessClient> self(new InProcessClient(client));
    if (!startThread("ostrax-delivery", [self] { self->run(); }))
        return nullptr;
    return self;
}

void InProcessClient::post(const Event &event)
{
    Guard guard(m_mutex);
    m_queue.push_back(event);
    m_wake.notify_one();
}

void InProcessClient::release()
{
    Guard guard(m_mutex);
    m_held = false;
    m_wake.notify_one();
}

void InProcessClient::abandon()
{
    Guard guard(m_mutex);
    m_abandoned = true;
    m_wake.notify_one();
}

void InProcessClient::run()
{
    while (true) {
        Event event;
        {
            Guard guard(m_mutex);
            m_wake.wait(guard.native(), [this] { return m_abandoned || (!m_held && !m_queue.empty()); });
            if (m_abandoned)
                return;
            event = std::move(m_queue.front());
            m_queue.pop_front();
        }
        try {
            deliver(event);
        } catch (const std::exception &error) {
            logFormat(OSTRAX_LOG_ERROR, "Framework", "delivery to client failed: %s", error.what());
        } catch (...) {
            logLine(OSTRAX_LOG_ERROR, "Framework", "delivery to client failed");
        }
        if (event.kind == EventKind::Detach)
            return;
    }
}

ostrax_result InProcessClient::call(ostrax_client_property_cb callback, const Event &event,
                                    ostrax_property *record)
{
    if (!callback)
        return OSTRAX_OK;
    checkCallOut("client callback");
    return callback(m_client, event.deviceRecord.get(), record,
                    event.message.empty() ? nullptr : event.message.c_str());
}

void InProcessClient::deliver(const Event &event)
{
    switch (event.kind) {
    case EventKind::Attach:
        if (m_client->attach) {
            checkCallOut("client callback");
            m_client->attach(m_client);
        }
        break;
    case EventKind::Define:
        defineOrRedefine(event);
        break;
    case EventKind::Update:
        update(event);
        break;
    case EventKind::Delete:
        remove(event);
        break;
    case EventKind::Message:
        if (m_client->send_message) {
            checkCallOut("client callback");
            m_client->send_message(m_client, event.deviceRecord.get(), event.message.c_str());
        }
        break;
    case EventKind::Detach:
        if (m_client->detach) {
            checkCallOut("client callback");
            m_client->detach(m_client);
        }
        retireAll();
        break;
    }
}

void InProcessClient::defineOrRedefine(const Event &event)
{
    const Snapshot &snapshot = *event.property;
    auto key = std::make_pair(event.device, snapshot.name);
    auto found = m_views.find(key);
    if (found != m_views.end() && found->second->hasItemSet(snapshot)) {
        // A re-definition of a property this client holds: the application keeps the
        // first record it was given, so the same record changes and it hears of an
        // update.
        std::vector<std::shared_ptr<const void>> released;
        found->second->apply(snapshot, true, released);
        call(m_client->update_property, event, found->second->record());
        return; // released buffers are freed here, after the callback returned
    }
    if (found != m_views.end()) {
        std::unique_ptr<ViewRecord> old = std::move(found->second);
        m_views.erase(found);
        Event removal = event;
        removal.message.clear();
        call(m_client->delete_property, removal, old->record());
        retire(std::move(old));
    }
    auto view = std::make_unique<ViewRecord>(snapshot);
    ostrax_property *record = view->record();
    m_views.emplace(std::move(key), std::move(view));
    call(m_client->define_property, event, record);
}

void InProcessClient::update(const Event &event)
{
    const Snapshot &snapshot = *event.property;
    auto found = m_views.find({event.device, snapshot.name});
    if (found == m_views.end() || !found->second->hasItemSet(snapshot))
        return; // never defined for this client, or already deleted
    std::vector<std::shared_ptr<const void>> released;
    found->second->apply(snapshot, false, released);
    call(m_client->update_property, event, found->second->record());
}

void InProcessClient::remove(const Event &event)
{
    const Snapshot &snapshot = *event.property;
    if (!snapshot.name.empty()) {
        auto found = m_views.find({event.device, snapshot.name});
        if (found == m_views.end())
            return;
        std::unique_ptr<ViewRecord> view = std::move(found->second);
        m_views.erase(found);
        call(m_client->delete_property, event, view->record());
        retire(std::move(view));
        return;
    }
    // Device-wide: one callback with a record of empty name and type 0; every record
    // of the device is retired with it.
    std::vector<std::unique_ptr<ViewRecord>> gone;
    for (auto it = m_views.begin(); it != m_views.end();) {
        if (it->first.first == event.device) {
            gone.push_back(std::move(it->second));
            it = m_views.erase(it);
        } else {
            ++it;
        }
    }
    auto wide = std::make_unique<ViewRecord>(snapshot);
    call(m_client->delete_property, event, wide->record());
    retire(std::move(wide));
    for (auto &view : gone)
        retire(std::move(view));
}

void InProcessClient::retireAll()
{
    for (auto &entry : m_views)
        retire(std::move(entry.second));
    m_views.clear();
}

void InProcessClient::retire(std::unique_ptr<ViewRecord> view)
{
    // The application learns of a deletion asynchronously and its widgets may still
    // read the label afterwards, so the record outlives the callback for a while.
    std::shared_ptr<ViewRecord> keep(std::move(view));
    runAfter(kGracePeriod, [keep] {});
}

} // namespace ostrax::core
