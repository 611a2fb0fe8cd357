// bench_server_throughput.cpp: how fast the local server delivers a device's updates
// to one TCP client on loopback, beside an anchor measured in the same run: the same
// wire bytes pushed through a plain loopback TCP connection by one thread and read by
// another (the ceiling of any server on this machine). Two loads: BLOB frames of the
// CCD simulator's size (2,629,440 bytes, at most 8 in flight so none is dropped), and
// number updates (one property of two items, 100,000 times). When indiserver is
// installed, also the same frames relayed by an indiserver chained to our server, to
// show what one hop of the common INDI server costs on top of our whole path (its
// reading of a remote upstream is slow: chained to another indiserver it is as slow).
#include "ServerTestSupport.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

extern char **environ;

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFrameBytes = 2629440;
constexpr int kFrames = 60;
constexpr int kRelayedFrames = 6; // indiserver parses BLOB text slowly
constexpr int kInFlight = 8;
constexpr int kNumbers = 100000;

// Counts bytes and occurrences of an end tag on a connected socket, on its own thread.
class Counter
{
public:
    Counter(int fd, std::string endTag) : m_fd(fd), m_tag(std::move(endTag))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~Counter()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
    }
    uint64_t bytes() const { return m_bytes; }
    int ends() const { return m_ends; }

private:
    void run()
    {
        std::string carry;
        std::vector<char> buffer(1 << 16);
        while (!m_stop) {
            ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                return;
            std::string text = carry + std::string(buffer.data(), size_t(got));
            int found = 0;
            for (size_t at = text.find(m_tag); at != std::string::npos; at = text.find(m_tag, at + 1))
                ++found;
            carry = text.substr(text.size() > m_tag.size() ? text.size() - m_tag.size() + 1 : 0);
            m_ends += found;
            m_bytes += uint64_t(got);
        }
    }

    int m_fd;
    std::string m_tag;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<int> m_ends{0};
    std::thread m_thread;
};

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The anchor: `total` bytes of `unit` repeated, written in 64 KiB sends over loopback.
double rawLoopback(const std::string &unit, uint64_t total)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    RawClient client;
    client.connectTo(ntohs(address.sin_port));
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string block;
    while (block.size() < (1u << 16))
        block += unit;
    Counter counter(client.fd(), "\x01never");
    auto start = Clock::now();
    uint64_t sent = 0;
    while (sent < total) {
        size_t n = size_t(std::min<uint64_t>(block.size(), total - sent));
        ssize_t done = ::send(server, block.data(), n, MSG_NOSIGNAL);
        if (done <= 0)
            break;
        sent += uint64_t(done);
    }
    waitUntil([&] { return counter.bytes() >= total; }, 60000ms);
    double elapsed = seconds(start);
    ::close(server);
    ::close(listener);
    return double(total) / elapsed;
}

struct Delivery
{
    double bytesPerSecond = 0;
    double itemsPerSecond = 0;
    bool complete = false;
};

Delivery blobsTo(int port, EachKindDevice &device, const std::string &frame, int frames)
{
    RawClient client;
    Delivery result;
    if (!client.connectTo(port))
        return result;
    client.send("<getProperties version=\"1.7\"/><enableBLOB device=\"Test\">Also</enableBLOB>"
                "<pingRequest uid=\"go\"/>");
    if (!client.waitFor("</defBLOBVector>", 10000ms))
        return result;
    client.drain(300ms);
    Counter counter(client.fd(), "</setBLOBVector>");
    auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        waitUntil([&] { return counter.ends() >= i - kInFlight; }, 30000ms);
        device.sendBlob(frame);
    }
    result.complete = waitUntil([&] { return counter.ends() >= frames; }, 60000ms);
    double elapsed = seconds(start);
    result.bytesPerSecond = double(counter.bytes()) / elapsed;
    result.itemsPerSecond = counter.ends() / elapsed;
    return result;
}

Delivery numbersTo(int port, EachKindDevice &device)
{
    RawClient client;
    Delivery result;
    if (!client.connectTo(port))
        return result;
    client.send("<getProperties version=\"1.7\" device=\"Test\" name=\"NUM\"/>");
    if (!client.waitFor("</defNumberVector>", 10000ms))
        return result;
    Counter counter(client.fd(), "</setNumberVector>");
    auto start = Clock::now();
    for (int i = 0; i < kNumbers; ++i)
        device.setNumber(i % 90);
    result.complete = waitUntil([&] { return counter.ends() >= kNumbers; }, 60000ms);
    double elapsed = seconds(start);
    result.bytesPerSecond = double(counter.bytes()) / elapsed;
    result.itemsPerSecond = counter.ends() / elapsed;
    return result;
}

// indiserver relaying device "Test" from our server, in its own process group.
pid_t startIndiserver(int port, int upstream, const std::string &socketPath)
{
    std::string portText = std::to_string(port);
    std::string driver = "Test@127.0.0.1:" + std::to_string(upstream);
    char *argv[] = {const_cast<char *>("indiserver"), const_cast<char *>("-p"), portText.data(),
                    const_cast<char *>("-u"), const_cast<char *>(socketPath.c_str()), driver.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "indiserver", &files, &attributes, argv, environ) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

} // namespace

int main()
{
    ::setenv("OSTRAX_SERVER_ADDRESS", "127.0.0.1", 0);
    ostrax_start();
    EachKindDevice device;
    device.attach();
    ServerRunner server;
    if (!server.start(-1)) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    std::string frame(kFrameBytes, '\0');
    uint32_t x = 12345;
    for (char &byte : frame) {
        x = x * 1103515245 + 12345;
        byte = char(x >> 24);
    }

    Delivery blobs = blobsTo(server.port(), device, frame, kFrames);
    double blobAnchor = rawLoopback(std::string(1000, 'Q'), uint64_t(kFrames) * ((kFrameBytes + 2) / 3 * 4 + 300));
    Delivery numbers = numbersTo(server.port(), device);
    std::string numberElement =
        "<setNumberVector device=\"Test\" name=\"NUM\" state=\"Idle\" timeout=\"0\" timestamp=\"2026-01-01T00:00:00\">"
        "<oneNumber name=\"X\" min=\"-90\" max=\"90\" step=\"0\">12</oneNumber><oneNumber name=\"Y\" min=\"0\" "
        "max=\"1\" step=\"0.001\">0.125</oneNumber></setNumberVector>\n";
    double numberAnchor = rawLoopback(numberElement, uint64_t(kNumbers) * numberElement.size());

    std::printf("BLOB frames (%zu bytes, %d):  %8.1f MB/s  %7.1f frames/s  raw loopback %8.1f MB/s  ratio %.2f%s\n",
                kFrameBytes, kFrames, blobs.bytesPerSecond / 1e6, blobs.itemsPerSecond, blobAnchor / 1e6,
                blobs.bytesPerSecond / blobAnchor, blobs.complete ? "" : "  (INCOMPLETE)");
    std::printf("number updates (%d):          %8.1f MB/s  %7.0f updates/s raw loopback %8.1f MB/s  ratio %.2f%s\n",
                kNumbers, numbers.bytesPerSecond / 1e6, numbers.itemsPerSecond, numberAnchor / 1e6,
                numbers.bytesPerSecond / numberAnchor, numbers.complete ? "" : "  (INCOMPLETE)");

    // One indiserver hop on top, if the program is there.
    char folder[] = "/tmp/bench-indiserver.XXXXXX";
    if (::mkdtemp(folder)) {
        int port = freePort();
        pid_t indiserver = startIndiserver(port, server.port(), std::string(folder) + "/indiserver.sock");
        RawClient probe;
        if (indiserver > 0 && waitUntil([&] { return probe.connectTo(port); }, 10000ms)) {
            probe.disconnect();
            std::this_thread::sleep_for(500ms); // its upstream connection and enumeration
            Delivery relayed = blobsTo(port, device, frame, kRelayedFrames);
            std::printf("BLOB frames through indiserver (%d): %8.1f MB/s  %7.1f frames/s  ratio to direct %.3f%s\n",
                        kRelayedFrames, relayed.bytesPerSecond / 1e6, relayed.itemsPerSecond,
                        relayed.bytesPerSecond / blobs.bytesPerSecond, relayed.complete ? "" : "  (INCOMPLETE)");
        } else {
            std::printf("indiserver not available: relay not measured\n");
        }
        if (indiserver > 0) {
            ::kill(-indiserver, SIGKILL);
            ::waitpid(indiserver, nullptr, 0);
        }
        std::string socketPath = std::string(folder) + "/indiserver.sock";
        ::unlink(socketPath.c_str());
        ::rmdir(folder);
    }
    server.stop();
    return blobs.complete && numbers.complete ? 0 : 1;
}
