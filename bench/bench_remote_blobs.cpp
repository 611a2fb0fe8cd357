// bench_remote_blobs.cpp: how fast frames from a remote server reach an in-process
// client through a mirror (socket, parser, copy into a bus buffer, routing, the
// client's view record), beside the anchor measured on the same stream over the same
// loopback in the same run: a plain reader that only parses it. The stream is the CCD
// simulator's shape: setBLOBVector with a 2,629,440-byte FITS frame, base64 on one
// line with "len". Reported as the ratio of the two times; 1.0 would mean the mirror
// costs nothing beyond reading the stream.
#include "StreamParser.h"
#include "Writer.h"

#include <ostrax/ostrax.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace ostrax::xml;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 40;
constexpr int kRounds = 3;

std::string frameStream()
{
    std::vector<unsigned char> frame(2629440, ' ');
    std::memcpy(frame.data(), "SIMPLE  =                    T", 30);
    uint32_t x = 12345;
    for (size_t i = 5760; i < frame.size(); ++i) {
        x = x * 1103515245 + 12345;
        frame[i] = static_cast<unsigned char>(x >> 24);
    }
    Element set;
    set.kind = ElementKind::SetVector;
    set.type = OSTRAX_TYPE_BLOB;
    set.device = "Camera";
    set.name = "CCD1";
    set.state = OSTRAX_STATE_OK;
    Item item;
    item.name = "CCD1";
    item.format = ".fits";
    item.blob = BlobBytes(BlobBytes(), frame.data());
    item.blobLength = frame.size();
    set.items.push_back(item);
    return elementText(set);
}

const char *const kDefinition = "<defBLOBVector device=\"Camera\" name=\"CCD1\" state=\"Idle\" perm=\"ro\">"
                                "<defBLOB name=\"CCD1\"/></defBLOBVector>\n";

int listenOnLoopback(int &port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where);
    ::listen(fd, 4);
    socklen_t length = sizeof where;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&where), &length);
    port = ntohs(where.sin_port);
    return fd;
}

void sendAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// Plays the server: the definition, then (once `ready` says the receiver can take
// values) the frames. Returns when they are all written; start is when writing began.
void serve(int listener, const std::string &frame, const std::function<bool(int)> &ready, Clock::time_point &start)
{
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    sendAll(connection, kDefinition);
    ready(connection);
    start = Clock::now();
    for (int i = 0; i < kFrames; ++i)
        sendAll(connection, frame);
    // Open until the receiver closes, so a mirror sees no loss.
    char sink[4096];
    while (::recv(connection, sink, sizeof sink, 0) > 0) {
    }
    ::close(connection);
}

// Reads until the peer's text contains `marker`.
bool readUntil(int fd, const char *marker)
{
    std::string seen;
    char buffer[4096];
    while (seen.find(marker) == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        seen.append(buffer, size_t(n));
    }
    return true;
}

double anchorSeconds(const std::string &frame)
{
    int port = 0;
    int listener = listenOnLoopback(port);
    Clock::time_point start;
    std::thread server([&] { serve(listener, frame, [](int) { return true; }, start); });
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(uint16_t(port));
    ::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where);
    StreamParser parser;
    std::vector<char> buffer(64 * 1024);
    int frames = 0;
    while (frames < kFrames) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        std::string_view input(buffer.data(), size_t(n));
        for (;;) {
            Element element;
            if (parser.parse(input, element) != ParseStep::Element)
                break;
            frames += element.kind == ElementKind::SetVector;
        }
    }
    const Clock::time_point end = Clock::now();
    ::close(fd);
    server.join();
    ::close(listener);
    return std::chrono::duration<double>(end - start).count();
}

std::atomic<int> g_frames{0};
std::atomic<ostrax_property *> g_record{nullptr};

double mirrorSeconds(const std::string &frame, ostrax_client *client)
{
    int port = 0;
    int listener = listenOnLoopback(port);
    g_frames = 0;
    g_record = nullptr;
    Clock::time_point start;
    std::thread server([&] {
        serve(listener, frame, [&](int connection) {
            // The mirror asks for values once the client enabled them.
            while (!g_record.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ostrax_enable_blob(client, g_record.load(), OSTRAX_BLOB_ALSO);
            return readUntil(connection, "enableBLOB");
        }, start);
    });
    ostrax_server_entry *entry = nullptr;
    if (ostrax_connect_server("bench", "127.0.0.1", port, &entry) != OSTRAX_OK) {
        std::fprintf(stderr, "connect failed\n");
        std::exit(1);
    }
    while (g_frames.load() < kFrames)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const Clock::time_point end = Clock::now();
    ostrax_disconnect_server(entry);
    server.join();
    ::close(listener);
    return std::chrono::duration<double>(end - start).count();
}

} // namespace

int main()
{
    ostrax_start();
    static ostrax_client client{};
    std::strcpy(client.name, "bench");
    client.version = OSTRAX_VERSION;
    client.attach = [](ostrax_client *) { return OSTRAX_OK; };
    client.detach = [](ostrax_client *) { return OSTRAX_OK; };
    client.define_property = [](ostrax_client *, ostrax_device *, ostrax_property *p, const char *) {
        if (std::strcmp(p->name, "CCD1") == 0)
            g_record = p;
        return OSTRAX_OK;
    };
    client.update_property = [](ostrax_client *, ostrax_device *, ostrax_property *p, const char *) {
        if (p->type == OSTRAX_TYPE_BLOB && p->items[0].blob.value)
            ++g_frames;
        return OSTRAX_OK;
    };
    client.delete_property = [](ostrax_client *, ostrax_device *, ostrax_property *, const char *) {
        return OSTRAX_OK;
    };
    client.send_message = [](ostrax_client *, ostrax_device *, const char *) { return OSTRAX_OK; };
    ostrax_attach_client(&client);

    const std::string frame = frameStream();
    const double megabytes = double(kFrames) * 2629440.0 / 1e6;
    double anchor = 1e9;
    double mirror = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        anchor = std::min(anchor, anchorSeconds(frame));
        mirror = std::min(mirror, mirrorSeconds(frame, &client));
    }
    std::printf("frames of 2.6 MB, %d per run, best of %d\n", kFrames, kRounds);
    std::printf("  anchor, parse only : %7.1f MB/s decoded\n", megabytes / anchor);
    std::printf("  mirror to a client : %7.1f MB/s decoded\n", megabytes / mirror);
    std::printf("  ratio mirror/anchor: %7.2f (time)\n", mirror / anchor);
    return 0;
}
