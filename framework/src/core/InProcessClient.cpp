// Delivery of events to one in-process client.
#include "InProcessClient.h"

#include "Locking.h"
#include "Log.h"
#include "Text.h"
#include "Threads.h"
#include "Timers.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrax::core {

namespace {

size_t itemCount(const Event &event)
{
    return event.property ? event.property->items.size() : 0;
}

bool isPropertyEvent(const Event &event)
{
    return event.kind == EventKind::Define || event.kind == EventKind::Update || event.kind == EventKind::Delete;
}

bool isBlobEvent(const Event &event)
{
    return event.property && event.property->type == OSTRAX_TYPE_BLOB;
}

} // namespace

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
    const size_t divisor = m_episode ? kRelapseDivisor : 1;
    if (!m_behind && (m_queue.size() >= kFarBehindEvents / divisor || m_queuedItems >= kFarBehindItems / divisor)) {
        m_behind = true;
    }
    if (m_behind && mergeLocked(event))
        return; // the queued entry carries it; the delivery thread knows of that one
    m_queue.push_back(event);
    m_queuedItems += itemCount(event);
    m_backlog.peak = std::max<uint64_t>(m_backlog.peak, m_queue.size());
    m_wake.notify_one();
}

bool InProcessClient::mergeLocked(const Event &event)
{
    const bool mergeable = event.kind == EventKind::Update && event.message.empty() && event.property
                           && event.property->type != OSTRAX_TYPE_BLOB;
    if (!mergeable) {
        forgetLocked(event);
        return false;
    }
    const KeyLess::View key{event.device, event.property->name};
    auto found = m_mergeable.find(key);
    if (found != m_mergeable.end() && found->second >= m_taken) {
        // Still queued, and nothing that must keep its place came after it for this
        // property (forgetLocked would have dropped it): the newest state takes its slot.
        Event &queued = m_queue[size_t(found->second - m_taken)];
        m_queuedItems = m_queuedItems - itemCount(queued) + itemCount(event);
        queued.property = event.property;
        queued.deviceRecord = event.deviceRecord;
        ++m_backlog.merged;
        return true;
    }
    const uint64_t number = m_taken + m_queue.size(); // the number post() queues it under
    if (found != m_mergeable.end())
        found->second = number;
    else
        m_mergeable.emplace(PropertyKey{event.device, event.property->name}, number);
    return false;
}

void InProcessClient::forgetLocked(const Event &event)
{
    if (m_mergeable.empty())
        return;
    switch (event.kind) {
    case EventKind::Attach:
    case EventKind::Detach:
        m_mergeable.clear();
        return;
    case EventKind::Message:
        break;
    case EventKind::Define:
    case EventKind::Update:
    case EventKind::Delete:
        if (event.property && !event.property->name.empty()) {
            auto found = m_mergeable.find(KeyLess::View{event.device, event.property->name});
            if (found != m_mergeable.end())
                m_mergeable.erase(found);
            return;
        }
        break; // a device-wide delete
    }
    // A message or a device-wide delete: no update of the device jumps over it.
    auto first = m_mergeable.lower_bound(KeyLess::View{event.device, std::string_view()});
    auto last = first;
    while (last != m_mergeable.end() && last->first.device == event.device)
        ++last;
    m_mergeable.erase(first, last);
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

InProcessClient::Backlog InProcessClient::backlog()
{
    Guard guard(m_mutex);
    Backlog now = m_backlog;
    now.queued = m_queue.size();
    return now;
}

void InProcessClient::run()
{
    std::vector<Event> batch;
    while (true) {
        enum class Note { None, Fell, Settled } note = Note::None;
        Backlog now;
        uint64_t mergedInEpisode = 0;
        {
            Guard guard(m_mutex);
            if (m_behind && m_queue.empty()) {
                // Nothing arrived while the last batch was delivered: caught up.
                m_behind = false;
                m_mergeable.clear();
                m_caughtUpAt = std::chrono::steady_clock::now();
            }
            const auto ready = [this] { return m_abandoned || (!m_held && !m_queue.empty()); };
            // Kept up for kSettle since catching up, idle or not: the flood is over (a
            // driver that goes on at a rate the client takes must not keep it open).
            const auto over = [this] {
                return !m_behind && std::chrono::steady_clock::now() - m_caughtUpAt >= kSettle;
            };
            if (m_behind && !m_episode) {
                m_episode = true;
                m_mergedAtEpisode = m_backlog.merged;
                note = Note::Fell;
                now = m_backlog;
                now.queued = m_queue.size();
            } else if (m_episode && over()) {
                m_episode = false;
                note = Note::Settled;
                now = m_backlog;
                mergedInEpisode = m_backlog.merged - m_mergedAtEpisode;
            } else {
                if (m_episode && !m_behind) {
                    if (!m_wake.wait_until(guard.native(), m_caughtUpAt + kSettle, ready))
                        continue; // over: said and trimmed on the next turn
                } else {
                    m_wake.wait(guard.native(), ready);
                }
                if (m_abandoned)
                    return;
                const size_t count = std::min(m_queue.size(), kBatchEvents);
                for (size_t i = 0; i < count; ++i) {
                    m_queuedItems -= itemCount(m_queue.front());
                    batch.push_back(std::move(m_queue.front()));
                    m_queue.pop_front();
                }
                m_taken += count;
            }
        }
        if (note == Note::Fell) {
            fellBehind(now);
            continue;
        }
        if (note == Note::Settled) {
            settled(now, mergedInEpisode);
            continue;
        }
        const bool detached = std::any_of(batch.begin(), batch.end(),
                                          [](const Event &event) { return event.kind == EventKind::Detach; });
        deliverBatch(batch);
        batch.clear();
        if (detached)
            return;
    }
}

void InProcessClient::deliverBatch(std::vector<Event> &batch)
{
    for (const Event &event : batch) {
        try {
            const bool propertyEvent = isPropertyEvent(event);
            if (!propertyEvent)
                flush(); // what came before is in the client's hands before a message
            deliver(event);
            // Without a flush callback each event is a batch of its own. A BLOB value
            // must be read before a later event can replace it.
            if (propertyEvent && (!m_client->flush || isBlobEvent(event) || m_unflushed >= kBatchEvents))
                flush();
        } catch (const std::exception &error) {
            logFormat(OSTRAX_LOG_ERROR, "Framework", "delivery to client failed: %s", error.what());
        } catch (...) {
            logLine(OSTRAX_LOG_ERROR, "Framework", "delivery to client failed");
        }
        if (event.kind == EventKind::Detach)
            return;
    }
    try {
        flush();
    } catch (...) {
        logLine(OSTRAX_LOG_ERROR, "Framework", "delivery to client failed");
    }
}

void InProcessClient::flush()
{
    if (m_unflushed && m_client->flush) {
        checkCallOut("client callback");
        m_client->flush(m_client);
    }
    m_unflushed = 0;
    // Only now may the client no longer be reading what these events replaced.
    m_released.clear();
    std::vector<std::unique_ptr<ViewRecord>> retiring = std::move(m_retiring);
    m_retiring.clear();
    for (auto &view : retiring)
        retire(std::move(view));
}

void InProcessClient::fellBehind(const Backlog &backlog)
{
    if (!logEnabled(OSTRAX_LOG_DEBUG))
        return;
    const std::string name(fieldText(m_client->name));
    logFormat(OSTRAX_LOG_DEBUG, "Framework",
              "client \"%s\" fell behind (%llu events queued); updates merge into newer ones until it catches up",
              name.c_str(), static_cast<unsigned long long>(backlog.queued));
}

void InProcessClient::settled(const Backlog &backlog, uint64_t mergedInEpisode)
{
    if (logEnabled(OSTRAX_LOG_DEBUG)) {
        const std::string name(fieldText(m_client->name));
        logFormat(OSTRAX_LOG_DEBUG, "Framework",
                  "client \"%s\" caught up; %llu updates merged into newer ones while it was behind (at most "
                  "%llu events queued)",
                  name.c_str(), static_cast<unsigned long long>(mergedInEpisode),
                  static_cast<unsigned long long>(backlog.peak));
    }
#if defined(__GLIBC__)
    // The backlog's snapshots came from publisher threads' arenas and went back to
    // them in pieces; glibc keeps such pages until told. Only once the flood is over:
    // a trim unmaps pages, and the TLB shootdowns it costs stall every thread of the
    // process, the relaying ones included.
    malloc_trim(0);
#endif
}

ostrax_result InProcessClient::call(ostrax_client_property_cb callback, const Event &event,
                                    ostrax_property *record)
{
    if (!callback)
        return OSTRAX_OK;
    checkCallOut("client callback");
    ++m_unflushed;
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
        found->second->apply(snapshot, true, m_released);
        call(m_client->update_property, event, found->second->record());
        return;
    }
    if (found != m_views.end()) {
        std::unique_ptr<ViewRecord> old = std::move(found->second);
        m_views.erase(found);
        Event removal = event;
        removal.message.clear();
        call(m_client->delete_property, removal, old->record());
        m_retiring.push_back(std::move(old));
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
    found->second->apply(snapshot, false, m_released);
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
        m_retiring.push_back(std::move(view));
        return;
    }
    // Device-wide: one callback with a record of empty name and type 0; every record
    // of the device is retired with it.
    for (auto it = m_views.begin(); it != m_views.end();) {
        if (it->first.first == event.device) {
            m_retiring.push_back(std::move(it->second));
            it = m_views.erase(it);
        } else {
            ++it;
        }
    }
    auto wide = std::make_unique<ViewRecord>(snapshot);
    call(m_client->delete_property, event, wide->record());
    m_retiring.push_back(std::move(wide));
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
    // read the label afterwards, so the record outlives the callback (and the flush
    // that let the client look at it) for a while.
    std::shared_ptr<ViewRecord> keep(std::move(view));
    runAfter(kGracePeriod, [keep] {});
}

} // namespace ostrax::core
