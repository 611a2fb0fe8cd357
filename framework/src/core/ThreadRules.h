// The framework's thread and descriptor rules. Every package follows them; the
// application relies on them to read records live on its main thread and to call the
// framework from that thread without ever deadlocking.
//
// R1  Build the output, release every lock, then call out. No framework lock is held
//     while a client or device callback, the log handler, or anything else outside
//     the framework runs. Framework mutexes are taken through Guard (Locking.h);
//     checkCallOut() verifies the rule at each call-out point.
// R2  Socket, pipe and device threads only enqueue to clients (Bus publishing, then
//     ClientSink::post or the in-process client's queue); only delivery threads call
//     client callbacks.
// R3  A call the application makes on its main thread never joins or waits for a
//     delivery thread or a device executor. Shutdown-style joins happen only in
//     ostrax_shutdown, which tests use. (ostrax_detach_device waits for the device's
//     own executor; the application never calls it on its main thread.)
// R4  Every file descriptor is created close-on-exec (O_CLOEXEC, SOCK_CLOEXEC,
//     pipe2, accept4, mkostemp), or a spawned driver inherits it and, for a listening
//     socket, keeps the port bound after a restart.
// R5  SIGPIPE is ignored from ostrax_start on when its disposition was the default;
//     sockets send with MSG_NOSIGNAL; spawned children get SIGPIPE back to default
//     (POSIX_SPAWN_SETSIGDEF), because an ignored signal survives exec.
// R6  Numbers go to and from text with std::to_chars / std::from_chars. The
//     application runs under the user's LC_NUMERIC; printf("%f") would write "12,5".
#pragma once
