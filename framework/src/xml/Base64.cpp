// Base64.cpp: table-driven base64 with a fast path for runs of whole quads.
#include "Base64.h"

#include <array>

namespace ostrax::xml {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// All three markers lie above the sextet range 0 to 63, and each has bit 0x40 or 0x80 set, so the
// fast path can reject any of them with a single mask.
constexpr uint8_t kWhiteSpace = 0x40;
constexpr uint8_t kPad = 0x41;
constexpr uint8_t kInvalid = 0xff;

// Every byte starts as invalid; alphabet characters then map to their index, and the four white
// space characters and '=' map to their markers.
constexpr std::array<uint8_t, 256> makeTable()
{
    std::array<uint8_t, 256> table{};
    for (auto &entry : table)
        entry = kInvalid;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = uint8_t(i);
    table[' '] = table['\t'] = table['\n'] = table['\r'] = kWhiteSpace;
    table['='] = kPad;
    return table;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

} // namespace

void Base64Decoder::put(unsigned char byte, unsigned char *out, size_t capacity)
{
    // Bytes past capacity are still counted in m_decoded but are not stored.
    if (m_stored < capacity)
        out[m_stored++] = byte;
    ++m_decoded;
}

bool Base64Decoder::decode(const char *text, size_t size, unsigned char *out, size_t capacity)
{
    if (m_failed)
        return false;
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = in + size;
    while (in < end) {
        // Fast path: whole quads of alphabet characters while aligned on a quad and
        // with room for their bytes; the peers send long single lines.
        if (m_pending == 0 && m_padding == 0) {
            // Needs four characters left and room for three bytes; otherwise the code below takes
            // one character at a time.
            while (end - in >= 4 && capacity - m_stored >= 3) {
                const uint32_t a = kTable[in[0]], b = kTable[in[1]], c = kTable[in[2]],
                               d = kTable[in[3]];
                if ((a | b | c | d) & 0xc0)
                    break;
                // For "TWFu", the sextets 19, 22, 5 and 46 give 0x4D616E, which is the bytes of
                // "Man".
                const uint32_t bits = a << 18 | b << 12 | c << 6 | d;
                out[m_stored] = static_cast<unsigned char>(bits >> 16);
                out[m_stored + 1] = static_cast<unsigned char>(bits >> 8);
                out[m_stored + 2] = static_cast<unsigned char>(bits);
                m_stored += 3;
                m_decoded += 3;
                in += 4;
            }
            // Stopping exactly at the end of the input skips the single-character step below,
            // which would otherwise read past the end.
            if (in == end)
                break;
        }
        const uint8_t value = kTable[*in++];
        if (value == kWhiteSpace)
            continue;
        if (value == kInvalid) {
            m_failed = true;
            return false;
        }
        if (value == kPad) {
            // "xx==" or "xxx=": padding completes a quad begun with 2 or 3 sextets.
            if (m_pending + m_padding < 2) {
                m_failed = true;
                return false;
            }
            // For "TQ==", two sextets give 19<<6|16 = 1232, and 1232>>4 = 77 is the single byte
            // 'M'; with three sextets, the 18 bits give two bytes, shifted by 10 and by 2.
            if (++m_padding + m_pending == 4) {
                if (m_pending >= 2)
                    put(static_cast<unsigned char>(m_bits >> (m_pending == 2 ? 4 : 10)), out, capacity);
                if (m_pending == 3)
                    put(static_cast<unsigned char>(m_bits >> 2), out, capacity);
                m_bits = 0;
                m_pending = 0;
                m_padding = 0;
            }
            continue;
        }
        if (m_padding != 0) { // data inside a padded quad ("xx=x")
            m_failed = true;
            return false;
        }
        m_bits = m_bits << 6 | value;
        if (++m_pending == 4) {
            put(static_cast<unsigned char>(m_bits >> 16), out, capacity);
            put(static_cast<unsigned char>(m_bits >> 8), out, capacity);
            put(static_cast<unsigned char>(m_bits), out, capacity);
            m_bits = 0;
            m_pending = 0;
        }
    }
    // Returns true even when the text stops mid-quad; isComplete() tells whether it ended on a
    // quad boundary.
    return true;
}

void appendBase64(std::string &out, const unsigned char *data, size_t size)
{
    const size_t start = out.size();
    // Grows the string once to its final length, so the loop can write through a raw pointer.
    out.resize(start + base64Length(size));
    char *to = out.data() + start;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t bits = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        to[0] = kAlphabet[bits >> 18];
        to[1] = kAlphabet[(bits >> 12) & 63];
        to[2] = kAlphabet[(bits >> 6) & 63];
        to[3] = kAlphabet[bits & 63];
        to += 4;
    }
    if (i < size) {
        // One or two bytes remain here: a missing second byte counts as zero, and each absent byte
        // becomes '='; a single byte 77 gives "TQ==".
        const uint32_t bits = uint32_t(data[i]) << 16 | (i + 1 < size ? uint32_t(data[i + 1]) << 8 : 0);
        to[0] = kAlphabet[bits >> 18];
        to[1] = kAlphabet[(bits >> 12) & 63];
        to[2] = i + 1 < size ? kAlphabet[(bits >> 6) & 63] : '=';
        to[3] = '=';
    }
}

size_t base64Length(uint64_t bytes)
{
    // Rounds up to whole quads: 4 bytes take 8 characters, and 0 bytes take none.
    return size_t((bytes + 2) / 3 * 4);
}

} // namespace ostrax::xml
