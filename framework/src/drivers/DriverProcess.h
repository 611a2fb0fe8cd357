// One running driver executable: an INDI XML peer on three pipes. To the bus it is a
// DeviceSource (the devices it defines on its stdout) and a ClientSink (it snoops on
// other devices with getProperties and enableBLOB, and may ask them for changes).
//
// DESIGN, threads (three per process, all framework threads):
// - reader: polls the driver's stdout and stderr. stdout is parsed into elements and
//   published to the bus; stderr becomes log lines at level 2, "<driver>: <line>".
//   When the driver is gone (or broke the protocol, or closed its stdout) the reader
//   makes sure the process has ended, removes its devices from the bus (a device-wide
//   delete each), stops the writer and calls the ended handler. The reader is the
//   only thread that publishes for this driver, so its devices' events keep the
//   driver's order.
// - writer: drains the PeerWriter's queue into the driver's stdin: getProperties at
//   start, change requests from clients, snooped events, ping replies. Elements are
//   rendered here, never under the bus lock. A driver that stops reading holds up
//   only this thread; snooped traffic beyond a bound is then dropped.
// - waiter: waitid/waitpid on this pid only (never on any child: the application has
//   children of its own), so an exit is seen even when the driver's own children
//   keep its pipes open.
// Nothing here waits for a client: bus calls only queue.
#pragma once

#include "ClientSink.h"
#include "DeviceSource.h"
#include "Element.h"
#include "Event.h"
#include "PeerWriter.h"
#include "Spawn.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace ostrax::core {
class Sink;
}

namespace ostrax::drivers {

class DriverProcess final : public core::DeviceSource,
                            public core::ClientSink,
                            public std::enable_shared_from_this<DriverProcess>
{
public:
    struct Exit
    {
        bool known = false; // false: the status could not be collected
        int status = 0;     // as from waitpid
        // Why we ended it ourselves ("it wrote what is not INDI XML (...)"); empty when
        // it ended on its own or someone else ended it.
        std::string endedBecause;
        std::string text() const;
    };
    // Runs once, on the reader thread, after the process is gone and its devices
    // were removed from the bus.
    using EndedHandler = std::function<void(const std::shared_ptr<DriverProcess> &process, const Exit &exit)>;

    DriverProcess(std::string path, EndedHandler ended);
    ~DriverProcess() override;
    DriverProcess(const DriverProcess &) = delete;
    DriverProcess &operator=(const DriverProcess &) = delete;

    // Spawns the driver and starts its threads. 0, or the errno of the failure (the
    // ended handler is then never called).
    int start();

    pid_t pid() const { return m_process.pid; }
    // The driver's name for log lines: the last part of its path.
    const std::string &component() const { return m_component; }

    // Any thread. Ends the driver: closes its stdin (INDI drivers exit on EOF), then
    // after each wait of `step` without an exit sends SIGTERM, then SIGKILL, to its
    // process group. True once the process is reaped; false when even the last wait
    // ran out. Never waits for clients.
    bool stop(std::chrono::milliseconds step);
    // Any thread. Waits until the ended handler has run, at most until deadline.
    bool waitEnded(std::chrono::steady_clock::time_point deadline);

    // DeviceSource and ClientSink: bus lock held; they only queue.
    void changeRequested(const core::SnapshotPtr &request, const ostrax_client &requester) override;
    void blobModeChanged(const std::string &device, const std::string &name, ostrax_blob_mode wanted) override;
    void post(const core::Event &event) override;

private:
    struct Outgoing
    {
        std::optional<core::Event> event; // snooped traffic for the driver
        core::SnapshotPtr request;        // a change a client asked of the driver's device
        xml::Element element;             // anything else, ready made
    };

    void readLoop();
    void writeLoop();
    void waitLoop();
    void handleElement(xml::Element &element);
    bool ensureDevice(const std::string &device);
    bool ownsDevice(const std::string &device);
    void logStderr(std::string &pending, const char *data, size_t size, bool flush);
    void finish(bool broken);

    void queue(Outgoing outgoing, const wire::Cost &cost);
    void closeInput();
    bool writeAll(std::string_view data);
    bool stopWriting();
    // Writer thread: logs and resets the counts of what queue() dropped.
    void reportDrops();
    void logDrops(const wire::Drops &dropped);

    bool hasExited();
    bool waitReaped(std::chrono::milliseconds timeout);
    void signalGroup(int signal);

    const std::string m_path;
    const std::string m_component;
    const EndedHandler m_ended;
    SpawnedProcess m_process;
    int m_readerWake = -1; // eventfd: the waiter tells the reader the process is gone
    int m_writerWake = -1; // eventfd: interrupts a writer waiting on a full pipe
    // The bus's handle of this process as a snooping client. It refers back to this
    // object, so it is dropped once the bus forgot it. Reader thread only after start().
    std::shared_ptr<core::Sink> m_sink;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex.
    bool m_exited = false; // the process is a zombie or gone: its pid must not be signalled
    bool m_reaped = false;
    bool m_finished = false; // the ended handler has run
    Exit m_exit;
    std::string m_endReason; // set by the reader before it ends a driver it cannot use

    // Closed to close stdin and end the writer; queue() drops from then on.
    wire::PeerWriter<Outgoing> m_writer;

    std::mutex m_devicesMutex;
    // Guarded by m_devicesMutex. Taken inside post(), under the bus lock, so the
    // reader never calls into the bus while holding it.
    std::set<std::string> m_devices;        // added to the bus by this driver
    std::set<std::string> m_refusedDevices; // names another source owns already
};

} // namespace ostrax::drivers
