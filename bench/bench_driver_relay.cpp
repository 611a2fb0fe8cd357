// bench_driver_relay.cpp: how fast a driver's traffic reaches a TCP client, relayed
// by (a) indiserver, (b) our framework alone hosting the driver as a subprocess behind
// its local server, and (c) the same inside the application: the real bus model
// attached as the in-process client, its main thread busy as a window with pinned
// widgets keeps it (relay_app_host). Same driver (relay_driver), same client, one
// run; (b) and (c) are measured in alternating rounds (BENCH_ROUNDS, 2 by default).
// Bursts of 20,000 and 200,000 number updates (updates per second, and whether the
// rate holds as the burst grows) with each relaying process's peak resident set
// during the burst beside its resident set before it, and a burst of 2 MiB BLOBs
// (MB/s). indiserver is measured once, and a burst it has not relayed within 120 s
// counts what it relayed by then.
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
#include <fstream>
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
#include <algorithm>
#include <fcntl.h>

// The process environment, handed to posix_spawn and posix_spawnp so that indiserver and each host
// inherit this program's variables.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// The two burst sizes differ by a factor of ten, so that the final report's ratio of their rates
// shows whether a relay keeps its pace as the backlog grows.
constexpr long kSmallBurst = 20000;
constexpr long kLargeBurst = 200000;
constexpr long kBlobs = 50;
// The size of one BLOB in bytes (2 × 1024 × 1024 = 2,097,152), used to turn a count of received
// BLOB frames into megabytes.
constexpr double kBlobBytes = 2.0 * 1024 * 1024;
// The deadline for each burst relayed by a host; indiserver gets 120 s instead.
constexpr auto kCaseTimeout = std::chrono::seconds(240);

std::string ownFolder()
{
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string executable(path, length > 0 ? size_t(length) : 0);
    return executable.substr(0, executable.rfind('/'));
}

// Counts a needle in a byte stream that arrives in chunks.
class Counter
{
public:
    // Counts are kept across calls to feed, so a single Counter can follow a whole burst however
    // the bytes are split by recv.
    explicit Counter(std::string needle) : m_needle(std::move(needle)) {}
    void feed(const char *data, size_t size)
    {
        // Each new chunk is appended to the few bytes kept from the previous chunk, so a needle
        // that straddles two chunks is still found once.
        m_tail.append(data, size);
        size_t at = 0;
        while ((at = m_tail.find(m_needle, at)) != std::string::npos) {
            ++m_count;
            at += m_needle.size();
        }
        // Keeps only the last needle-length-minus-one bytes, which is too short to hold a whole
        // match. For "<setNumberVector" (16 bytes) that is 15 bytes, so a match already counted is
        // never counted again. A tail shorter than the needle is kept whole.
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
    // The relay may not be listening yet when this is called, so it tries up to 100 times, 100 ms
    // apart, which is about 10 s, and opens a fresh socket for each attempt.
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
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. The call counts
    // as a success only if the whole text went out in one send.
    bool send(const std::string &text) { return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }

    // Reads until `done` holds or the deadline passes; feeds every byte to the counters.
    template <class Done> bool readUntil(Done done, Clock::time_point deadline, std::vector<Counter *> counters,
                                         std::string *keep = nullptr)
    {
        // A 1 MiB receive buffer is reused for every recv in this call.
        std::vector<char> buffer(1 << 20);
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd fd{m_fd, POLLIN, 0};
            // A poll that times out or is interrupted loops back, and the deadline check above
            // then ends the wait.
            if (::poll(&fd, 1, int(left)) <= 0)
                continue;
            ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            // A closed connection (0) or a receive error ends the wait as a failure, just as the
            // deadline does.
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

struct Burst
{
    double rate = 0;     // updates per second (MB/s for BLOBs)
    double peakMb = 0;   // the relaying process's peak resident set during the burst
    bool complete = true;
};

struct Figures
{
    double idleMb = 0;   // resident set before the first burst
    Burst small, large, blobs;
    double afterMb = 0;  // resident set 3 s after the last burst
};

// /proc/<pid>/status field in MB.
double statusMegabytes(pid_t pid, const char *field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    }
    return 0;
}

// Starts the peak resident set (VmHWM) over from the resident set now.
void resetPeak(pid_t pid)
{
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
}

// Subscribes, waits for the driver's definitions, then asks for each burst and times
// its arrival, with the relaying process's memory around it.
bool measure(int port, pid_t relay, Clock::duration caseTimeout, Figures &figures)
{
    // One connection per relay carries every burst in turn, so anything from an earlier burst that
    // is still in flight would be counted towards the next one.
    Client client;
    if (!client.connectTo(port))
        return false;
    // Asks for all properties and turns on BLOB delivery for the bench device, so the BLOB burst
    // reaches this client.
    client.send("<getProperties version=\"1.7\"/>\n<enableBLOB device=\"Relay Bench\">Also</enableBLOB>\n");
    std::string definitions;
    // This counter only fills the counter list. The definitions are collected whole in the string
    // instead, so the wait can end when the BURST property appears.
    Counter none("\x01");
    if (!client.readUntil([&] { return definitions.find("BURST") != std::string::npos; }, Clock::now() + std::chrono::seconds(20),
                          {&none}, &definitions)) {
        std::fprintf(stderr, "no definitions from the driver on port %d\n", port);
        return false;
    }
    // The pause lets the relay settle after sending its definitions before the idle resident set
    // is read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    figures.idleMb = statusMegabytes(relay, "VmRSS");
    auto burst = [&](long updates, long blobs, Burst &result) {
        Counter numbers("<setNumberVector");
        Counter frames("</setBLOBVector>");
        std::string request = "<newNumberVector device=\"Relay Bench\" name=\"BURST\"><oneNumber name=\"UPDATES\">"
                              + std::to_string(updates) + "</oneNumber><oneNumber name=\"BLOBS\">"
                              + std::to_string(blobs) + "</oneNumber></newNumberVector>\n";
        // The peak resident set starts over from the current one, so the VmHWM read after the
        // burst reflects only this burst.
        resetPeak(relay);
        Clock::time_point start = Clock::now();
        client.send(request);
        bool complete = client.readUntil([&] { return numbers.count() >= updates && frames.count() >= blobs; },
                                         start + caseTimeout, {&numbers, &frames});
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        result.peakMb = statusMegabytes(relay, "VmHWM");
        result.complete = complete;
        // A burst that brought nothing at all leaves its rate at 0.
        if (!complete && numbers.count() + frames.count() == 0) {
            std::fprintf(stderr, "burst brought nothing in %.0f s\n", seconds);
            return false;
        }
        // Example: 200,000 updates in 4 s give 50,000 per second, and 50 BLOBs in 2 s give 50 ×
        // 2,097,152 / 1e6 / 2 ≈ 52.4 MB/s. An incomplete burst still records the rate of what it
        // managed to relay.
        result.rate = blobs ? frames.count() * kBlobBytes / 1e6 / seconds : numbers.count() / seconds;
        if (!complete) {
            // Whatever is still on its way must not count towards the next burst.
            std::fprintf(stderr, "burst incomplete after %.0f s: %ld of %ld updates, %ld of %ld BLOBs\n", seconds,
                         numbers.count(), updates, frames.count(), blobs);
            return false;
        }
        return true;
    };
    // The bursts run in order, and a failure skips the ones after it. An incomplete large burst
    // therefore leaves the BLOB figures at their defaults.
    bool ok = burst(kSmallBurst, 0, figures.small) && burst(kLargeBurst, 0, figures.large)
              && burst(0, kBlobs, figures.blobs);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    figures.afterMb = statusMegabytes(relay, "VmRSS");
    // An incomplete large burst still counts as a measurement, so indiserver's partial rate is
    // kept. A failure in the small burst returns false, because the large burst's complete flag is
    // then still at its default of true.
    return ok || !figures.large.complete;
}

bool measureIndiserver(const std::string &driver, Figures &figures)
{
    // The temporary folder holds indiserver's local socket, so runs on the same machine do not
    // share a socket path.
    char folder[] = "/tmp/bench-relay.XXXXXX";
    if (!::mkdtemp(folder))
        return false;
    const int port = testsupport::freePort();
    const std::string portText = std::to_string(port);
    const std::string socketPath = std::string(folder) + "/indiserver.sock";
    // -d 0 and -m 1000: deliver every BLOB however far the client falls behind, as we
    // do, rather than drop them (beyond 5 MB) or close the client (beyond 128 MB).
    const char *argv[] = {"indiserver", "-d", "0", "-m", "1000", "-p", portText.c_str(), "-u", socketPath.c_str(),
                          driver.c_str(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child gets its own process group with the child's pid as its id, so kill(-pid) also
    // reaches the driver that indiserver starts.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, "indiserver", nullptr, &attributes, const_cast<char **>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    if (error) {
        std::fprintf(stderr, "cannot start indiserver: %s\n", std::strerror(error));
        return false;
    }
    // Bursts relayed through indiserver get 120 s each instead of kCaseTimeout.
    bool measured = measure(port, pid, std::chrono::seconds(120), figures);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The folder is removed through the shell because it may still hold the socket file.
    std::string cleanup = std::string("rm -rf ") + folder;
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", folder);
    return measured;
}

// Runs a relaying host (this program with "host", or relay_app_host), which prints
// "PORT <n>" when it serves and ends when its standard input closes.
bool measureHost(const std::vector<std::string> &command, Figures &figures)
{
    // toHost becomes the host's standard input, and closing its write end is what tells the host
    // to finish. fromHost carries the PORT line back to this program.
    int toHost[2], fromHost[2];
    if (::pipe2(toHost, O_CLOEXEC) != 0 || ::pipe2(fromHost, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 in the child leaves descriptors 0 and 1 without close-on-exec, so only the host's
    // standard input and output survive exec. The other pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, toHost[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromHost[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // As with indiserver, the host and the driver it starts share one group, so the group kill
    // afterwards removes both.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(toHost[0]);
    ::close(fromHost[1]);
    if (error) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(error));
        ::close(toHost[1]);
        ::close(fromHost[0]);
        return false;
    }
    std::string line;
    char c;
    pollfd fd{fromHost[0], POLLIN, 0};
    // Reads one byte at a time, with up to 30 s of waiting per byte, so the read stops right after
    // the PORT line.
    while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 30000) > 0 && ::read(fromHost[0], &c, 1) == 1)
        line += c;
    int port = 0;
    // Output that does not start with "PORT n" counts as a failed measurement without connecting.
    bool measured = std::sscanf(line.c_str(), "PORT %d", &port) == 1 && measure(port, pid, kCaseTimeout, figures);
    ::close(toHost[1]); // the host ends, and stops its driver
    // The host gets up to 50 × 100 ms = 5 s to exit once its input closes, before the whole group
    // is killed.
    for (int i = 0; i < 50 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fromHost[0]);
    return measured;
}

// "host DRIVER": our framework alone relays the driver to TCP clients.
int runFrameworkHost(const std::string &driver)
{
    ostrax_start();
    // The port variable is set before the server starts. It is read back, with acquire ordering,
    // only after the server reports that it is listening.
    __atomic_store_n(&ostrax_server_tcp_port, -1, __ATOMIC_RELEASE);
    // The flag is static so the capture-free callback can set it.
    static std::atomic<bool> listening{false};
    // The server starts on its own detached thread, and this thread waits for the listening
    // callback before it starts the driver and announces the port.
    std::thread([] { ostrax_server_start([](int32_t) { listening = true; }); }).detach();
    while (!listening)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ostrax_subprocess_entry *entry = nullptr;
    if (ostrax_start_subprocess(driver.c_str(), &entry) != OSTRAX_OK) {
        std::fprintf(stderr, "cannot start %s\n", driver.c_str());
        return 1;
    }
    std::printf("PORT %d\n", __atomic_load_n(&ostrax_server_tcp_port, __ATOMIC_ACQUIRE));
    std::fflush(stdout);
    char byte;
    // The read loop blocks until the parent closes the pipe (EOF) or the read fails. Then the
    // driver is killed and the process exits at once.
    while (::read(0, &byte, 1) > 0) {
    }
    ostrax_kill_subprocess(entry);
    std::_Exit(0);
}

// Takes its copy of the values by value so it can sort them. With an even count it returns the
// upper middle value, so {1, 2, 3, 4} gives 3; an empty list gives 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The pointer to member picks which burst (small, large or blobs) is read from each round's
// Figures.
void printBurst(const char *what, const char *unit, const Burst &indi, const std::vector<Figures> &ours,
                const std::vector<Figures> &app, Burst Figures::*burst)
{
    std::vector<double> oursRates, appRates;
    for (const Figures &f : ours)
        oursRates.push_back((f.*burst).rate);
    for (const Figures &f : app)
        appRates.push_back((f.*burst).rate);
    const double o = median(oursRates), a = median(appRates);
    // A star after indiserver's rate marks a burst it did not finish. Ratios above 1 mean the
    // application relayed faster than the framework alone.
    std::printf("  %-34s %s %10.1f%s %10.1f %10.1f   app/framework %.2f (rounds:", what, unit, indi.rate,
                indi.complete ? " " : "*", o, a, a / o);
    // The per-round ratios pair the framework and application runs of the same round, over as many
    // rounds as both have.
    for (size_t i = 0; i < appRates.size() && i < oursRates.size(); ++i)
        std::printf(" %.2f", appRates[i] / oursRates[i]);
    std::printf(")\n");
}

} // namespace

int main(int argc, char *argv[])
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ostrax_set_log_level(OSTRAX_LOG_ERROR);
    const std::string folder = ownFolder();
    const std::string driver = folder + "/relay_driver";
    // This program also serves as the framework host. measureHost starts it again with "host
    // DRIVER", and that call never returns here because runFrameworkHost ends with _Exit.
    if (argc == 3 && std::string(argv[1]) == "host")
        return runFrameworkHost(argv[2]);
    const std::string appHost = folder + "/relay_app_host";
    for (const std::string &program : {driver, appHost}) {
        if (::access(program.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "%s is missing (build target bench_driver_relay)\n", program.c_str());
            return 1;
        }
    }
    const char *roundsText = std::getenv("BENCH_ROUNDS");
    // A missing, zero or unparsable BENCH_ROUNDS still gives at least one round.
    const int rounds = std::max(1, roundsText ? std::atoi(roundsText) : 2);
    Figures indi;
    std::vector<Figures> ours, app;
    const char *skip = std::getenv("BENCH_SKIP_INDISERVER"); // for runs that repeat only our sides
    // When indiserver is skipped, its small and large bursts are marked incomplete, so their zero
    // rates print with a star.
    if (skip && *skip == '1')
        indi.small.complete = indi.large.complete = false;
    else if (!measureIndiserver(driver, indi))
        std::fprintf(stderr, "indiserver's figures are partial\n");
    // Each round measures the framework host and then the application host, one after the other,
    // so slow drift in the machine affects both sides alike. Any failed host measurement ends the
    // program with status 1.
    for (int round = 0; round < rounds; ++round) {
        Figures o, a;
        if (!measureHost({folder + "/bench_driver_relay", "host", driver}, o)
            || !measureHost({appHost, driver}, a))
            return 1;
        ours.push_back(o);
        app.push_back(a);
        std::printf("round %d: framework %.0f/%.0f per s (peak %.1f/%.1f MB, idle %.1f, after %.1f), application "
                    "%.0f/%.0f per s (peak %.1f/%.1f MB, idle %.1f, after %.1f)\n",
                    round + 1, o.small.rate, o.large.rate, o.small.peakMb, o.large.peakMb, o.idleMb, o.afterMb,
                    a.small.rate, a.large.rate, a.small.peakMb, a.large.peakMb, a.idleMb, a.afterMb);
    }
    std::printf("driver traffic relayed to one TCP client        indiserver   framework  application\n");
    char label[64];
    std::snprintf(label, sizeof label, "%ld number updates, per second", kSmallBurst);
    printBurst(label, "", indi.small, ours, app, &Figures::small);
    std::snprintf(label, sizeof label, "%ld number updates, per second", kLargeBurst);
    printBurst(label, "", indi.large, ours, app, &Figures::large);
    std::snprintf(label, sizeof label, "%ld BLOBs of 2 MiB, MB/s", kBlobs);
    printBurst(label, "", indi.blobs, ours, app, &Figures::blobs);
    auto medianOf = [](const std::vector<Figures> &runs, auto pick) {
        std::vector<double> values;
        for (const Figures &f : runs)
            values.push_back(pick(f));
        return median(values);
    };
    const auto idle = [](const Figures &f) { return f.idleMb; };
    const auto smallPeak = [](const Figures &f) { return f.small.peakMb; };
    const auto largePeak = [](const Figures &f) { return f.large.peakMb; };
    const auto after = [](const Figures &f) { return f.afterMb; };
    std::printf("  resident set, MB: idle / peak in the %ld burst / peak in the %ld burst / 3 s after\n", kSmallBurst,
                kLargeBurst);
    std::printf("    indiserver  %7.1f %7.1f %7.1f %7.1f\n", indi.idleMb, indi.small.peakMb, indi.large.peakMb,
                indi.afterMb);
    std::printf("    framework   %7.1f %7.1f %7.1f %7.1f\n", medianOf(ours, idle), medianOf(ours, smallPeak),
                medianOf(ours, largePeak), medianOf(ours, after));
    std::printf("    application %7.1f %7.1f %7.1f %7.1f\n", medianOf(app, idle), medianOf(app, smallPeak),
                medianOf(app, largePeak), medianOf(app, after));
    const auto largeRate = [](const Figures &f) { return f.large.rate; };
    const auto smallRate = [](const Figures &f) { return f.small.rate; };
    std::printf("rate on the %ld burst over the %ld burst (1.00: holds its rate): indiserver %.2f%s, framework %.2f, "
                "application %.2f\n",
                kLargeBurst, kSmallBurst, indi.large.rate / indi.small.rate, indi.large.complete ? "" : "*",
                medianOf(ours, largeRate) / medianOf(ours, smallRate),
                medianOf(app, largeRate) / medianOf(app, smallRate));
    // The figure after "peak" is the application's median peak in the large burst minus its median
    // idle resident set. Each of the two is a median over the rounds on its own.
    std::printf("application / framework on the %ld burst: %.2f of the rate (median of %d rounds); peak %.1f MB over "
                "idle\n",
                kLargeBurst, medianOf(app, largeRate) / medianOf(ours, largeRate), rounds,
                medianOf(app, largePeak) - medianOf(app, idle));
    if (!indi.large.complete)
        std::printf("* indiserver had not relayed the whole burst after 120 s: its rate so far\n");
    return 0;
}
