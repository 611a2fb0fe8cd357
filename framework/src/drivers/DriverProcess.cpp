// A driver executable on three pipes: reader, writer and waiter threads.
#include "DriverProcess.h"

#include "Bus.h"
#include "DriverSearchPath.h"
#include "DropPolicies.h"
#include "ElementNames.h"
#include "Locking.h"
#include "Log.h"
#include "PeerReader.h"
#include "Threads.h"
#include "Conversion.h"
#include "Writer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ostrax::drivers {

namespace {

using Clock = std::chrono::steady_clock;

// How often a writer blocked on a driver that does not read says what it dropped.
constexpr int kDropReportMilliseconds = 1000;
// How long output is still read once the driver is gone or has closed its stdout.
constexpr std::chrono::milliseconds kDrainGrace{500};
// One stderr line in the log at most; a driver writing without line feeds is cut.
constexpr size_t kMaxStderrLine = 4096;
constexpr size_t kReadChunk = 256 * 1024;

void closeQuietly(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void wake(int eventFd)
{
    uint64_t one = 1;
    while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void drain(int eventFd)
{
    uint64_t count;
    while (::read(eventFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

uint64_t blobBytes(const core::Snapshot &snapshot)
{
    uint64_t bytes = 0;
    for (const core::Item &item : snapshot.items)
        bytes += item.blob ? item.blob->size() : 0;
    return bytes;
}

// The driver's own and its clients' elements: dropped only behind a backlog.
constexpr wire::Traffic kRequest = wire::Traffic::Request;

} // namespace

std::string DriverProcess::Exit::text() const
{
    if (!known)
        return "ended";
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char *name = sigabbrev_np(WTERMSIG(status));
        return std::string("killed by SIG") + (name ? name : std::to_string(WTERMSIG(status)).c_str());
    }
    return "ended";
}

DriverProcess::DriverProcess(std::string path, EndedHandler ended)
    : m_path(std::move(path)), m_component(baseName(m_path)), m_ended(std::move(ended)), m_writer(wire::driverDropPolicy)
{
}

DriverProcess::~DriverProcess()
{
    closeQuietly(m_process.input);
    closeQuietly(m_process.output);
    closeQuietly(m_process.errors);
    closeQuietly(m_readerWake);
    closeQuietly(m_writerWake);
}

int DriverProcess::start()
{
    m_readerWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_writerWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_readerWake < 0 || m_writerWake < 0)
        return errno;
    // The sink goes first, so a snoop request in the driver's first output finds it.
    m_sink = core::Bus::instance().attachSink(shared_from_this(), {m_component, false, OSTRAX_VERSION_INDI});
    if (!m_sink)
        return ENOMEM;
    int error = spawnDriver(m_path, m_process);
    if (error) {
        core::Bus::instance().detachSink(m_sink);
        m_sink.reset();
        return error;
    }
    xml::Element hello;
    hello.kind = xml::ElementKind::GetProperties;
    hello.version = "1.7";
    queue(Outgoing{std::nullopt, nullptr, std::move(hello)}, wire::Cost{0, kRequest});

    std::shared_ptr<DriverProcess> self = shared_from_this();
    bool started = core::startThread("ostrax-drv-wait", [self] { self->waitLoop(); });
    if (started)
        started = core::startThread("ostrax-drv-out", [self] { self->writeLoop(); });
    if (started)
        started = core::startThread("ostrax-drv-in", [self] { self->readLoop(); });
    if (!started) {
        // Without its threads the driver cannot be served; end it quietly. A waiter
        // that did start reaps it.
        closeInput();
        signalGroup(SIGKILL);
        core::Bus::instance().detachSink(m_sink);
        m_sink.reset();
        return EAGAIN;
    }
    core::logFormat(OSTRAX_LOG_INFO, m_component, "started, process %d", int(m_process.pid));
    return 0;
}

// ---- exit and signals ----------------------------------------------------------------

bool DriverProcess::hasExited()
{
    core::Guard lock(m_mutex);
    return m_exited;
}

bool DriverProcess::waitReaped(std::chrono::milliseconds timeout)
{
    core::Guard lock(m_mutex);
    return m_changed.wait_for(lock.native(), timeout, [&] { return m_reaped; });
}

void DriverProcess::signalGroup(int signal)
{
    // Only while the process is still unreaped does its pid surely name our group.
    core::Guard lock(m_mutex);
    if (!m_exited)
        ::kill(-m_process.pid, signal);
}

void DriverProcess::waitLoop()
{
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(P_PID, id_t(m_process.pid), &info, WEXITED | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    {
        core::Guard lock(m_mutex);
        // The zombie still holds the pid, so the group id cannot have been reused: what
        // the driver started and left behind is asked to end with it.
        if (result == 0)
            ::kill(-m_process.pid, SIGTERM);
        m_exited = true;
    }
    Exit exit;
    if (result == 0) {
        int status = 0;
        pid_t reaped;
        do {
            reaped = ::waitpid(m_process.pid, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        exit.known = reaped == m_process.pid;
        exit.status = status;
    }
    // result < 0 with ECHILD: SIGCHLD is ignored in this process, so the kernel reaped
    // the driver itself and its status is lost.
    {
        core::Guard lock(m_mutex);
        m_reaped = true;
        m_exit = exit;
    }
    m_changed.notify_all();
    wake(m_readerWake);
}

bool DriverProcess::stop(std::chrono::milliseconds step)
{
    closeInput();
    if (waitReaped(step))
        return true;
    core::logFormat(OSTRAX_LOG_DEBUG, m_component, "still running %lld ms after its input closed; terminating",
                    (long long)step.count());
    signalGroup(SIGTERM);
    if (waitReaped(step))
        return true;
    core::logFormat(OSTRAX_LOG_ERROR, m_component, "ignored SIGTERM; killing it");
    signalGroup(SIGKILL);
    return waitReaped(step);
}

bool DriverProcess::waitEnded(Clock::time_point deadline)
{
    core::Guard lock(m_mutex);
    return m_changed.wait_until(lock.native(), deadline, [&] { return m_finished; });
}

// ---- the writer ----------------------------------------------------------------------

void DriverProcess::queue(Outgoing outgoing, const wire::Cost &cost)
{
    m_writer.push(std::move(outgoing), cost);
}

void DriverProcess::closeInput()
{
    m_writer.close();
    wake(m_writerWake);
}

bool DriverProcess::stopWriting()
{
    return m_writer.closed();
}

bool DriverProcess::writeAll(std::string_view data)
{
    while (!data.empty()) {
        ssize_t written = ::write(m_process.input, data.data(), data.size());
        if (written > 0) {
            data.remove_prefix(size_t(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EAGAIN) {
            pollfd fds[2] = {{m_process.input, POLLOUT, 0}, {m_writerWake, POLLIN, 0}};
            int ready = ::poll(fds, 2, kDropReportMilliseconds);
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready == 0)
                reportDrops(); // the driver is not reading: say what piles up meanwhile
            if (fds[1].revents & POLLIN) {
                drain(m_writerWake);
                if (stopWriting())
                    return false;
            }
            continue;
        }
        if (written < 0 && errno == EPIPE) {
            // The driver closed its stdin. SIGPIPE is blocked on this thread; take the
            // pending one so it is not delivered later.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            timespec zero{};
            ::sigtimedwait(&pipe, nullptr, &zero);
        }
        return false;
    }
    return true;
}

void DriverProcess::writeLoop()
{
    // A write to a pipe whose reader is gone must fail with EPIPE, not end the process,
    // whatever the application did with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    xml::WriteOptions options;
    options.blobLength = xml::BlobLengthAttribute::Enclen;
    bool broken = false; // the driver no longer reads: discard until we are told to close
    const auto write = [&](Outgoing &outgoing, const xml::PieceSink &sink) {
        if (broken)
            return;
        xml::Element element;
        if (outgoing.event) {
            if (!wire::elementFromEvent(*outgoing.event, element, wire::kDriverPolicy))
                return;
        } else if (outgoing.request) {
            element = wire::elementFromRequest(*outgoing.request, outgoing.request->device, wire::kDriverPolicy);
        } else {
            element = std::move(outgoing.element);
        }
        if (core::logEnabled(OSTRAX_LOG_TRAFFIC))
            core::logLine(OSTRAX_LOG_TRAFFIC, m_component, "out: " + xml::describeElement(element));
        xml::writeElement(element, sink, options);
    };
    const auto send = [&](std::string_view piece) {
        if (writeAll(piece))
            return true;
        if (!stopWriting()) {
            broken = true;
            core::logLine(OSTRAX_LOG_DEBUG, m_component, "closed its input");
        }
        return false;
    };
    // Whatever the driver never read goes with it.
    const uint64_t freed = m_writer.run(write, send, [&](const wire::Drops &dropped) { logDrops(dropped); });
    closeQuietly(m_process.input);
    reportDrops();
    // A large backlog is handed back to the system rather than kept by the allocator.
    if (freed >= wire::kDriverSnoopBound / 4)
        malloc_trim(0);
}

void DriverProcess::reportDrops()
{
    logDrops(m_writer.takeDrops());
}

void DriverProcess::logDrops(const wire::Drops &dropped)
{
    if (const uint64_t snoops = dropped.of(wire::Traffic::Droppable))
        core::logFormat(OSTRAX_LOG_INFO, m_component, "not reading its input; %llu snooped updates dropped",
                        (unsigned long long)snoops);
    // A client's change that never reaches the driver is something the user must see.
    if (const uint64_t requests = dropped.of(kRequest))
        core::logFormat(OSTRAX_LOG_ERROR, m_component, "not reading its input; %llu change requests dropped",
                        (unsigned long long)requests);
}

// ---- the reader ----------------------------------------------------------------------

bool DriverProcess::ownsDevice(const std::string &device)
{
    core::Guard lock(m_devicesMutex);
    return m_devices.count(device) != 0;
}

bool DriverProcess::ensureDevice(const std::string &device)
{
    {
        core::Guard lock(m_devicesMutex);
        if (m_devices.count(device))
            return true;
        if (m_refusedDevices.count(device) || device.empty())
            return false;
        // Listed before the bus knows it, so post() never sends the driver its own device.
        m_devices.insert(device);
    }
    ostrax_result added = core::Bus::instance().addDevice(shared_from_this(), device, core::DeviceKind::Subprocess,
                                                          false, OSTRAX_VERSION_INDI);
    if (added == OSTRAX_OK)
        return true;
    {
        core::Guard lock(m_devicesMutex);
        m_devices.erase(device);
        m_refusedDevices.insert(device);
    }
    core::logFormat(OSTRAX_LOG_ERROR, m_component, "device \"%s\" exists already; its properties from this driver are ignored",
                    device.c_str());
    return false;
}

void DriverProcess::handleElement(xml::Element &element)
{
    for (const std::string &dropped : element.dropped)
        core::logLine(OSTRAX_LOG_INFO, m_component, xml::describeElement(element) + ": " + dropped);
    if (core::logEnabled(OSTRAX_LOG_TRAFFIC))
        core::logLine(OSTRAX_LOG_TRAFFIC, m_component, "in: " + xml::describeElement(element));
    core::Bus &bus = core::Bus::instance();
    switch (element.kind) {
    case xml::ElementKind::DefVector:
        if (ensureDevice(element.device))
            bus.define(*this, wire::definitionFromElement(element, element.device, wire::kDriverPolicy),
                       element.message);
        break;
    case xml::ElementKind::SetVector:
        if (ownsDevice(element.device))
            bus.update(*this,
                       wire::updateFromElement(element, element.device, nullptr, wire::kDriverPolicy, nullptr),
                       element.message);
        break;
    case xml::ElementKind::DelProperty:
        if (ownsDevice(element.device))
            bus.remove(*this, element.device, element.name, element.message);
        break;
    case xml::ElementKind::Message:
        if (!element.device.empty() && ownsDevice(element.device))
            bus.message(*this, element.device, element.message);
        else
            core::logLine(OSTRAX_LOG_INFO, m_component, element.message);
        break;
    case xml::ElementKind::GetProperties:
        bus.subscribe(m_sink, element.device, element.name);
        break;
    case xml::ElementKind::EnableBlob:
        if (!element.device.empty())
            bus.setBlobMode(m_sink, element.device, element.name, element.blobMode);
        break;
    case xml::ElementKind::NewVector:
        // A driver may ask another device for a change; its own it handles itself.
        if (!ownsDevice(element.device))
            bus.change(m_sink, wire::requestFromElement(element, wire::kDriverPolicy));
        break;
    case xml::ElementKind::PingRequest: {
        // Drivers of the 1.9 INDI library hold further BLOBs until this reply comes.
        xml::Element reply;
        reply.kind = xml::ElementKind::PingReply;
        reply.uid = element.uid;
        queue(Outgoing{std::nullopt, nullptr, std::move(reply)}, wire::Cost{0, kRequest});
        break;
    }
    case xml::ElementKind::Rejected:
        core::logFormat(OSTRAX_LOG_INFO, m_component, "ignored <%s>", element.tag.c_str());
        break;
    case xml::ElementKind::PingReply:
    case xml::ElementKind::Authenticate:
    case xml::ElementKind::Unknown:
        break;
    }
}

void DriverProcess::logStderr(std::string &pending, const char *data, size_t size, bool flush)
{
    for (size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (c == '\n' || pending.size() >= kMaxStderrLine) {
            if (!pending.empty() && pending.back() == '\r')
                pending.pop_back();
            core::logLine(OSTRAX_LOG_DEBUG, m_component, pending);
            pending.clear();
            if (c == '\n')
                continue;
        }
        pending.push_back(c);
    }
    if (flush && !pending.empty()) {
        core::logLine(OSTRAX_LOG_DEBUG, m_component, pending);
        pending.clear();
    }
}

void DriverProcess::readLoop()
{
    wire::PeerReader reader;
    std::vector<char> buffer(kReadChunk);
    std::string pendingLine;
    bool broken = false;
    std::optional<Clock::time_point> graceEnd;

    auto parse = [&](std::string_view input) {
        const auto handle = [&](xml::Element &element) {
            try {
                handleElement(element);
            } catch (const std::bad_alloc &) {
                core::logLine(OSTRAX_LOG_ERROR, m_component,
                              "out of memory; " + xml::describeElement(element) + " dropped");
            }
            return true;
        };
        if (reader.feed(input, handle) == wire::PeerReader::Step::Broken) {
            const std::string error =
                "protocol error after " + std::to_string(reader.bytesTaken()) + " bytes: " + reader.error();
            core::logLine(OSTRAX_LOG_ERROR, m_component, error);
            core::Guard lock(m_mutex);
            m_endReason = "it wrote what is not INDI XML (" + error + ")";
            broken = true;
        }
    };
    auto finishOutput = [&] {
        const auto handle = [&](xml::Element &element) {
            handleElement(element);
            return true;
        };
        if (reader.finish(handle) == wire::PeerReader::Step::Broken)
            core::logFormat(OSTRAX_LOG_DEBUG, m_component, "output ended inside an element: %s", reader.error().c_str());
    };

    while (!broken && (m_process.output >= 0 || m_process.errors >= 0)) {
        // Once the driver is gone or has closed its stdout, what is left in the pipes
        // is read for a short while; descendants holding them open do not hold us.
        if (!graceEnd && (m_process.output < 0 || hasExited()))
            graceEnd = Clock::now() + kDrainGrace;
        int timeout = -1;
        if (graceEnd) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*graceEnd - Clock::now()).count();
            if (left <= 0)
                break;
            timeout = int(left);
        }
        pollfd fds[3] = {{m_process.output, POLLIN, 0}, {m_process.errors, POLLIN, 0}, {m_readerWake, POLLIN, 0}};
        if (::poll(fds, 3, timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents & POLLIN)
            drain(m_readerWake);
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Bounded, so a chatty stdout cannot starve stderr.
            for (int reads = 0; reads < 16 && !broken && m_process.output >= 0; ++reads) {
                ssize_t got = ::read(m_process.output, buffer.data(), buffer.size());
                if (got > 0) {
                    parse(std::string_view(buffer.data(), size_t(got)));
                    continue;
                }
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0 && errno == EAGAIN)
                    break;
                finishOutput();
                closeQuietly(m_process.output);
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = ::read(m_process.errors, buffer.data(), buffer.size());
            if (got > 0) {
                logStderr(pendingLine, buffer.data(), size_t(got), false);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                logStderr(pendingLine, nullptr, 0, true);
                closeQuietly(m_process.errors);
            }
        }
    }
    logStderr(pendingLine, nullptr, 0, true);
    finish(broken);
}

void DriverProcess::finish(bool broken)
{
    std::shared_ptr<DriverProcess> self = shared_from_this();
    if (!hasExited()) {
        // Still running, but it broke the protocol or closed its stdout: it cannot be
        // used any more. One that is merely on its way out gets a moment first.
        if (broken || !waitReaped(std::chrono::seconds(1))) {
            if (!broken) {
                core::Guard lock(m_mutex);
                m_endReason = "it closed its output but kept running";
            }
            core::logLine(OSTRAX_LOG_ERROR, m_component, "stopped talking; terminating it");
            stop(std::chrono::seconds(1));
        }
    }
    closeInput();
    closeQuietly(m_process.output);
    closeQuietly(m_process.errors);

    std::set<std::string> devices;
    {
        core::Guard lock(m_devicesMutex);
        devices.swap(m_devices);
    }
    core::Bus &bus = core::Bus::instance();
    for (const std::string &device : devices)
        bus.removeDevice(*this, device);
    bus.detachSink(m_sink);
    m_sink.reset(); // it holds this process: keeping it would keep both forever

    Exit exit;
    {
        core::Guard lock(m_mutex);
        // A process that survives SIGKILL (stuck in the kernel) is left to its waiter.
        m_changed.wait_for(lock.native(), std::chrono::seconds(1), [&] { return m_reaped; });
        exit = m_exit;
        exit.endedBecause = m_endReason;
    }
    if (m_ended)
        m_ended(self, exit);
    {
        core::Guard lock(m_mutex);
        m_finished = true;
    }
    m_changed.notify_all();
}

// ---- bus side ------------------------------------------------------------------------

void DriverProcess::changeRequested(const core::SnapshotPtr &request, const ostrax_client &)
{
    const wire::Cost cost{blobBytes(*request), kRequest};
    queue(Outgoing{std::nullopt, request, {}}, cost);
}

void DriverProcess::blobModeChanged(const std::string &, const std::string &, ostrax_blob_mode)
{
    // INDI drivers send BLOBs whatever their readers want; the bus filters them per
    // client. Telling the driver would only make it log an unknown command.
}

void DriverProcess::post(const core::Event &event)
{
    if (event.kind == core::EventKind::Attach || event.kind == core::EventKind::Detach)
        return;
    {
        core::Guard lock(m_devicesMutex);
        if (m_devices.count(event.device))
            return;
    }
    const uint64_t bytes = event.property && event.kind == core::EventKind::Update ? blobBytes(*event.property) : 0;
    queue(Outgoing{event, nullptr, {}}, wire::Cost{bytes, wire::Traffic::Droppable});
}

} // namespace ostrax::drivers
