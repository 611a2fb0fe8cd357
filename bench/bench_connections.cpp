// bench_connections.cpp: how many TCP connections a server serves at once, and what
// they cost it, for indiserver and for our framework's local server side by side in
// one run, each a process of its own serving the same simulator driver.
// For N = 200, 1,000 and 2,000 connections, two cases, each on a freshly started
// server:
// - idle: N - 1 connections that never send a byte, then one that asks
//   getProperties; served = the idle ones the server still holds plus the last one
//   when its definitions came within 10 s;
// - speaking: all N ask getProperties; served = those whose definitions came within
//   30 s.
// Reported per case: connections served, the server's resident set (MB) and threads
// with all of them open, and the seconds from the first connection to the last answer.
// A case is cut off after kCaseSeconds of connecting (indiserver accepts slowly: its
// small listen backlog makes connections wait for SYN retries); it then counts what
// was served by then, marked "*". BENCH_CONNECTIONS="200,1000" picks other counts.
// "host DRIVER" is our side: the framework alone, its local server and the driver as
// a subprocess.
#include <ostrax/ostrax.h>

#include "Polling.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kDriver = "indi_simulator_telescope";
constexpr const char *kDriverPath = "/usr/bin/indi_simulator_telescope";
constexpr const char *kGetAll = "<getProperties version=\"1.7\"/>\n";
constexpr int kDefaultCounts[] = {200, 1000, 2000};
constexpr auto kCaseTime = std::chrono::seconds(90);

struct Figures
{
    int served = 0;
    double rssMb = 0;
    int threads = 0;
    double seconds = 0;
    bool ran = false;
    bool cut = false; // connecting took longer than kCaseTime
};

double statusValue(pid_t pid, const char *field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtod(line.c_str() + key.size(), nullptr);
    }
    return 0;
}

int connectTo(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// A server that answers getProperties with the driver's definitions.
bool waitServing(int port)
{
    return testsupport::waitUntil(
        [&] {
            int fd = connectTo(port);
            if (fd < 0)
                return false;
            ::send(fd, kGetAll, std::strlen(kGetAll), MSG_NOSIGNAL);
            std::string got;
            char buffer[4096];
            Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
            while (got.find("<def") == std::string::npos && Clock::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) > 0) {
                    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0)
                        break;
                    got.append(buffer, size_t(n));
                }
            }
            ::close(fd);
            return got.find("<def") != std::string::npos;
        },
        std::chrono::milliseconds(30000), std::chrono::milliseconds(200));
}

// Reads every socket until each has shown "<def" (or closed), or the deadline.
// seen[i]: definitions arrived; open[i]: not closed by the server.
void readAnswers(const std::vector<int> &fds, std::vector<char> &seen, std::vector<char> &open,
                 Clock::time_point deadline, bool untilAllSeen)
{
    std::vector<std::string> tails(fds.size());
    std::vector<char> buffer(1 << 16);
    std::vector<pollfd> polls;
    while (Clock::now() < deadline) {
        polls.clear();
        size_t waiting = 0;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (open[i])
                polls.push_back({fds[i], POLLIN, 0});
            waiting += open[i] && !seen[i];
        }
        if (untilAllSeen && waiting == 0)
            return;
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (::poll(polls.data(), nfds_t(polls.size()), std::max(1, std::min(left, 200))) <= 0) {
            if (!untilAllSeen)
                return;
            continue;
        }
        size_t at = 0;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!open[i])
                continue;
            const pollfd &p = polls[at++];
            if (!p.revents)
                continue;
            ssize_t n = ::recv(fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                open[i] = false;
                continue;
            }
            if (n > 0 && !seen[i]) {
                tails[i].append(buffer.data(), size_t(n));
                if (tails[i].find("<def") != std::string::npos) {
                    seen[i] = true;
                    tails[i].clear();
                    tails[i].shrink_to_fit();
                } else if (tails[i].size() > 8) {
                    tails[i].erase(0, tails[i].size() - 8);
                }
            }
        }
    }
}

Figures runCase(int port, pid_t server, int count, bool speaking)
{
    Figures figures;
    std::vector<int> fds;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (Clock::now() - start > kCaseTime) {
            figures.cut = true;
            // The last one asks, as in a case that completes.
            if (!speaking && !fds.empty())
                ::send(fds.back(), kGetAll, std::strlen(kGetAll), MSG_NOSIGNAL);
            break;
        }
        int fd = connectTo(port);
        if (fd < 0) {
            std::fprintf(stderr, "connection %d failed: %s\n", i + 1, std::strerror(errno));
            break;
        }
        fds.push_back(fd);
        if (speaking || i == count - 1)
            ::send(fd, kGetAll, std::strlen(kGetAll), MSG_NOSIGNAL);
    }
    std::vector<char> seen(fds.size(), 0), open(fds.size(), 1);
    if (speaking) {
        readAnswers(fds, seen, open, Clock::now() + std::chrono::seconds(30), true);
        for (size_t i = 0; i < fds.size(); ++i)
            figures.served += seen[i];
    } else if (!fds.empty()) {
        std::vector<int> last{fds.back()};
        std::vector<char> lastSeen{0}, lastOpen{1};
        readAnswers(last, lastSeen, lastOpen, Clock::now() + std::chrono::seconds(10), true);
        // Who closed the idle ones shows at once: their sockets read as ended.
        std::vector<int> idle(fds.begin(), fds.end() - 1);
        std::vector<char> idleSeen(idle.size(), 0), idleOpen(idle.size(), 1);
        readAnswers(idle, idleSeen, idleOpen, Clock::now() + std::chrono::milliseconds(300), false);
        for (char stillOpen : idleOpen)
            figures.served += stillOpen;
        figures.served += lastSeen[0];
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.rssMb = statusValue(server, "VmRSS") / 1024.0;
    figures.threads = int(statusValue(server, "Threads"));
    figures.ran = true;
    for (int fd : fds)
        ::close(fd);
    return figures;
}

pid_t spawn(const std::vector<std::string> &command)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(error));
        return -1;
    }
    return pid;
}

void stop(pid_t pid)
{
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 30 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// One case on a freshly started server: indiserver, or this program as our host.
Figures measure(bool ours, const std::string &self, int count, bool speaking)
{
    const int port = testsupport::freePort();
    // indiserver's own local socket, away from any other indiserver's.
    char folder[] = "/tmp/bench-connections.XXXXXX";
    if (!::mkdtemp(folder))
        return {};
    const std::string socketPath = std::string(folder) + "/indiserver.sock";
    pid_t pid = ours ? spawn({self, "host", std::to_string(port)})
                     : spawn({"indiserver", "-p", std::to_string(port), "-u", socketPath, kDriver});
    if (pid < 0) {
        ::rmdir(folder);
        return {};
    }
    Figures figures;
    if (waitServing(port))
        figures = runCase(port, pid, count, speaking);
    else
        std::fprintf(stderr, "%s did not serve on port %d\n", ours ? "our host" : "indiserver", port);
    stop(pid);
    ::unlink(socketPath.c_str());
    ::rmdir(folder);
    return figures;
}

// "host PORT": the framework's local server on PORT with the simulator as a subprocess
// driver, until killed.
int runHost(int port)
{
    ostrax_set_log_level(OSTRAX_LOG_ERROR);
    ostrax_start();
    __atomic_store_n(&ostrax_server_tcp_port, port, __ATOMIC_RELEASE);
    std::thread([] { ostrax_server_start(nullptr); }).detach();
    ostrax_subprocess_entry *entry = nullptr;
    if (ostrax_start_subprocess(kDriverPath, &entry) != OSTRAX_OK) {
        std::fprintf(stderr, "cannot start %s\n", kDriver);
        return 1;
    }
    std::signal(SIGTERM, [](int) { std::_Exit(0); });
    while (true)
        ::pause();
}

void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string served(const Figures &f, int count)
{
    if (!f.ran)
        return "failed";
    return std::to_string(f.served) + "/" + std::to_string(count) + (f.cut ? "*" : "");
}

} // namespace

int main(int argc, char *argv[])
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 3 && std::string(argv[1]) == "host")
        return runHost(std::atoi(argv[2]));
    ::setenv("OSTRAX_SERVER_ADDRESS", "127.0.0.1", 1);
    // This side holds every client socket; both servers inherit the same limit.
    raiseDescriptorLimit();
    char self[4096];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 1;
    self[length] = 0;

    std::printf("connections served at once (%s behind each server); resident set MB, threads, seconds\n", kDriver);
    std::printf("%-9s %6s   %-11s %8s %7s %6s   %-11s %8s %7s %6s\n", "case", "N", "indiserver", "RSS", "threads",
                "s", "framework", "RSS", "threads", "s");
    std::vector<int> counts(std::begin(kDefaultCounts), std::end(kDefaultCounts));
    if (const char *chosen = std::getenv("BENCH_CONNECTIONS"); chosen && *chosen) {
        counts.clear();
        for (const char *at = chosen; *at;) {
            char *end = nullptr;
            long value = std::strtol(at, &end, 10);
            if (end == at)
                break;
            if (value > 0)
                counts.push_back(int(value));
            at = *end == ',' ? end + 1 : end;
        }
    }
    bool allServed = true;
    bool anyCut = false;
    for (bool speaking : {false, true}) {
        for (int count : counts) {
            Figures anchor = measure(false, self, count, speaking);
            Figures ours = measure(true, self, count, speaking);
            std::printf("%-9s %6d   %-11s %8.1f %7d %6.2f   %-11s %8.1f %7d %6.2f\n", speaking ? "speaking" : "idle",
                        count, served(anchor, count).c_str(), anchor.rssMb, anchor.threads, anchor.seconds,
                        served(ours, count).c_str(), ours.rssMb, ours.threads, ours.seconds);
            allServed = allServed && ours.ran && ours.served == count;
            anyCut = anyCut || anchor.cut || ours.cut;
        }
    }
    if (anyCut)
        std::printf("* still connecting after %lld s: what was served by then\n",
                    static_cast<long long>(kCaseTime.count()));
    std::printf("framework served every connection of every case: %s\n", allServed ? "yes" : "no");
    return 0;
}
