// relay_driver.cpp: a minimal INDI driver for bench_driver_relay and
// bench_delivery_flood. It defines device "Relay Bench" with VALUE (one number),
// FRAME (one BLOB), FLOOD (X and SENT) and BURST (the request: UPDATES, BLOBS, RATE),
// and on a BURST request writes UPDATES number updates and then BLOBS BLOB updates of
// RELAY_BLOB_BYTES bytes each (2 MiB by default) to its stdout, as fast as the pipe
// takes them. With RATE set, the updates go to FLOOD instead, RATE per second, each
// with X counting from 1 and SENT the CLOCK_MONOTONIC time it was written, so a
// reader on this machine sees how far behind the driver it is. It understands just
// enough of what it reads: any getProperties, and the numbers of a BURST request in
// either quoting style. Like a driver of the 1.9 INDI library, it follows each BLOB
// with a pingRequest and sends the next only once the pingReply came: that is the
// flow control real cameras use.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

const char *const kDefinitions =
    "<defNumberVector device=\"Relay Bench\" name=\"VALUE\" label=\"Value\" group=\"Main\" state=\"Idle\" "
    "perm=\"ro\" timeout=\"0\"><defNumber name=\"X\" label=\"X\" format=\"%.0f\" min=\"0\" max=\"1e9\" "
    "step=\"1\">0</defNumber></defNumberVector>\n"
    "<defBLOBVector device=\"Relay Bench\" name=\"FRAME\" label=\"Frame\" group=\"Main\" state=\"Idle\" "
    "perm=\"ro\" timeout=\"0\"><defBLOB name=\"DATA\" label=\"Data\"/></defBLOBVector>\n"
    "<defNumberVector device=\"Relay Bench\" name=\"FLOOD\" label=\"Flood\" group=\"Main\" state=\"Idle\" "
    "perm=\"ro\" timeout=\"0\"><defNumber name=\"X\" label=\"X\" format=\"%.0f\" min=\"0\" max=\"1e9\" "
    "step=\"1\">0</defNumber><defNumber name=\"SENT\" label=\"Sent\" format=\"%.6f\" min=\"0\" max=\"1e12\" "
    "step=\"0\">0</defNumber></defNumberVector>\n"
    "<defNumberVector device=\"Relay Bench\" name=\"BURST\" label=\"Burst\" group=\"Main\" state=\"Idle\" "
    "perm=\"rw\" timeout=\"0\"><defNumber name=\"UPDATES\" label=\"Updates\" format=\"%.0f\" min=\"0\" "
    "max=\"1e9\" step=\"1\">0</defNumber><defNumber name=\"BLOBS\" label=\"BLOBs\" format=\"%.0f\" min=\"0\" "
    "max=\"1e6\" step=\"1\">0</defNumber><defNumber name=\"RATE\" label=\"Rate\" format=\"%.0f\" min=\"0\" "
    "max=\"1e9\" step=\"1\">0</defNumber></defNumberVector>\n";

bool writeAll(const std::string &text)
{
    const char *data = text.data();
    size_t left = text.size();
    while (left) {
        ssize_t written = ::write(1, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= size_t(written);
    }
    return true;
}

std::string base64(const std::string &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = unsigned(uint8_t(bytes[i])) << 16 | unsigned(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = unsigned(uint8_t(bytes[i])) << 16 | (i + 1 < bytes.size() ? unsigned(uint8_t(bytes[i + 1])) << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The number after the item named `name` in a newNumberVector, however quoted and
// padded; -1 when it is not there.
long numberOf(const std::string &element, const char *name)
{
    size_t at = element.find(name);
    if (at == std::string::npos)
        return -1;
    at = element.find('>', at);
    if (at == std::string::npos)
        return -1;
    return long(std::strtod(element.c_str() + at + 1, nullptr)); // "1e+05" is a number too
}

// Reads stdin until the reply to ping `uid` arrives; false at EOF.
bool awaitPingReply(std::string &input, const std::string &uid)
{
    const std::string reply = "uid=\"" + uid + "\"";
    const std::string replySingle = "uid='" + uid + "'";
    char buffer[65536];
    for (;;) {
        size_t at = input.find("<pingReply");
        if (at != std::string::npos) {
            size_t end = input.find('>', at);
            if (end != std::string::npos) {
                std::string element = input.substr(at, end - at);
                input.erase(at, end + 1 - at);
                if (element.find(reply) != std::string::npos || element.find(replySingle) != std::string::npos)
                    return true;
                continue;
            }
        }
        ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        input.append(buffer, size_t(got));
    }
}

long g_pings = 0;

double monotonicSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// FLOOD updates at rate per second, written in slices of a millisecond; when the pipe
// holds the driver up it sends what is due at once, as a real driver's buffer would.
void flood(long updates, long rate)
{
    const double start = monotonicSeconds();
    std::string text;
    char line[256];
    long sent = 0;
    while (sent < updates) {
        const long due = std::min(updates, long((monotonicSeconds() - start) * double(rate)) + 1);
        text.clear();
        for (; sent < due; ++sent) {
            std::snprintf(line, sizeof line,
                          "<setNumberVector device=\"Relay Bench\" name=\"FLOOD\" state=\"Ok\"><oneNumber "
                          "name=\"X\">%ld</oneNumber><oneNumber name=\"SENT\">%.6f</oneNumber></setNumberVector>\n",
                          sent + 1, monotonicSeconds());
            text += line;
        }
        if (!writeAll(text))
            return;
        if (sent < updates) {
            timespec slice{0, 1000000};
            ::nanosleep(&slice, nullptr);
        }
    }
}

void burst(long updates, long blobs, const std::string &blobElement, std::string &input)
{
    std::string text;
    text.reserve(1 << 20);
    for (long i = 1; i <= updates; ++i) {
        text += "<setNumberVector device=\"Relay Bench\" name=\"VALUE\" state=\"Ok\"><oneNumber name=\"X\">";
        text += std::to_string(i);
        text += "</oneNumber></setNumberVector>\n";
        if (text.size() > (1 << 20) - 200) {
            if (!writeAll(text))
                return;
            text.clear();
        }
    }
    if (!text.empty() && !writeAll(text))
        return;
    for (long i = 0; i < blobs; ++i) {
        const std::string uid = "SetBLOB/" + std::to_string(++g_pings);
        if (!writeAll(blobElement) || !writeAll("<pingRequest uid=\"" + uid + "\"/>\n"))
            return;
        if (!awaitPingReply(input, uid))
            return;
    }
}

} // namespace

int main()
{
    const char *configured = std::getenv("RELAY_BLOB_BYTES");
    size_t blobBytes = configured ? size_t(std::strtoul(configured, nullptr, 10)) : size_t(2) << 20;
    std::string payload(blobBytes, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 2654435761u) >> 13);
    // Wrapped at 72 columns, as drivers of the INDI library write BLOBs to their pipe.
    std::string encoded;
    {
        std::string line = base64(payload);
        for (size_t at = 0; at < line.size(); at += 72)
            encoded += line.substr(at, 72) + "\n";
    }
    std::string blobElement = "<setBLOBVector device=\"Relay Bench\" name=\"FRAME\" state=\"Ok\"><oneBLOB name=\"DATA\" "
                              "size=\"" + std::to_string(blobBytes) + "\" format=\".bin\" enclen=\""
                              + std::to_string(base64(payload).size()) + "\">\n" + encoded + "</oneBLOB></setBLOBVector>\n";

    std::string input;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 0;
        input.append(buffer, size_t(got));
        for (;;) {
            size_t get = input.find("<getProperties");
            size_t request = input.find("<newNumberVector");
            if (get != std::string::npos && (request == std::string::npos || get < request)) {
                size_t end = input.find('>', get);
                if (end == std::string::npos)
                    break;
                input.erase(0, end + 1);
                writeAll(kDefinitions);
                continue;
            }
            if (request == std::string::npos) {
                // Keep only what may be the start of an element still coming.
                size_t open = input.rfind('<');
                input.erase(0, open == std::string::npos ? input.size() : open);
                break;
            }
            size_t end = input.find("</newNumberVector>", request);
            if (end == std::string::npos)
                break;
            std::string element = input.substr(request, end - request);
            input.erase(0, end + 18);
            const long rate = numberOf(element, "RATE");
            if (rate > 0)
                flood(numberOf(element, "UPDATES"), rate);
            else
                burst(numberOf(element, "UPDATES"), numberOf(element, "BLOBS"), blobElement, input);
        }
    }
}
