// Base64.h: streaming base64 for BLOB values. The decoder takes the element text in
// whatever pieces the XML parser hands over (split anywhere, white space anywhere)
// and writes bytes into caller-sized storage; the encoder produces bounded pieces, so
// neither side ever holds a second full copy of a large BLOB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrax::xml {

// Incremental decoder. Owns no buffer: decode() writes into [out, out + capacity) and
// counts, but drops, whatever would go beyond it, so a payload longer than declared
// is cut without overrunning anything.
class Base64Decoder
{
public:
    // Decodes `size` characters. White space is skipped; '=' ends a quad; a new quad
    // may follow padding (concatenated encoders). Returns false on any other
    // character, after which the decoder stays failed.
    bool decode(const char *text, size_t size, unsigned char *out, size_t capacity);
    // True when the text so far ended on a quad boundary (complete input).
    bool isComplete() const { return m_pending == 0; }
    uint64_t decodedBytes() const { return m_decoded; } // including those dropped
    uint64_t storedBytes() const { return m_stored; }
    void reset() { *this = Base64Decoder(); }

private:
    void put(unsigned char byte, unsigned char *out, size_t capacity);

    uint32_t m_bits = 0;   // sextets of the quad being read
    int m_pending = 0;     // sextets held in m_bits
    int m_padding = 0;     // '=' seen in the current quad
    bool m_failed = false;
    uint64_t m_decoded = 0;
    uint64_t m_stored = 0;
};

// Appends the base64 text of `size` bytes (with padding, no line breaks).
void appendBase64(std::string &out, const unsigned char *data, size_t size);
size_t base64Length(uint64_t bytes); // encoded length, padding included

} // namespace ostrax::xml
