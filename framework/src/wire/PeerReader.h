// PeerReader.h: the receiving half of every INDI peer stream (a client of the local
// server, a driver's stdout, a remote server we mirror): bytes in as the peer's socket
// or pipe gives them, each whole element out to the peer's handler, in order, and the
// end of the input told apart from a broken stream.
//
// What stays with each peer: how it waits for bytes (a blocking socket, a poll over
// pipes and a wake descriptor), its buffer, its switch over element kinds, and what a
// broken stream means for it.
//
// Not thread-safe: one reader per stream, used by the thread that reads it. Each
// element is a fresh one, freed once its handler returns, so a large BLOB is never
// kept alive waiting for the next element.
#pragma once

#include "Element.h"
#include "StreamParser.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrax::wire {

class PeerReader
{
public:
    enum class Step {
        NeedMore, // every byte taken; nothing is wrong
        Stopped,  // the handler asked to stop; the rest was not handed out
        Broken,   // not INDI XML: error() says why, nothing more can be read
    };

    // Hands every whole element in `bytes` to handle(xml::Element &), in order, for as
    // long as it returns true.
    template <typename Handle>
    Step feed(std::string_view bytes, Handle &&handle)
    {
        return drain([this, &bytes](xml::Element &element) { return m_parser.parse(bytes, element); }, handle);
    }

    // The input ended: hands out what the parser still held back, as feed does.
    // Broken when the input ended inside an element.
    template <typename Handle>
    Step finish(Handle &&handle)
    {
        return drain([this](xml::Element &element) { return m_parser.finish(element); }, handle);
    }

    // Why the stream broke; empty before.
    const std::string &error() const { return m_parser.error(); }
    // Bytes taken so far, for log lines.
    uint64_t bytesTaken() const { return m_parser.bytesTaken(); }

private:
    // Parses one element at a time with parseOne and hands each to handle.
    template <typename ParseOne, typename Handle>
    Step drain(ParseOne &&parseOne, Handle &handle)
    {
        for (;;) {
            xml::Element element;
            const xml::ParseStep step = parseOne(element);
            if (step == xml::ParseStep::NeedMore)
                return Step::NeedMore;
            if (step == xml::ParseStep::Error)
                return Step::Broken;
            if (!handle(element))
                return Step::Stopped;
        }
    }

    xml::StreamParser m_parser;
};

} // namespace ostrax::wire
