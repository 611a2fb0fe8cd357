// bench_driver_relay.cpp: how fast a driver's traffic reaches a TCP client, relayed
// (a) by indiserver and (b) by our framework hosting the driver as a subprocess
// behind its local server, measured side by side in one run on the same driver
// (relay_driver) and the same client. Bursts of 20,000 and 100,000 number updates
// (updates per second, and whether the rate holds as the burst grows) and a burst of
// 2 MiB BLOBs (MB/s). Prints the rates and our/indiserver ratios.
#include <ostrax/ostrax.h>

#include "Polling.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kSmallBurst = 20000;
constexpr long kLargeBurst = 100000;
constexpr long kBlobs = 50;
constexpr double kBlobBytes = 2.0 * 1024 * 1024;
constexpr auto kCaseTimeout = std::chrono::seconds(240);

std::string ownFolder()
{
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string executable(path, length > 0 ? size_t(length) : 0);
    return executable.substr(0, executable.rfind('/'));
}

int freePort()
{
    return testsupport::freeLoopbackPort();
}

// Counts a needle in a byte stream that arrives in chunks.
class Counter
{
public:
    explicit Counter(std::string needle) : m_needle(std::move(needle)) {}
    void feed(const char *data, size_t size)
    {
        m_tail.append(data, size);
        size_t at = 0;
        while ((at = m_tail.find(m_needle, at)) != std::string::npos) {
            ++m_count;
            at += m_needle.size();
        }
        if (m_tail.size() >= m_needle.size())
            m_tail.erase(0, m_tail.size() - (m_needle.size() - 1));
    }
    long count() const { return m_count; }
    void reset() { m_count = 0; }

private:
    std::string m_needle;
    std::string m_tail;
    long m_count = 0;
};

class Client
{
public:
    bool connectTo(int port)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(uint16_t(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                return true;
            ::close(m_fd);
            m_fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    ~Client()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool send(const std::string &text) { return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }

    // Reads until `done` holds or the deadline passes; feeds every byte to the counters.
    template <class Done> bool readUntil(Done done, Clock::time_point deadline, std::vector<Counter *> counters,
                                         std::string *keep = nullptr)
    {
        std::vector<char> buffer(1 << 20);
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd fd{m_fd, POLLIN, 0};
            if (::poll(&fd, 1, int(left)) <= 0)
                continue;
            ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                return false;
            for (Counter *counter : counters)
                counter->feed(buffer.data(), size_t(got));
            if (keep)
                keep->append(buffer.data(), size_t(got));
        }
        return true;
    }

private:
    int m_fd = -1;
};

struct Rates
{
    double smallUpdates = 0; // per second
    double largeUpdates = 0;
    double blobs = 0; // MB/s
};

// Subscribes, waits for the driver's definitions, then asks for each burst and times
// its arrival.
bool measure(int port, Rates &rates)
{
    Client client;
    if (!client.connectTo(port))
        return false;
    client.send("<getProperties version=\"1.7\"/>\n<enableBLOB device=\"Relay Bench\">Also</enableBLOB>\n");
    std::string definitions;
    Counter none("\x01");
    if (!client.readUntil([&] { return definitions.find("BURST") != std::string::npos; }, Clock::now() + std::chrono::seconds(20),
                          {&none}, &definitions)) {
        std::fprintf(stderr, "no definitions from the driver on port %d\n", port);
        return false;
    }
    auto burst = [&](long updates, long blobs, double &rate) {
        Counter numbers("<setNumberVector");
        Counter frames("</setBLOBVector>");
        std::string request = "<newNumberVector device=\"Relay Bench\" name=\"BURST\"><oneNumber name=\"UPDATES\">"
                              + std::to_string(updates) + "</oneNumber><oneNumber name=\"BLOBS\">"
                              + std::to_string(blobs) + "</oneNumber></newNumberVector>\n";
        Clock::time_point start = Clock::now();
        client.send(request);
        bool complete = client.readUntil([&] { return numbers.count() >= updates && frames.count() >= blobs; },
                                         start + kCaseTimeout, {&numbers, &frames});
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!complete) {
            std::fprintf(stderr, "burst incomplete after %.0f s: %ld of %ld updates, %ld of %ld BLOBs\n", seconds,
                         numbers.count(), updates, frames.count(), blobs);
            return false;
        }
        rate = blobs ? blobs * kBlobBytes / 1e6 / seconds : updates / seconds;
        return true;
    };
    return burst(kSmallBurst, 0, rates.smallUpdates) && burst(kLargeBurst, 0, rates.largeUpdates)
           && burst(0, kBlobs, rates.blobs);
}

bool measureIndiserver(const std::string &driver, Rates &rates)
{
    char folder[] = "/tmp/bench-relay.XXXXXX";
    if (!::mkdtemp(folder))
        return false;
    const int port = freePort();
    const std::string portText = std::to_string(port);
    const std::string socketPath = std::string(folder) + "/indiserver.sock";
    // -d 0 and -m 1000: deliver every BLOB however far the client falls behind, as we
    // do, rather than drop them (beyond 5 MB) or close the client (beyond 128 MB).
    const char *argv[] = {"indiserver", "-d", "0", "-m", "1000", "-p", portText.c_str(), "-u", socketPath.c_str(),
                          driver.c_str(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, "indiserver", nullptr, &attributes, const_cast<char **>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    if (error) {
        std::fprintf(stderr, "cannot start indiserver: %s\n", std::strerror(error));
        return false;
    }
    bool measured = measure(port, rates);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string cleanup = std::string("rm -rf ") + folder;
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", folder);
    return measured;
}

bool measureOurs(const std::string &driver, Rates &rates)
{
    ostrax_start();
    __atomic_store_n(&ostrax_server_tcp_port, -1, __ATOMIC_RELEASE);
    static std::atomic<bool> listening{false};
    std::thread server([] { ostrax_server_start([](int32_t) { listening = true; }); });
    while (!listening)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int port = __atomic_load_n(&ostrax_server_tcp_port, __ATOMIC_ACQUIRE);
    ostrax_subprocess_entry *entry = nullptr;
    bool measured = false;
    if (ostrax_start_subprocess(driver.c_str(), &entry) == OSTRAX_OK)
        measured = measure(port, rates);
    else
        std::fprintf(stderr, "cannot start %s\n", driver.c_str());
    if (entry)
        ostrax_kill_subprocess(entry);
    ostrax_server_shutdown();
    server.join();
    return measured;
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ostrax_set_log_level(OSTRAX_LOG_ERROR);
    const std::string driver = ownFolder() + "/relay_driver";
    if (::access(driver.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s is missing (build target relay_driver)\n", driver.c_str());
        return 1;
    }
    Rates indi, ours;
    if (!measureIndiserver(driver, indi) || !measureOurs(driver, ours))
        return 1;
    std::printf("driver traffic relayed to one TCP client     indiserver          ours   ours/indiserver\n");
    std::printf("  %6ld number updates, per second    %12.0f  %12.0f  %8.2f\n", kSmallBurst, indi.smallUpdates,
                ours.smallUpdates, ours.smallUpdates / indi.smallUpdates);
    std::printf("  %6ld number updates, per second    %12.0f  %12.0f  %8.2f\n", kLargeBurst, indi.largeUpdates,
                ours.largeUpdates, ours.largeUpdates / indi.largeUpdates);
    std::printf("  %6ld BLOBs of 2 MiB, MB/s           %12.1f  %12.1f  %8.2f\n", kBlobs, indi.blobs, ours.blobs,
                ours.blobs / indi.blobs);
    std::printf("rate on the %ld burst over the %ld burst (1.00: holds its rate): indiserver %.2f, ours %.2f\n",
                kLargeBurst, kSmallBurst, indi.largeUpdates / indi.smallUpdates, ours.largeUpdates / ours.smallUpdates);
    return 0;
}
