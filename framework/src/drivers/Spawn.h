// Starting a driver executable with its three standard streams on pipes.
#pragma once

#include <string>
#include <sys/types.h>

namespace ostrax::drivers {

struct SpawnedProcess
{
    pid_t pid = -1;
    int input = -1;  // the driver's stdin, write end; non-blocking
    int output = -1; // the driver's stdout, read end; non-blocking
    int errors = -1; // the driver's stderr, read end; non-blocking
};

// Starts path (looked up in PATH when it has no '/') with no arguments and the
// environment of this process. The child gets the three pipes as 0, 1 and 2 and no
// other descriptor, its own process group (so signals to the group reach anything
// it starts), every signal at its default disposition (an ignored SIGPIPE would
// otherwise survive exec) and an empty signal mask. Every descriptor of ours is
// close-on-exec. Returns 0, or the errno of the failure (exec errors included: glibc
// reports them synchronously); nothing is left open on failure.
int spawnDriver(const std::string &path, SpawnedProcess &process);

} // namespace ostrax::drivers
