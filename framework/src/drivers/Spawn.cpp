// posix_spawn with three pipes, a process group and default signals.
#include "Spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

namespace ostrax::drivers {

namespace {

// Larger than the default 64 KiB so a driver writing a frame blocks less often;
// unprivileged processes may go up to /proc/sys/fs/pipe-max-size (1 MiB by default).
constexpr int kOutputPipeBytes = 1 << 20;

void closeQuietly(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A close-on-exec pipe whose ends are both above 2, so that dup2 onto 0, 1 and 2 in
// the child never meets one of its own sources (when this process runs with a
// standard stream closed, pipe2 hands out 0, 1 or 2).
int makePipe(int ends[2])
{
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return errno;
    for (int i = 0; i < 2; ++i) {
        if (ends[i] > 2)
            continue;
        int moved = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
        int error = errno;
        ::close(ends[i]);
        ends[i] = moved;
        if (moved < 0) {
            closeQuietly(ends[1 - i]);
            return error;
        }
    }
    return 0;
}

bool setNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

class SpawnSettings
{
public:
    SpawnSettings()
    {
        posix_spawnattr_init(&m_attributes);
        posix_spawn_file_actions_init(&m_actions);
    }
    ~SpawnSettings()
    {
        posix_spawn_file_actions_destroy(&m_actions);
        posix_spawnattr_destroy(&m_attributes);
    }
    SpawnSettings(const SpawnSettings &) = delete;
    SpawnSettings &operator=(const SpawnSettings &) = delete;

    int prepare(int input, int output, int errors)
    {
        sigset_t defaults;
        sigfillset(&defaults);
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        sigset_t mask;
        sigemptyset(&mask);
        int error = posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF
                                                                | POSIX_SPAWN_SETSIGMASK);
        if (!error)
            error = posix_spawnattr_setpgroup(&m_attributes, 0);
        if (!error)
            error = posix_spawnattr_setsigdefault(&m_attributes, &defaults);
        if (!error)
            error = posix_spawnattr_setsigmask(&m_attributes, &mask);
        if (!error)
            error = posix_spawn_file_actions_adddup2(&m_actions, input, 0);
        if (!error)
            error = posix_spawn_file_actions_adddup2(&m_actions, output, 1);
        if (!error)
            error = posix_spawn_file_actions_adddup2(&m_actions, errors, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Our descriptors are close-on-exec already; this also keeps out any that the
        // application opened without the flag (a listening socket would stay bound).
        if (!error)
            error = posix_spawn_file_actions_addclosefrom_np(&m_actions, 3);
#endif
        return error;
    }

    const posix_spawnattr_t *attributes() const { return &m_attributes; }
    const posix_spawn_file_actions_t *actions() const { return &m_actions; }

private:
    posix_spawnattr_t m_attributes;
    posix_spawn_file_actions_t m_actions;
};

} // namespace

int spawnDriver(const std::string &path, SpawnedProcess &process)
{
    int input[2] = {-1, -1}, output[2] = {-1, -1}, errors[2] = {-1, -1};
    auto closeAll = [&] {
        for (int *ends : {input, output, errors}) {
            closeQuietly(ends[0]);
            closeQuietly(ends[1]);
        }
    };
    int error = makePipe(input);
    if (!error)
        error = makePipe(output);
    if (!error)
        error = makePipe(errors);
    if (error) {
        closeAll();
        return error;
    }
    SpawnSettings settings;
    error = settings.prepare(input[0], output[1], errors[1]);
    if (error) {
        closeAll();
        return error;
    }
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    pid_t pid = -1;
    error = posix_spawnp(&pid, path.c_str(), settings.actions(), settings.attributes(), argv, environ);
    closeQuietly(input[0]);
    closeQuietly(output[1]);
    closeQuietly(errors[1]);
    if (error) {
        closeAll();
        return error;
    }
    ::fcntl(output[0], F_SETPIPE_SZ, kOutputPipeBytes); // best effort
    setNonBlocking(input[1]);
    setNonBlocking(output[0]);
    setNonBlocking(errors[0]);
    process.pid = pid;
    process.input = input[1];
    process.output = output[0];
    process.errors = errors[0];
    return 0;
}

} // namespace ostrax::drivers
