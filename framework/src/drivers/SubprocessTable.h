// The ten slots of ostrax_available_subprocesses: starting, killing and restarting
// driver executables.
//
// DESIGN
// - One mutex guards every slot's state; nothing slow runs under it (spawning,
//   waiting for an exit and logging happen after unlocking).
// - A slot is Free, Running (a process, or one being spawned), RestartPending (its
//   driver died unexpectedly; a timer restarts it), Stopping (a kill is ending it) or
//   GivingUp (ended for good, the application being told).
//   Each start and kill bumps the slot's generation, so a restart timer or an ended
//   process from an earlier generation finds it stale and does nothing.
// - An end that no kill asked for restarts the driver up to three times,
//   one second apart, on the housekeeping thread. Then the driver is given up, and
//   ostrax_subprocess_given_up_handler is called (no lock held) on the thread that
//   saw the last failure (the driver's reader, or the housekeeping thread when the
//   restart itself failed); the slot stays reserved until it returns. The log says
//   "unexpectedly" only when the driver ended on its own or at another's hand; a driver
//   the reader ended for breaking the protocol is logged with that reason.
// - thread_started is written with release stores; the application reads it on its
//   main thread while these threads run.
#pragma once

#include <ostrax/ostrax.h>

namespace ostrax::drivers {

// 2: no path, or one too long for the entry; 6: that path runs already (the running
// entry is returned); 4: all ten slots in use; 5: the spawn failed (logged).
ostrax_result startSubprocess(const char *path, ostrax_subprocess_entry **entry);

// Bounded: closes the driver's stdin, then SIGTERM and SIGKILL to its process group,
// one second apart; about two seconds at worst, three if even the device deletes are
// slow to follow. Never waits for clients. 0 once the process is gone (also for an
// entry that was not running); 7 if it survived SIGKILL; 2 for a foreign pointer.
ostrax_result killSubprocess(ostrax_subprocess_entry *entry);

// ostrax_shutdown: kills every running driver.
void killAllSubprocesses();

} // namespace ostrax::drivers
