// Reference-counted entries of remote server connections.
#include "Servers.h"

#include "Lifecycle.h"
#include "Locking.h"
#include "Log.h"
#include "Mirror.h"
#include "Text.h"

#include <memory>
#include <mutex>
#include <vector>

namespace ostrax::remote {

namespace {

using core::Guard;

// Passed to connectTcp for a new connection, so connectServer blocks for at most 3 s in total,
// covering name resolution and every address tried.
constexpr std::chrono::seconds kConnectTimeout{3};

struct Record
{
    std::shared_ptr<Mirror> mirror;
    // Once 0 it is never raised again: findLiveLocked skips the record and disconnectServer
    // answers OSTRAX_NOT_FOUND, so a dead entry pointer is never handed out again.
    int references = 0; // 0: disconnected for good
};

struct Table
{
    std::mutex mutex;
    std::vector<Record> records; // guarded by mutex; only ever grows
    // Runs core::addShutdownHook(stopAll) at most once, and only after the first successful TCP
    // connect.
    std::once_flag hook;
};

// Immortal: reader threads may still run while static destructors run at exit.
Table &table()
{
    static Table *instance = new Table;
    return *instance;
}

// Linear scan over live records. A record matches on the same host text and port, or on the same
// server name alone. For example, asking for "x" on port 7625 finds a live "x" that runs on
// another host.
Record *findLiveLocked(Table &servers, const ostrax_server_entry &wanted)
{
    for (Record &record : servers.records) {
        if (record.references == 0)
            continue;
        const ostrax_server_entry &entry = *record.mirror->entry();
        const bool sameAddress = core::fieldText(entry.host) == core::fieldText(wanted.host) && entry.port == wanted.port;
        if (sameAddress || core::fieldText(entry.name) == core::fieldText(wanted.name))
            return &record;
    }
    return nullptr;
}

// ostrax_shutdown: every connection stops; the bus then waits for the threads.
void stopAll()
{
    // The live mirrors are collected under the table mutex and stopped after it is released, so no
    // Mirror lock is taken while the table mutex is held.
    Table &servers = table();
    std::vector<std::shared_ptr<Mirror>> live;
    {
        Guard guard(servers.mutex);
        for (Record &record : servers.records) {
            if (record.references > 0)
                live.push_back(record.mirror);
            // Every record, live or not, drops to 0, so later disconnects of these entries report
            // OSTRAX_NOT_FOUND.
            record.references = 0;
        }
    }
    for (const auto &mirror : live)
        mirror->stop();
}

} // namespace

// For example, (NULL, "scope", 7624) gives "scope" and (NULL, "scope", 7625) gives "scope:7625".
// An empty name counts as no name.
std::string serverName(const char *name, const char *host, int32_t port)
{
    if (name && *name)
        return name;
    if (port == OSTRAX_DEFAULT_TCP_PORT)
        return host;
    return std::string(host) + ":" + std::to_string(port);
}

// Checks in two phases: first a lookup under the lock, then the TCP connect with no lock held (up
// to 3 s), then a second lookup under the lock before a record is added.
ostrax_result connectServer(const char *name, const char *host, int32_t port, ostrax_server_entry **cell)
{
    if (!host || !*host || !cell || port < 1 || port > 65535)
        return OSTRAX_INVALID_ARGUMENT;
    // Filled before anything else, so the comparisons below see exactly the texts the
    // application will later read back from the entry.
    auto entry = std::make_unique<ostrax_server_entry>();
    *entry = ostrax_server_entry{};
    core::copyField(entry->host, host);
    entry->port = port;
    core::copyField(entry->name, serverName(name, host, port));

    Table &servers = table();
    {
        Guard guard(servers.mutex);
        if (Record *live = findLiveLocked(servers, *entry)) {
            ++live->references;
            *cell = live->mirror->entry();
            return OSTRAX_OK;
        }
    }
    const std::string component(core::fieldText(entry->name));
    // The table mutex is not held here, so other connects and disconnects are not stalled for the
    // length of the connect.
    Connected connected = connectTcp(host, port, kConnectTimeout);
    if (!connected.socket) {
        core::logFormat(OSTRAX_LOG_INFO, component.c_str(), "can't connect to %s:%d: %s", host, port,
                        connected.error.c_str());
        return connected.result;
    }
    std::call_once(servers.hook, [] { core::addShutdownHook(stopAll); });
    std::shared_ptr<Mirror> mirror;
    {
        Guard guard(servers.mutex);
        // Another thread may have connected the same server meanwhile: one mirror per
        // server, or its devices would collide on the bus.
        if (Record *live = findLiveLocked(servers, *entry)) {
            ++live->references;
            *cell = live->mirror->entry();
            // Unlocks before shutting down the now unneeded socket. Its descriptor closes when
            // connected goes out of scope.
            guard.unlock();
            connected.socket->shutdown();
            return OSTRAX_OK;
        }
        // The entry passes to the mirror, which never frees it, and the table keeps the mirror for
        // good.
        mirror = std::make_shared<Mirror>(entry.release());
        servers.records.push_back(Record{mirror, 1});
    }
    // On failure the record stays, because the table only grows, but its count drops to 0. *cell
    // is left untouched and the entry can never be matched again.
    if (!mirror->start(std::move(connected.socket))) {
        {
            Guard guard(servers.mutex);
            for (Record &record : servers.records) {
                if (record.mirror == mirror)
                    record.references = 0;
            }
        }
        core::logLine(OSTRAX_LOG_ERROR, component, "no threads for the connection");
        return OSTRAX_NO_RESOURCES;
    }
    core::logFormat(OSTRAX_LOG_INFO, component.c_str(), "connected to %s:%d", host, port);
    *cell = mirror->entry();
    return OSTRAX_OK;
}

// Matches by entry pointer, not by name, and dead records are included so that a second disconnect
// is told apart as OSTRAX_NOT_FOUND.
ostrax_result disconnectServer(ostrax_server_entry *entry)
{
    if (!entry)
        return OSTRAX_INVALID_ARGUMENT;
    Table &servers = table();
    std::shared_ptr<Mirror> last;
    {
        Guard guard(servers.mutex);
        Record *found = nullptr;
        for (Record &record : servers.records) {
            if (record.mirror->entry() == entry)
                found = &record;
        }
        if (!found || found->references == 0)
            return OSTRAX_NOT_FOUND;
        if (--found->references == 0)
            last = found->mirror;
    }
    // Only the call that brings the count to 0 stops the mirror, and it does so outside the table
    // lock.
    if (last) {
        last->stop();
        core::logLine(OSTRAX_LOG_INFO, core::fieldText(entry->name), "disconnected");
    }
    return OSTRAX_OK;
}

} // namespace ostrax::remote
