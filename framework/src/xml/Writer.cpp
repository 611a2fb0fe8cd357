// Writer.cpp: element text, built into a string until a piece is full.
#include "Writer.h"

#include "Base64.h"
#include "ElementNames.h"
#include "Values.h"

#include <algorithm>

namespace ostrax::xml {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// Length of the valid UTF-8 sequence that XML allows at text[pos], or 0.
size_t validSequence(std::string_view text, size_t pos)
{
    // Reads past the end give 0, which fails every continuation test, so a sequence cut short by
    // the end of the text counts as invalid.
    const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = byte(pos);
    const auto continuation = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
    // C0 and C1 could only start overlong forms, so two-byte leads start at C2.
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(pos + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned second = byte(pos + 1);
        // E0 with a second byte below A0 would be overlong; ED above 9F would encode a UTF-16
        // surrogate, which XML does not allow.
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)
            || !continuation(pos + 1) || !continuation(pos + 2))
            return 0;
        if (lead == 0xEF && second == 0xBF && byte(pos + 2) >= 0xBE) // U+FFFE, U+FFFF
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned second = byte(pos + 1);
        // F0 below 90 would be overlong; F4 above 8F would pass U+10FFFF.
        if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)
            || !continuation(pos + 1) || !continuation(pos + 2) || !continuation(pos + 3))
            return 0;
        return 4;
    }
    // Lone continuation bytes and leads F5 to FF give 0; appendEscaped calls this only for bytes
    // of 0x80 and above.
    return 0;
}

// Collects element text in m_text and hands it to the sink as pieces of about m_pieceBytes, so a
// large BLOB's base64 goes out piece by piece instead of being built whole. Sink and options are
// held by reference and must outlive the writer; writeElement keeps it on its own stack.
class PieceWriter
{
public:
    PieceWriter(const PieceSink &sink, const WriteOptions &options)
        : m_sink(sink)
        , m_pieceBytes(std::max<size_t>(options.pieceBytes / 4 * 4, 4))
        , m_options(options)
    {
    }

    // Callers append straight to this string; the reference stays valid across flush, which
    // assigns a new string to the same member.
    std::string &text() { return m_text; }

    void attribute(std::string_view key, std::string_view value)
    {
        m_text += ' ';
        m_text += key;
        m_text += "=\"";
        appendEscaped(m_text, value, true);
        m_text += '"';
    }

    void numberAttribute(std::string_view key, double value)
    {
        m_text += ' ';
        m_text += key;
        m_text += "=\"";
        appendNumber(m_text, value);
        m_text += '"';
    }

    // Large integers (tokens, BLOB sizes) must not go through double.
    void unsignedAttribute(std::string_view key, uint64_t value)
    {
        attribute(key, std::to_string(value));
    }

    void flushIfFull()
    {
        // Checked only between items and BLOB chunks, so a piece can run past m_pieceBytes by the
        // text of the item that filled it.
        if (m_text.size() >= m_pieceBytes)
            flush();
    }

    void flush()
    {
        if (m_text.empty())
            return;
        m_sink(std::move(m_text));
        // A moved-from string has unspecified contents, so it is reset; the early return above
        // means an empty piece is never sent.
        m_text = std::string();
    }

    // Base64 of the BLOB in pieces of exactly m_pieceBytes characters: the raw
    // chunks are multiples of 3 bytes, so no padding appears before the end.
    void blob(const unsigned char *data, uint64_t size)
    {
        // Three raw bytes become four characters: a 1024-character piece takes 768 raw bytes.
        const size_t rawChunk = m_pieceBytes / 4 * 3;
        uint64_t done = 0;
        while (done < size) {
            // Top the current piece up to a full piece first, then whole pieces.
            const size_t room = m_text.size() < m_pieceBytes ? (m_pieceBytes - m_text.size()) / 4 * 3 : 0;
            const size_t chunk = size_t(std::min<uint64_t>(room > 0 ? room : rawChunk, size - done));
            if (room == 0)
                flush();
            appendBase64(m_text, data + done, chunk);
            done += chunk;
            flushIfFull();
        }
    }

    const WriteOptions &options() const { return m_options; }

private:
    const PieceSink &m_sink;
    size_t m_pieceBytes;
    const WriteOptions &m_options;
    std::string m_text;
};

void writeItem(PieceWriter &out, const Element &element, const Item &item)
{
    const bool definition = element.kind == ElementKind::DefVector;
    std::string &text = out.text();
    const std::string_view type = typeText(element.type);
    text += '<';
    // The tag joins "def" or "one" with the type word, as in "defSwitch" or "oneNumber".
    text += definition ? "def" : "one";
    text += type;
    out.attribute("name", item.name);
    if (definition)
        out.attribute("label", item.label);
    switch (element.type) {
    case OSTRAX_TYPE_TEXT:
        text += '>';
        appendEscaped(text, item.text, false);
        break;
    case OSTRAX_TYPE_NUMBER:
        // A definition always writes format, min, max and step, with 0 for an unset bound; a
        // oneNumber writes each bound only when it is set.
        if (definition)
            out.attribute("format", item.format);
        if (definition || item.min)
            out.numberAttribute("min", item.min.value_or(0));
        if (definition || item.max)
            out.numberAttribute("max", item.max.value_or(0));
        if (definition || item.step)
            out.numberAttribute("step", item.step.value_or(0));
        text += '>';
        appendNumber(text, item.number);
        break;
    case OSTRAX_TYPE_SWITCH:
        text += '>';
        text += switchText(item.on);
        break;
    case OSTRAX_TYPE_LIGHT:
        text += '>';
        text += stateText(item.light);
        break;
    case OSTRAX_TYPE_BLOB:
        // A BLOB definition has no content, so it self-closes and returns before the closing tag
        // below.
        if (definition) {
            text += "/>";
            return;
        }
        // size falls back to blobLength when blobSize is 0.
        out.unsignedAttribute("size", item.blobSize ? item.blobSize : item.blobLength);
        out.attribute("format", item.format);
        // Len writes the raw byte count; otherwise enclen gives the base64 length of the same
        // bytes.
        if (out.options().blobLength == BlobLengthAttribute::Len)
            out.unsignedAttribute("len", item.blobLength);
        else
            out.unsignedAttribute("enclen", base64Length(item.blobLength));
        text += '>';
        // Without data, or with length 0, the element carries only its attributes and an empty
        // body.
        if (item.blob && item.blobLength > 0)
            out.blob(item.blob.get(), item.blobLength);
        break;
    // writeElement returns before writeVector for this type, so writeItem does not see it.
    case OSTRAX_TYPE_NONE:
        break;
    }
    text += "</";
    text += definition ? "def" : "one";
    text += type;
    text += '>';
}

void writeVector(PieceWriter &out, const Element &element)
{
    const bool definition = element.kind == ElementKind::DefVector;
    std::string &text = out.text();
    text += '<';
    // The tag name is kindTag's text, then the type word, then "Vector".
    text += kindTag(element.kind);
    text += typeText(element.type);
    text += "Vector";
    out.attribute("device", element.device);
    out.attribute("name", element.name);
    if (definition) {
        out.attribute("label", element.label);
        out.attribute("group", element.group);
    }
    // A definition always carries a state, Idle when unset; other vectors only when one is set.
    if (definition || element.state)
        out.attribute("state", stateText(element.state.value_or(OSTRAX_STATE_IDLE)));
    if (definition && element.type != OSTRAX_TYPE_LIGHT)
        out.attribute("perm", permText(element.perm));
    if (definition && element.type == OSTRAX_TYPE_SWITCH)
        out.attribute("rule", ruleText(element.rule));
    // Light definitions get neither perm nor timeout; any vector with a timeout set writes it.
    if ((definition && element.type != OSTRAX_TYPE_LIGHT) || element.timeout)
        out.numberAttribute("timeout", element.timeout.value_or(0));
    if (!element.timestamp.empty())
        out.attribute("timestamp", element.timestamp);
    if (!element.message.empty())
        out.attribute("message", element.message);
    text += '>';
    for (const Item &item : element.items) {
        writeItem(out, element, item);
        // Pieces break only between items, so an item's text stays whole in one piece; only BLOB
        // data is split inside an item.
        out.flushIfFull();
    }
    // The closing tag goes into whatever piece is open; writeElement sends it with the final
    // flush.
    out.text() += "</";
    out.text() += kindTag(element.kind);
    out.text() += typeText(element.type);
    out.text() += "Vector>";
}

} // namespace

// Bytes that need no change are gathered as a run from `run` to `i` and copied in one append; only
// a byte that must change gets a replacement, so "a<b" becomes "a&lt;b".
void appendEscaped(std::string &out, std::string_view text, bool attribute)
{
    size_t run = 0; // start of the pending run of bytes copied as they are
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::string_view replacement;
        size_t length = 1;
        if (c >= 0x80) {
            length = validSequence(text, i);
            // A valid multibyte sequence is skipped whole and stays part of the run.
            if (length != 0) {
                i += length;
                continue;
            }
            // An invalid byte is replaced on its own and the next byte is examined afresh, so a
            // cut-off sequence gives one U+FFFD per byte.
            replacement = kReplacement;
            length = 1;
        } else if (c >= 0x20) {
            switch (c) {
            case '&': replacement = "&amp;"; break;
            case '<': replacement = "&lt;"; break;
            case '>': replacement = "&gt;"; break;
            case '"': replacement = "&quot;"; break;
            // Both quote kinds are escaped in element text too, so one routine serves text and
            // attributes.
            case '\'': replacement = "&apos;"; break;
            default: ++i; continue;
            }
        } else if (c == '\n') {
            // In element text, line breaks and tabs pass through as they are.
            if (!attribute) { ++i; continue; }
            replacement = "&#10;"; // a raw line break in an attribute reads back as a space
        } else if (c == '\t') {
            if (!attribute) { ++i; continue; }
            replacement = "&#9;";
        } else if (c == '\r') {
            replacement = "&#13;"; // XML turns a raw CR into LF
        } else {
            replacement = kReplacement; // control characters are not allowed in XML 1.0
        }
        // The pending run is written first, then the replacement, keeping the bytes in order.
        out.append(text.data() + run, i - run);
        out += replacement;
        i += length;
        run = i;
    }
    // The tail after the last replacement, or the whole text when nothing needed a change.
    out.append(text.data() + run, text.size() - run);
}

void writeElement(const Element &element, const PieceSink &sink, const WriteOptions &options)
{
    // Vectors of OSTRAX_TYPE_NONE, Unknown and Rejected return before anything is written; every
    // other kind ends with a newline and one last flush to the sink.
    PieceWriter out(sink, options);
    std::string &text = out.text();
    switch (element.kind) {
    case ElementKind::DefVector:
    case ElementKind::SetVector:
    case ElementKind::NewVector:
        if (element.type == OSTRAX_TYPE_NONE)
            return;
        writeVector(out, element);
        break;
    case ElementKind::DelProperty:
        text += '<';
        text += kindTag(element.kind);
        out.attribute("device", element.device);
        if (!element.name.empty())
            out.attribute("name", element.name);
        if (!element.timestamp.empty())
            out.attribute("timestamp", element.timestamp);
        if (!element.message.empty())
            out.attribute("message", element.message);
        text += "/>";
        break;
    case ElementKind::Message:
        text += '<';
        text += kindTag(element.kind);
        if (!element.device.empty())
            out.attribute("device", element.device);
        if (!element.timestamp.empty())
            out.attribute("timestamp", element.timestamp);
        // message is written even when empty, unlike in the other kinds.
        out.attribute("message", element.message);
        text += "/>";
        break;
    case ElementKind::GetProperties:
        text += '<';
        text += kindTag(element.kind);
        // An empty version is written as "1.7".
        out.attribute("version", element.version.empty() ? std::string_view("1.7") : element.version);
        if (!element.device.empty())
            out.attribute("device", element.device);
        if (!element.name.empty())
            out.attribute("name", element.name);
        text += "/>";
        break;
    case ElementKind::EnableBlob:
        text += '<';
        text += kindTag(element.kind);
        out.attribute("device", element.device);
        if (!element.name.empty())
            out.attribute("name", element.name);
        text += '>';
        // The BLOB mode is the element's text content, not an attribute.
        text += blobModeText(element.blobMode);
        text += "</";
        text += kindTag(element.kind);
        text += '>';
        break;
    case ElementKind::Authenticate:
        text += '<';
        text += kindTag(element.kind);
        // The token goes through unsignedAttribute, keeping all 64 bits.
        out.unsignedAttribute("token", element.token);
        text += "/>";
        break;
    case ElementKind::PingRequest:
    case ElementKind::PingReply:
        text += '<';
        text += kindTag(element.kind);
        out.attribute("uid", element.uid);
        text += "/>";
        break;
    case ElementKind::Unknown:
    case ElementKind::Rejected:
        return;
    }
    out.text() += '\n';
    out.flush();
}

std::string elementText(const Element &element, const WriteOptions &options)
{
    std::string text;
    // Joins every piece the writer sends into one string, the same text a sink would get across
    // several calls.
    writeElement(element, [&](std::string &&piece) { text += piece; }, options);
    return text;
}

} // namespace ostrax::xml
