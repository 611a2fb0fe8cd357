// bench_xml_throughput.cpp: how fast the INDI XML stream parser reads a BLOB-heavy
// stream, beside two anchors measured on the same bytes in the same run: a plain
// memcpy of the chunks, and expat alone (no-op handlers). Input: a setBLOBVector of
// the CCD simulator's shape (a 1280 x 1024 16-bit FITS frame, 2,629,440 bytes, base64
// on one line, "len"), and the same frame as a driver pipe writes it (72-column lines,
// "enclen", single quotes). Fed in 4 KiB chunks, as a socket reader would. Also the
// writer: the same element written in 64 KiB pieces.
#include "StreamParser.h"
#include "Writer.h"

#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace ostrax::xml;

namespace {

constexpr size_t kChunk = 4096;
constexpr int kRounds = 15;

// A FITS-like frame: 2880-byte header cards, then big-endian 16-bit noise around
// BZERO, like the simulator's star-less frames.
std::vector<unsigned char> makeFrame()
{
    const size_t size = 2629440;
    std::vector<unsigned char> frame(size, ' ');
    const char header[] = "SIMPLE  =                    T / file does conform to FITS standard";
    std::memcpy(frame.data(), header, sizeof header - 1);
    uint32_t x = 12345;
    for (size_t i = 5760; i + 1 < size; i += 2) {
        x = x * 1103515245 + 12345;
        const unsigned value = 32768 + (x >> 16) % 10;
        frame[i] = static_cast<unsigned char>(value >> 8);
        frame[i + 1] = static_cast<unsigned char>(value);
    }
    return frame;
}

std::string base64Of(const std::vector<unsigned char> &frame, size_t lineLength)
{
    Element e;
    e.kind = ElementKind::SetVector;
    e.type = OSTRAX_TYPE_BLOB;
    Item item;
    // The item carries the frame's bytes and length, so elementText writes them as base64 inside a
    // oneBLOB element; the other fields of the element are left at their defaults.
    item.blob = BlobBytes(BlobBytes(), frame.data());
    item.blobLength = frame.size();
    e.items.push_back(item);
    std::string text = elementText(e);
    // Takes the text between the '>' that closes the oneBLOB start tag and the "</oneBLOB>" end
    // tag, which is the base64 body alone; this relies on elementText writing exactly one oneBLOB.
    const size_t start = text.find('>', text.find("<oneBLOB")) + 1;
    std::string base64 = text.substr(start, text.find("</oneBLOB>") - start);
    if (lineLength == 0)
        return base64;
    std::string wrapped;
    // Every line, the last one included, ends in a newline; for this frame the 3,505,920 base64
    // characters (2,629,440 / 3 × 4) make 48,694 lines of 72, the last one shorter.
    for (size_t i = 0; i < base64.size(); i += lineLength)
        wrapped += base64.substr(i, lineLength) + '\n';
    return wrapped;
}

std::string serverStream(const std::vector<unsigned char> &frame)
{
    return "<setBLOBVector device=\"CCD Simulator\" name=\"CCD1\" state=\"Ok\" timeout=\"60\" "
           "timestamp=\"2026-12-14T14:04:45\">\n    <oneBLOB name=\"CCD1\" size=\"2629440\" format=\".fits\" "
           "len=\"2629440\">\n" + base64Of(frame, 0) + "\n    </oneBLOB>\n</setBLOBVector>\n";
}

std::string driverStream(const std::vector<unsigned char> &frame)
{
    return "<?xml version='1.0'?>\n<setBLOBVector\n  device='CCD Simulator'\n  name='CCD1'\n  state='Ok'\n"
           "  timeout='60'\n  timestamp='2026-12-14T14:04:45'\n>\n  <oneBLOB\n    name='CCD1'\n"
           "    size='2629440'\n    enclen='3505920'\n    format='.fits'>\n" + base64Of(frame, 72)
           + "  </oneBLOB>\n</setBLOBVector>\n";
}

double bestSeconds(const std::function<void()> &run)
{
    // The start value only has to exceed any real round time, so the first round always replaces
    // it; the figure kept is the fastest of the kRounds runs.
    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Each anchor writes some byte or count it handled into this volatile, so the compiler cannot drop
// the copy or the callbacks as having no effect.
volatile size_t g_sink; // keeps the work from being optimised away

void XMLCALL noStart(void *, const XML_Char *, const XML_Char **) {}
void XMLCALL noEnd(void *, const XML_Char *) {}
void XMLCALL noText(void *, const XML_Char *, int size) { g_sink = g_sink + size_t(size); }

void measure(const char *title, const std::string &stream, const std::vector<unsigned char> &frame)
{
    std::vector<char> target(kChunk);
    const double copy = bestSeconds([&] {
        for (size_t pos = 0; pos < stream.size(); pos += kChunk) {
            const size_t n = std::min(kChunk, stream.size() - pos);
            std::memcpy(target.data(), stream.data() + pos, n);
            // Reads the last byte copied, not a fixed one, so the final short chunk counts too.
            g_sink = g_sink + size_t(target[n - 1]);
        }
    });
    // Expat cannot read the drivers' repeated XML declarations: give it the stream
    // without them (the same bytes otherwise).
    std::string plain = stream;
    // Erases 21 characters, the length of the declaration text searched for, and repeats until no
    // copy is left.
    for (size_t at; (at = plain.find("<?xml version='1.0'?>")) != std::string::npos;)
        plain.erase(at, 21);
    const double expat = bestSeconds([&] {
        XML_Parser parser = XML_ParserCreate("UTF-8");
        XML_SetElementHandler(parser, noStart, noEnd);
        XML_SetCharacterDataHandler(parser, noText);
        // Opens one root element that is never closed, and isFinal stays XML_FALSE, so expat
        // treats the whole stream as content inside it and never reaches the end of the document.
        XML_Parse(parser, "<stream>", 8, XML_FALSE);
        for (size_t pos = 0; pos < plain.size(); pos += kChunk)
            XML_Parse(parser, plain.data() + pos, int(std::min(kChunk, plain.size() - pos)), XML_FALSE);
        XML_ParserFree(parser);
    });
    bool correct = true;
    const double ours = bestSeconds([&] {
        StreamParser parser;
        Element element;
        int elements = 0;
        for (size_t pos = 0; pos < stream.size(); pos += kChunk) {
            std::string_view chunk(stream.data() + pos, std::min(kChunk, stream.size() - pos));
            // Keeps asking for elements from the same chunk until the step is something other than
            // an Element, then moves on to the next 4 KiB.
            while (parser.parse(chunk, element) == ParseStep::Element) {
                ++elements;
                // The decoded bytes are compared with the frame on every element, so the check's
                // cost is part of the time measured for this parser.
                const Item &item = element.items.at(0);
                correct = correct && item.blobLength == frame.size()
                          && std::memcmp(item.blob.get(), frame.data(), frame.size()) == 0;
            }
        }
        // Exactly one element must come out of each run; correct is shared by all rounds, so a
        // single wrong round marks the whole result wrong.
        correct = correct && elements == 1;
    });
    const double megabytes = double(stream.size()) / 1e6;
    std::printf("%s (%.2f MB in %zu-byte chunks, best of %d)%s\n", title, megabytes, kChunk, kRounds,
                correct ? "" : "  DECODED BYTES WRONG");
    std::printf("  memcpy                 %8.1f MB/s  %6.2f ms\n", megabytes / copy, copy * 1e3);
    std::printf("  expat alone            %8.1f MB/s  %6.2f ms\n", megabytes / expat, expat * 1e3);
    std::printf("  parse + base64 decode  %8.1f MB/s  %6.2f ms\n", megabytes / ours, ours * 1e3);
    // Each ratio divides an anchor's time by a measured time, so it reads as throughput:
    // ours/expat above 1 means this parser was faster than expat alone.
    std::printf("  ratios: ours/expat %.2f, ours/memcpy %.4f, expat/memcpy %.4f\n", expat / ours,
                copy / ours, copy / expat);
}

} // namespace

int main()
{
    const std::vector<unsigned char> frame = makeFrame();
    measure("indiserver stream: setBLOBVector, one-line base64, len", serverStream(frame), frame);
    measure("driver pipe: declaration, single quotes, 72-column base64, enclen", driverStream(frame), frame);

    // Unlike the element in base64Of, this one also carries device, name and format, so the writer
    // produces the full element.
    Element e;
    e.kind = ElementKind::SetVector;
    e.type = OSTRAX_TYPE_BLOB;
    e.device = "CCD Simulator";
    e.name = "CCD1";
    Item item;
    item.name = "CCD1";
    item.format = ".fits";
    item.blob = BlobBytes(BlobBytes(), frame.data());
    item.blobLength = frame.size();
    e.items.push_back(item);
    size_t written = 0;
    const double write = bestSeconds([&] {
        written = 0;
        // The writer's pieces are only counted, never stored, so the time covers writing and
        // encoding but no buffering by the caller.
        writeElement(e, [&](std::string &&piece) { written += piece.size(); });
    });
    std::vector<unsigned char> copyTarget(frame.size());
    const double copy = bestSeconds([&] {
        std::memcpy(copyTarget.data(), frame.data(), frame.size());
        g_sink = g_sink + copyTarget.back();
    });
    std::printf("writer: the same element in 64 KiB pieces (%.2f MB of text)\n", double(written) / 1e6);
    std::printf("  memcpy of the frame    %8.1f MB/s  %6.2f ms\n", double(frame.size()) / 1e6 / copy, copy * 1e3);
    // The rate is taken over the frame's bytes, not over the longer text written, so it can be
    // compared directly with the memcpy line above.
    std::printf("  write + base64 encode  %8.1f MB/s  %6.2f ms (of frame bytes)\n",
                double(frame.size()) / 1e6 / write, write * 1e3);
    std::printf("  ratio: write/memcpy %.4f\n", copy / write);
    return 0;
}
