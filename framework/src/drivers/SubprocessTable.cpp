// Subprocess slots, kills and restarts.
#include "SubprocessTable.h"

#include "DriverProcess.h"
#include "DriverSearchPath.h"
#include "Lifecycle.h"
#include "Locking.h"
#include "Log.h"
#include "Text.h"
#include "Timers.h"

#include <array>
#include <cstring>
#include <mutex>

namespace ostrax::drivers {

namespace {

constexpr int32_t kMaxRestarts = 3;
constexpr std::chrono::seconds kRestartDelay{1};
constexpr std::chrono::milliseconds kKillStep{1000};
constexpr std::chrono::milliseconds kEndedWait{1000};

// GivingUp: ended for good; the slot stays reserved while the application is told,
// so the entry it is told about is not handed to another driver meanwhile.
enum class SlotState { Free, Running, RestartPending, Stopping, GivingUp };

struct Slot
{
    // All guarded by the table mutex.
    SlotState state = SlotState::Free;
    uint64_t generation = 0;
    std::string path;
    std::shared_ptr<DriverProcess> process; // the current one, while it lives
};

struct Table
{
    std::mutex mutex;
    std::array<Slot, OSTRAX_MAX_SUBPROCESSES> slots;
    bool hookInstalled = false; // guarded by mutex
};

Table &table()
{
    static Table *instance = new Table; // immortal: driver threads may still report at exit
    return *instance;
}

ostrax_subprocess_entry &entryAt(size_t index)
{
    return ostrax_available_subprocesses[index];
}

void setStarted(size_t index, bool started)
{
    __atomic_store_n(&entryAt(index).thread_started, started, __ATOMIC_RELEASE);
}

void setPid(size_t index, pid_t pid)
{
    __atomic_store_n(&entryAt(index).pid, int32_t(pid), __ATOMIC_RELEASE);
}

void processEnded(size_t index, uint64_t generation, const std::shared_ptr<DriverProcess> &process,
                  const DriverProcess::Exit &exit);

// Creates the slot's process for this generation and spawns it. Table mutex not
// held. 0 or an errno.
int launch(size_t index, uint64_t generation, const std::string &path)
{
    auto process = std::make_shared<DriverProcess>(
        path, [index, generation](const std::shared_ptr<DriverProcess> &ended, const DriverProcess::Exit &exit) {
            processEnded(index, generation, ended, exit);
        });
    Table &slots = table();
    {
        core::Guard guard(slots.mutex);
        Slot &slot = slots.slots[index];
        if (slot.generation != generation)
            return ECANCELED; // killed while we were getting here
        slot.process = process;
    }
    int error = process->start();
    core::Guard guard(slots.mutex);
    Slot &slot = slots.slots[index];
    if (slot.process != process)
        return 0; // already ended or killed; that path took care of the slot
    if (error) {
        slot.process.reset();
        return error;
    }
    setPid(index, process->pid());
    return 0;
}

void restart(size_t index, uint64_t generation);

// What follows an unexpected end or a failed restart, decided under the table mutex and
// done after unlocking.
struct AfterFailure
{
    std::string line;      // to log
    std::string givenUp;   // the last failure, when the driver was given up
};

// After an unexpected end or a failed restart: schedule the next restart, or give up.
// Table mutex held.
AfterFailure afterFailureLocked(size_t index, Slot &slot, const std::string &what, const std::string &suffix)
{
    ostrax_subprocess_entry &entry = entryAt(index);
    setPid(index, 0);
    if (entry.restarts < kMaxRestarts) {
        ++entry.restarts;
        slot.state = SlotState::RestartPending;
        uint64_t generation = slot.generation;
        core::runAfter(kRestartDelay, [index, generation] { restart(index, generation); });
        return {what + suffix + "; restart " + std::to_string(entry.restarts) + " of " + std::to_string(kMaxRestarts)
                    + " in 1 s",
                {}};
    }
    slot.state = SlotState::GivingUp;
    setStarted(index, false);
    return {what + suffix + "; not restarted again after " + std::to_string(kMaxRestarts) + " restarts", what};
}

// Table mutex not held. Tells the application that the slot's driver was given up,
// then frees the slot.
void tellGivenUp(size_t index, const std::string &reason)
{
    if (ostrax_subprocess_handler handler = __atomic_load_n(&ostrax_subprocess_given_up_handler, __ATOMIC_ACQUIRE)) {
        try {
            handler(&entryAt(index), reason.c_str());
        } catch (...) {
            core::logLine(OSTRAX_LOG_ERROR, "drivers", "the given-up handler failed");
        }
    }
    Table &slots = table();
    core::Guard guard(slots.mutex);
    Slot &slot = slots.slots[index];
    if (slot.state == SlotState::GivingUp)
        slot.state = SlotState::Free;
}

void restart(size_t index, uint64_t generation)
{
    Table &slots = table();
    std::string path;
    {
        core::Guard guard(slots.mutex);
        Slot &slot = slots.slots[index];
        if (slot.generation != generation || slot.state != SlotState::RestartPending)
            return;
        slot.state = SlotState::Running;
        path = slot.path;
    }
    int error = launch(index, generation, path);
    if (!error || error == ECANCELED)
        return;
    AfterFailure after;
    {
        core::Guard guard(slots.mutex);
        Slot &slot = slots.slots[index];
        if (slot.generation != generation || slot.state != SlotState::Running || slot.process)
            return;
        after = afterFailureLocked(index, slot, std::string("cannot be started: ") + std::strerror(error), "");
    }
    core::logLine(OSTRAX_LOG_ERROR, baseName(path), after.line);
    if (!after.givenUp.empty())
        tellGivenUp(index, after.givenUp);
}

void processEnded(size_t index, uint64_t generation, const std::shared_ptr<DriverProcess> &process,
                  const DriverProcess::Exit &exit)
{
    Table &slots = table();
    AfterFailure after;
    ostrax_log_level severity = OSTRAX_LOG_ERROR;
    {
        core::Guard guard(slots.mutex);
        Slot &slot = slots.slots[index];
        if (slot.process != process)
            return;
        slot.process.reset();
        if (slot.generation != generation || slot.state == SlotState::Stopping) {
            // A kill ended it; the kill owns the slot's state.
            if (slot.state == SlotState::Stopping) {
                slot.state = SlotState::Free;
                setStarted(index, false);
                setPid(index, 0);
            }
            severity = OSTRAX_LOG_INFO;
            after.line = "stopped (" + exit.text() + ")";
        } else if (!exit.endedBecause.empty()) {
            // The exit status is our doing (its input closed, SIGTERM): the cause is what
            // the driver did, and that is what the log must say.
            after = afterFailureLocked(index, slot, "ended by us (" + exit.text() + "): " + exit.endedBecause, "");
        } else {
            after = afterFailureLocked(index, slot, exit.text(), " unexpectedly");
        }
    }
    core::logLine(severity, process->component(), after.line);
    if (!after.givenUp.empty())
        tellGivenUp(index, after.givenUp);
}

} // namespace

ostrax_result startSubprocess(const char *path, ostrax_subprocess_entry **entry)
{
    if (!path || !path[0] || std::strlen(path) >= OSTRAX_PATH_SIZE)
        return OSTRAX_INVALID_ARGUMENT;
    Table &slots = table();
    bool installHook = false;
    size_t index = slots.slots.size();
    uint64_t generation = 0;
    {
        core::Guard guard(slots.mutex);
        if (!slots.hookInstalled)
            installHook = slots.hookInstalled = true;
        for (size_t i = 0; i < slots.slots.size(); ++i) {
            const Slot &slot = slots.slots[i];
            bool live = slot.state == SlotState::Running || slot.state == SlotState::RestartPending;
            if (live && slot.path == path) {
                if (entry)
                    *entry = &entryAt(i);
                return OSTRAX_ALREADY_EXISTS;
            }
        }
        for (size_t i = 0; i < slots.slots.size(); ++i) {
            if (slots.slots[i].state == SlotState::Free) {
                index = i;
                break;
            }
        }
        if (index == slots.slots.size())
            return OSTRAX_NO_RESOURCES;
        Slot &slot = slots.slots[index];
        slot.state = SlotState::Running;
        generation = ++slot.generation;
        slot.path = path;
        ostrax_subprocess_entry &reserved = entryAt(index);
        core::copyField(reserved.path, path);
        reserved.restarts = 0;
        setPid(index, 0);
        setStarted(index, true);
    }
    if (installHook)
        core::addShutdownHook(killAllSubprocesses);
    int error = launch(index, generation, path);
    if (error) {
        {
            core::Guard guard(slots.mutex);
            Slot &slot = slots.slots[index];
            if (slot.generation == generation && slot.state == SlotState::Running && !slot.process) {
                slot.state = SlotState::Free;
                setStarted(index, false);
            }
        }
        core::logFormat(OSTRAX_LOG_ERROR, baseName(path), "cannot be started: %s", std::strerror(error));
        return OSTRAX_IO_ERROR;
    }
    if (entry)
        *entry = &entryAt(index);
    return OSTRAX_OK;
}

ostrax_result killSubprocess(ostrax_subprocess_entry *entry)
{
    if (!entry || entry < ostrax_available_subprocesses
        || entry >= ostrax_available_subprocesses + OSTRAX_MAX_SUBPROCESSES)
        return OSTRAX_INVALID_ARGUMENT;
    size_t index = size_t(entry - ostrax_available_subprocesses);
    Table &slots = table();
    std::shared_ptr<DriverProcess> process;
    {
        core::Guard guard(slots.mutex);
        Slot &slot = slots.slots[index];
        ++slot.generation; // a pending restart is off
        switch (slot.state) {
        case SlotState::Free:
        case SlotState::GivingUp: // nothing runs; freed once the application is told
            return OSTRAX_OK;
        case SlotState::RestartPending:
            slot.state = SlotState::Free;
            setStarted(index, false);
            setPid(index, 0);
            return OSTRAX_OK;
        case SlotState::Running:
        case SlotState::Stopping:
            slot.state = SlotState::Stopping;
            process = slot.process;
            break;
        }
        if (!process) {
            // Between a spawn and its report: nothing runs yet, and launch() will find
            // the generation changed.
            slot.state = SlotState::Free;
            setStarted(index, false);
            return OSTRAX_OK;
        }
    }
    if (!process->stop(kKillStep)) {
        core::logLine(OSTRAX_LOG_ERROR, process->component(), "survived SIGKILL");
        return OSTRAX_TIMEOUT;
    }
    // The device deletes follow on the driver's reader thread at once; waiting for
    // them (not for any client) lets the caller see a consistent bus afterwards.
    process->waitEnded(std::chrono::steady_clock::now() + kEndedWait);
    core::Guard guard(slots.mutex);
    Slot &slot = slots.slots[index];
    if (slot.state == SlotState::Stopping && slot.process == process) {
        // Its reader is still busy; the slot is freed when it reports, but the
        // process is gone now.
        setStarted(index, false);
        setPid(index, 0);
    }
    return OSTRAX_OK;
}

void killAllSubprocesses()
{
    for (size_t i = 0; i < OSTRAX_MAX_SUBPROCESSES; ++i)
        killSubprocess(&entryAt(i));
}

} // namespace ostrax::drivers
