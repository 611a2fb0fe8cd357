// Writer.h: INDI XML 1.7 text of elements, in the compact form the peers accept.
// Strings are escaped (& < > " ' and line breaks inside attributes) and made valid
// XML (invalid UTF-8 and control characters become U+FFFD); numbers are written
// with std::to_chars whatever LC_NUMERIC says; number formats are passed through.
// A BLOB is base64-encoded piece by piece, so even a 500 MB value never exists as
// one contiguous string. No sockets, no queues of its own: the caller's sink gets
// the pieces.
#pragma once

#include "Element.h"

#include <functional>
#include <string>

namespace ostrax::xml {

// Which attribute states a BLOB's length. TCP clients and servers use `len` (the
// decoded length); a driver's stdin takes `enclen` (the base64 length), as drivers
// write it themselves.
enum class BlobLengthAttribute { Len, Enclen };

struct WriteOptions
{
    // Pieces handed to the sink are about this long: small elements come as one
    // piece, BLOB text as pieces of exactly this many base64 characters (the last
    // one shorter). A multiple of 4.
    size_t pieceBytes = 64 * 1024;
    BlobLengthAttribute blobLength = BlobLengthAttribute::Len;
};

// Receives the text of an element in order, piece by piece; concatenated, the
// pieces are the element followed by one line feed. Called on the writing thread
// before writeElement returns; it may block (backpressure) or move the piece into a
// queue.
using PieceSink = std::function<void(std::string &&piece)>;

// Writes one element. Definitions without a state write Idle, without a timeout 0;
// updates write state and timeout only when set; getProperties without a version
// writes "1.7". Unknown and Rejected elements write nothing. Any thread; no state.
void writeElement(const Element &element, const PieceSink &sink, const WriteOptions &options = {});

// The whole text in one string: for small elements and tests.
std::string elementText(const Element &element, const WriteOptions &options = {});

// Escapes `text` for an attribute value (quoted with ") or element text.
void appendEscaped(std::string &out, std::string_view text, bool attribute);

} // namespace ostrax::xml
