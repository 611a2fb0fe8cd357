// StreamParser.h: reads INDI XML 1.7 from a byte stream (a TCP connection or a
// driver's stdout) and hands out complete elements one at a time. It owns no socket
// and no thread, and knows nothing of the bus: bytes in, elements out.
//
// What it accepts, from the real peers:
//  - Bytes split anywhere: inside a tag, a UTF-8 sequence or a base64 quad.
//  - An `<?xml ...?>` declaration before any element (drivers write one before every
//    element); declarations are taken out before the XML parser sees them.
//  - Single- or double-quoted attributes; element text padded with white space
//    ("\nOn\n    "), which is trimmed.
//  - Numbers as decimal or sexagesimal ("-12:30:36", "12 30").
//  - BLOB text decoded from base64 while it arrives, with `len` (server streams) or
//    `enclen` (driver pipes) or only `size` declaring the length.
//
// What it refuses (ParseStep::Error, final for the stream): malformed XML, a
// DOCTYPE (entity bombs), elements nested deeper than an item, invalid UTF-8, a
// start tag or comment larger than Limits::maxTagBytes. Over-limit content inside a
// well-formed element is dropped and listed in Element::dropped instead, so one
// oversized value does not cost a driver its connection.
//
// For the code on top (server connections, driver pipes, remote mirrors):
//  - On Error, log error() with the peer's name and drop the stream: close the
//    connection, restart the driver.
//  - Log Element::dropped when it is not empty; the element is still good.
//  - Ignore ElementKind::Unknown (log at the traffic level) and Rejected (log why).
//  - Answer a driver's PingRequest with a PingReply of the same uid, or it sends
//    no more BLOBs.
//  - Memory: at most about Limits::maxTagBytes in expat, one element being built
//    (its text values bounded by maxElementTextBytes, its BLOBs by maxBlobBytes)
//    and one finished element waiting to be handed out.
#pragma once

#include "Element.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrax::xml {

enum class ParseStep {
    NeedMore, // everything given was taken; call again with more bytes
    Element,  // one complete element was written to the out parameter
    Error,    // the stream is broken; error() says why. Final: drop the stream.
};

struct Limits
{
    size_t maxItems = 4096;                 // items kept per vector; more are dropped
    size_t maxTextBytes = 1u << 20;         // one text value (or any item's text)
    size_t maxElementTextBytes = 16u << 20; // all text values of one element together
    uint64_t maxBlobBytes = 512ull << 20;   // decoded BLOB bytes of one element together
    // Bytes the XML parser may hold before it can report anything: one start tag
    // with its attributes, a comment, a processing instruction. Bounds what expat
    // buffers; element text and BLOB data stream through and do not count.
    size_t maxTagBytes = 2u << 20;
};

class StreamParser
{
public:
    explicit StreamParser(const Limits &limits = Limits());
    ~StreamParser();
    StreamParser(const StreamParser &) = delete;
    StreamParser &operator=(const StreamParser &) = delete;

    // Takes bytes from the front of `input` and returns as soon as one element is
    // complete (Element, written to `element`), all of `input` is taken (NeedMore),
    // or the stream is broken (Error). `input` is advanced past what was taken: the
    // parser keeps its own copy of anything it still needs, so the caller may reuse
    // its buffer once the call returns. After Element, call again with the rest of
    // `input` (possibly empty): one chunk often holds several elements.
    //   std::string_view rest(buffer, n);
    //   for (;;) { step = parser.parse(rest, element); if (step != ParseStep::Element) break; ... }
    // Not thread-safe: one parser per stream, used by the thread that reads it.
    ParseStep parse(std::string_view &input, Element &element);

    // The stream has ended (EOF). Hands out an element still held back (Element;
    // call again), then Error when the stream ended inside an element (an
    // unterminated BLOB, a cut tag) or NeedMore when it ended between elements.
    ParseStep finish(Element &element);

    // Why the stream broke ("not well-formed (invalid token) at line 3, column 5",
    // "DOCTYPE refused"); empty before an Error.
    const std::string &error() const;

    // Bytes taken from the stream so far, for log lines.
    uint64_t bytesTaken() const;

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace ostrax::xml
