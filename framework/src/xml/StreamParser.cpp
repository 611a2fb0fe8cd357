// StreamParser.cpp: expat under a synthetic <stream> root, suspended after each
// top-level element so elements come out one at a time with the rest of the input
// held in expat's own buffer.
#include "StreamParser.h"

#include "Base64.h"
#include "DeclarationFilter.h"
#include "Values.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace ostrax::xml {
namespace {

constexpr size_t kSliceBytes = 64 * 1024; // input handed to expat per call
constexpr size_t kFieldBytes = OSTRAX_NAME_SIZE - 1;
constexpr size_t kTimestampBytes = OSTRAX_TIMESTAMP_SIZE - 1;
constexpr size_t kMaxDroppedReasons = 16;
constexpr size_t kMaxSmallText = 256; // enableBLOB mode text
constexpr uint64_t kInitialBlobCapacity = 64 * 1024;
// decodeBlob asks for room for what each piece of text could decode to, counting its
// line breaks as if they were base64: a little more than it needs. With this share
// beyond the announced length reserved up front (white space of lines down to 40
// columns), the last piece of a frame never doubles the buffer, and the shrink after
// it never copies the frame once more.
constexpr uint64_t blobSlack(uint64_t expected)
{
    return expected / 32 + 64;
}
constexpr uint64_t kEagerReparseBytes = 64 * 1024; // see parseDeferredToken

// A BLOB being decoded: malloc'ed so that growing a large buffer can use mremap
// instead of copying, and handed to the element without a copy.
struct BlobBuffer
{
    unsigned char *data = nullptr;
    uint64_t capacity = 0; // allocated
    uint64_t limit = 0;    // bytes kept at most: `len`, or what the limits allow

    ~BlobBuffer() { std::free(data); }
    void release()
    {
        std::free(data);
        data = nullptr;
        capacity = 0;
    }
    // Makes room for `bytes` in total, capped at the limit; false when out of memory.
    bool reserve(uint64_t bytes)
    {
        bytes = std::min(bytes, limit);
        if (bytes <= capacity)
            return true;
        const uint64_t grown = std::min(std::max(bytes, capacity * 2), limit);
        auto *moved = static_cast<unsigned char *>(std::realloc(data, size_t(std::max<uint64_t>(grown, 1))));
        if (!moved)
            return false;
        data = moved;
        capacity = grown;
        return true;
    }
};

enum class ItemMode { None, Text, Blob, Skip };

// Bytes that may stand in BLOB text as it is: the base64 alphabet, padding and white
// space. Anything else ('<', '&', control characters, non-ASCII) is left to expat.
constexpr std::array<bool, 256> makeBlobTextTable()
{
    std::array<bool, 256> table{};
    for (int c = 'A'; c <= 'Z'; ++c)
        table[size_t(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        table[size_t(c)] = true;
    for (int c = '0'; c <= '9'; ++c)
        table[size_t(c)] = true;
    for (char c : {'+', '/', '=', ' ', '\t', '\n', '\r'})
        table[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr std::array<bool, 256> kBlobText = makeBlobTextTable();

// Length of the run of plain BLOB text at the start of input.
size_t blobTextRun(std::string_view input)
{
    size_t run = 0;
    while (run < input.size() && kBlobText[static_cast<unsigned char>(input[run])])
        ++run;
    return run;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

std::string cutField(std::string_view text)
{
    return std::string(cutUtf8(text, kFieldBytes));
}

} // namespace

class StreamParser::Impl
{
public:
    explicit Impl(const Limits &limits);
    ~Impl() { XML_ParserFree(m_parser); }

    ParseStep parse(std::string_view &input, Element &element);
    ParseStep finish(Element &element);

    Limits m_limits;
    XML_Parser m_parser;
    DeclarationFilter m_filter;
    std::string m_error;
    std::string m_filterError; // the filter's verdict, given once expat has read what came before
    bool m_failed = false;
    bool m_suspended = false;
    uint64_t m_taken = 0;      // bytes taken from the caller
    uint64_t m_fed = 0;        // bytes given to expat (synthetic root included)
    uint64_t m_reported = 0;   // expat byte index up to which callbacks reported the input

    // Element being built. m_depth: 0 inside the root, 1 in a top-level element, 2 in an item.
    int m_depth = -1;
    Element m_element;
    std::string m_openTag;     // tag of the open top-level element, for messages
    std::string m_itemTag;     // "defNumber", "oneBLOB": what items of m_element are called
    std::optional<Element> m_ready;
    size_t m_droppedBeyondList = 0;
    size_t m_itemsDropped = 0;
    size_t m_elementTextBytes = 0;
    uint64_t m_elementBlobBytes = 0;

    // Item being built.
    ItemMode m_itemMode = ItemMode::None;
    Item m_item;
    std::string m_text;        // text of the item (or of enableBLOB)
    bool m_textOverflow = false;
    BlobBuffer m_blob;
    Base64Decoder m_decoder;
    bool m_blobLengthDeclared = false;

    void fail(std::string reason);
    void failFromExpat();
    void noteDropped(std::string reason);
    void trackEvent()
    {
        const int64_t start = XML_GetCurrentByteIndex(m_parser);
        if (start >= 0)
            m_reported = std::max(m_reported, uint64_t(start) + uint64_t(XML_GetCurrentByteCount(m_parser)));
    }
    // Bytes given to expat that no callback has reported yet: a token still open.
    uint64_t unreportedBytes() const { return m_fed - std::min(m_fed, m_reported); }
    bool handleStatus(XML_Status status);
    void parseDeferredToken(uint64_t maxBytes);

    void startTopLevel(std::string_view tag, const XML_Char **attributes);
    void startVector(std::string_view tag, const XML_Char **attributes);
    void startItem(std::string_view tag, const XML_Char **attributes);
    void startBlobValue(const XML_Char **attributes);
    void finishItem();
    void finishTopLevel();
    void appendText(const char *text, size_t size);
    void decodeBlob(const char *text, size_t size);

    static void XMLCALL onStart(void *self, const XML_Char *name, const XML_Char **attributes);
    static void XMLCALL onEnd(void *self, const XML_Char *name);
    static void XMLCALL onText(void *self, const XML_Char *text, int size);
    static void XMLCALL onOther(void *self, const XML_Char *, const XML_Char *);
    static void XMLCALL onComment(void *self, const XML_Char *);
    static void XMLCALL onDoctype(void *self, const XML_Char *, const XML_Char *, const XML_Char *, int);
    static void XMLCALL onEntity(void *self, const XML_Char *, int, const XML_Char *, int,
                                 const XML_Char *, const XML_Char *, const XML_Char *, const XML_Char *);
};

StreamParser::Impl::Impl(const Limits &limits)
    : m_limits(limits)
    , m_parser(XML_ParserCreate("UTF-8"))
{
    if (!m_parser)
        throw std::bad_alloc();
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, onStart, onEnd);
    XML_SetCharacterDataHandler(m_parser, onText);
    XML_SetProcessingInstructionHandler(m_parser, onOther);
    XML_SetCommentHandler(m_parser, onComment);
    XML_SetStartDoctypeDeclHandler(m_parser, onDoctype);
    XML_SetEntityDeclHandler(m_parser, onEntity);
    XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // The peers send a stream of top-level elements, not a document: give them a root.
    static constexpr char kRoot[] = "<stream>";
    if (XML_Parse(m_parser, kRoot, int(sizeof kRoot - 1), XML_FALSE) != XML_STATUS_OK)
        fail("cannot start the XML parser");
    m_fed = sizeof kRoot - 1;
}

void StreamParser::Impl::fail(std::string reason)
{
    if (m_failed)
        return;
    m_failed = true;
    m_error = std::move(reason);
    XML_StopParser(m_parser, XML_FALSE);
}

// An error that expat found itself; a handler's own failure has set its reason already.
void StreamParser::Impl::failFromExpat()
{
    if (m_failed)
        return;
    fail(std::string(XML_ErrorString(XML_GetErrorCode(m_parser))) + " at line "
         + std::to_string(XML_GetCurrentLineNumber(m_parser)) + ", column "
         + std::to_string(XML_GetCurrentColumnNumber(m_parser)));
}

void StreamParser::Impl::noteDropped(std::string reason)
{
    if (m_element.dropped.size() < kMaxDroppedReasons)
        m_element.dropped.push_back(std::move(reason));
    else
        ++m_droppedBeyondList;
}

bool StreamParser::Impl::handleStatus(XML_Status status)
{
    if (status == XML_STATUS_SUSPENDED)
        m_suspended = true;
    else if (status == XML_STATUS_ERROR)
        failFromExpat();
    return !m_failed;
}

// Expat defers re-reading a token cut by a chunk boundary until the buffered input
// has doubled (its guard against quadratic re-scans). On a stream that can leave a
// complete element unread until the peer sends something else, so once the
// caller's input is used up, the open token is read again at once when it is
// small. A large one keeps the deferral: re-reading it on every tiny read would
// let a peer trickling bytes cost us a full re-scan per byte.
void StreamParser::Impl::parseDeferredToken(uint64_t maxBytes)
{
    const uint64_t open = unreportedBytes();
    if (m_suspended || m_failed || open == 0 || open > maxBytes)
        return;
    XML_SetReparseDeferralEnabled(m_parser, XML_FALSE);
    const XML_Status status = XML_ParseBuffer(m_parser, 0, XML_FALSE);
    XML_SetReparseDeferralEnabled(m_parser, XML_TRUE);
    handleStatus(status);
}

ParseStep StreamParser::Impl::parse(std::string_view &input, Element &element)
{
    if (m_failed)
        return ParseStep::Error;
    if (m_suspended) {
        m_suspended = false;
        handleStatus(XML_ResumeParser(m_parser));
    }
    bool retried = false;
    while (true) {
        if (m_ready) {
            element = std::move(*m_ready);
            m_ready.reset();
            return ParseStep::Element;
        }
        if (m_failed)
            return ParseStep::Error;
        if (!m_suspended && !m_filterError.empty()) {
            fail(std::move(m_filterError)); // after every element before the bad bytes
            return ParseStep::Error;
        }
        if (input.empty()) {
            if (retried || m_suspended)
                return ParseStep::NeedMore;
            retried = true;
            parseDeferredToken(kEagerReparseBytes);
            continue;
        }
        retried = false;

        // BLOB text is nearly all a camera sends. Expat hands it over a line at a time
        // (drivers wrap it at 72 columns), so inside a BLOB, once expat has reported
        // everything it was given, plain base64 up to the next tag is decoded here
        // directly; expat sees the tags around it, which is all it needs to check.
        if (m_itemMode == ItemMode::Blob && !m_suspended && !m_filter.isMidway() && unreportedBytes() == 0) {
            const size_t run = blobTextRun(input);
            if (run > 0) {
                decodeBlob(input.data(), run);
                input.remove_prefix(run);
                m_taken += run;
                continue;
            }
        }

        const size_t size = std::min(input.size(), kSliceBytes);
        void *buffer = XML_GetBuffer(m_parser, int(size + DeclarationFilter::kMaxHeld));
        if (!buffer) {
            fail("out of memory in the XML parser");
            return ParseStep::Error;
        }
        bool filterOk = true;
        const size_t produced = m_filter.filter(input.data(), size, static_cast<char *>(buffer), filterOk);
        input.remove_prefix(size);
        m_taken += size;
        m_fed += produced;
        if (!filterOk) {
            m_filterError = "XML declaration longer than " + std::to_string(DeclarationFilter::kMaxDeclarationBytes) + " bytes";
            input = {}; // the stream is broken from here on
        }
        if (!handleStatus(XML_ParseBuffer(m_parser, int(produced), XML_FALSE)))
            return ParseStep::Error;
        // Text and BLOB data reach the handlers as they arrive; only a start tag, a
        // comment or a processing instruction makes expat hold bytes back unreported.
        if (!m_suspended && unreportedBytes() > m_limits.maxTagBytes) {
            fail("more than " + std::to_string(m_limits.maxTagBytes)
                 + " bytes in one tag, comment or processing instruction");
            return ParseStep::Error;
        }
    }
}

ParseStep StreamParser::Impl::finish(Element &element)
{
    if (m_failed)
        return ParseStep::Error;
    if (m_suspended) {
        m_suspended = false;
        handleStatus(XML_ResumeParser(m_parser));
    }
    parseDeferredToken(UINT64_MAX); // nothing more comes: read whatever is complete
    if (m_ready) {
        element = std::move(*m_ready);
        m_ready.reset();
        return ParseStep::Element;
    }
    if (m_failed)
        return ParseStep::Error;
    if (!m_filterError.empty()) {
        fail(std::move(m_filterError));
        return ParseStep::Error;
    }
    if (m_depth > 0) {
        fail("stream ended inside <" + m_openTag + ">");
        return ParseStep::Error;
    }
    if (m_filter.isMidway() || unreportedBytes() > 0) {
        fail("stream ended inside a tag");
        return ParseStep::Error;
    }
    return ParseStep::NeedMore;
}

void StreamParser::Impl::startTopLevel(std::string_view tag, const XML_Char **attributes)
{
    m_element = Element();
    m_element.tag = cutField(tag);
    m_openTag = m_element.tag;
    m_droppedBeyondList = 0;
    m_itemsDropped = 0;
    m_elementTextBytes = 0;
    m_elementBlobBytes = 0;
    m_itemTag.clear();
    m_text.clear();
    m_textOverflow = false;

    if (tag.size() > 9 && tag.substr(tag.size() - 6) == "Vector"
        && (startsWith(tag, "def") || startsWith(tag, "set") || startsWith(tag, "new"))) {
        if (const auto type = parseType(tag.substr(3, tag.size() - 9))) {
            m_element.type = *type;
            startVector(tag, attributes);
            return;
        }
    }
    if (tag == "delProperty")
        m_element.kind = ElementKind::DelProperty;
    else if (tag == "message")
        m_element.kind = ElementKind::Message;
    else if (tag == "getProperties")
        m_element.kind = ElementKind::GetProperties;
    else if (tag == "enableBLOB")
        m_element.kind = ElementKind::EnableBlob;
    else if (tag == "authenticate")
        m_element.kind = ElementKind::Authenticate;
    else if (tag == "pingRequest")
        m_element.kind = ElementKind::PingRequest;
    else if (tag == "pingReply")
        m_element.kind = ElementKind::PingReply;
    else
        return; // Unknown: reported with its tag, children ignored

    // Each kind keeps only its own attributes, so what is read is what gets written.
    const ElementKind kind = m_element.kind;
    const bool hasDevice = kind != ElementKind::Authenticate && kind != ElementKind::PingRequest
                           && kind != ElementKind::PingReply;
    const bool hasName = kind == ElementKind::DelProperty || kind == ElementKind::GetProperties
                         || kind == ElementKind::EnableBlob;
    const bool hasTimeAndText = kind == ElementKind::DelProperty || kind == ElementKind::Message;
    std::optional<std::string_view> token;
    for (size_t i = 0; attributes[i]; i += 2) {
        const std::string_view key = attributes[i];
        const std::string_view value = attributes[i + 1];
        if (key == "device" && hasDevice)
            m_element.device = cutField(value);
        else if (key == "name" && hasName)
            m_element.name = cutField(value);
        else if (key == "timestamp" && hasTimeAndText)
            m_element.timestamp = std::string(cutUtf8(value, kTimestampBytes));
        else if (key == "message" && hasTimeAndText)
            m_element.message = std::string(cutUtf8(value, m_limits.maxTextBytes));
        else if (key == "version" && kind == ElementKind::GetProperties)
            m_element.version = cutField(value);
        else if (key == "token" && kind == ElementKind::Authenticate)
            token = value;
        else if (key == "uid" && (kind == ElementKind::PingRequest || kind == ElementKind::PingReply))
            m_element.uid = cutField(value);
    }
    if (m_element.kind == ElementKind::DelProperty && m_element.device.empty()) {
        m_element.kind = ElementKind::Rejected;
        noteDropped("delProperty without a device");
    } else if (m_element.kind == ElementKind::Authenticate) {
        const auto number = token ? parseUnsigned(*token) : std::nullopt;
        if (number) {
            m_element.token = *number;
        } else {
            m_element.kind = ElementKind::Rejected;
            noteDropped("authenticate without a valid token");
        }
    }
    if (m_element.kind != ElementKind::Rejected)
        m_element.tag.clear();
}

void StreamParser::Impl::startVector(std::string_view tag, const XML_Char **attributes)
{
    const std::string_view prefix = tag.substr(0, 3);
    m_element.kind = prefix == "def" ? ElementKind::DefVector
                   : prefix == "set" ? ElementKind::SetVector : ElementKind::NewVector;
    m_itemTag = (m_element.kind == ElementKind::DefVector ? "def" : "one")
                + std::string(typeText(m_element.type));
    const bool definition = m_element.kind == ElementKind::DefVector;
    bool hasLabel = false;
    for (size_t i = 0; attributes[i]; i += 2) {
        const std::string_view key = attributes[i];
        const std::string_view value = attributes[i + 1];
        if (key == "device") {
            m_element.device = cutField(value);
        } else if (key == "name") {
            m_element.name = cutField(value);
        } else if (key == "label" && definition) {
            m_element.label = cutField(value);
            hasLabel = true;
        } else if (key == "group" && definition) {
            m_element.group = cutField(value);
        } else if (key == "state") {
            m_element.state = parseState(value);
            if (!m_element.state)
                noteDropped("state \"" + cutField(value) + "\" is not Idle, Ok, Busy or Alert");
        } else if (key == "perm" && definition) {
            if (const auto perm = parsePerm(value))
                m_element.perm = *perm;
            else
                noteDropped("perm \"" + cutField(value) + "\" is not ro, rw or wo");
        } else if (key == "rule" && definition && m_element.type == OSTRAX_TYPE_SWITCH) {
            if (const auto rule = parseRule(value))
                m_element.rule = *rule;
            else
                noteDropped("rule \"" + cutField(value) + "\" is not OneOfMany, AtMostOne or AnyOfMany");
        } else if (key == "timeout") {
            m_element.timeout = parseNumber(value);
        } else if (key == "timestamp") {
            m_element.timestamp = std::string(cutUtf8(value, kTimestampBytes));
        } else if (key == "message") {
            m_element.message = std::string(cutUtf8(value, m_limits.maxTextBytes));
        }
    }
    if (definition) {
        if (!hasLabel)
            m_element.label = m_element.name;
        if (m_element.type == OSTRAX_TYPE_LIGHT)
            m_element.perm = OSTRAX_PERM_RO;
        if (m_element.type == OSTRAX_TYPE_SWITCH && m_element.rule == OSTRAX_RULE_NONE)
            m_element.rule = OSTRAX_RULE_ANY_OF_MANY; // no rule stated: impose none
    }
    if (m_element.device.empty() || m_element.name.empty()) {
        noteDropped(std::string(tag) + " without a device or a name");
        m_element.kind = ElementKind::Rejected;
        return;
    }
    m_element.tag.clear();
}

void StreamParser::Impl::startItem(std::string_view tag, const XML_Char **attributes)
{
    m_itemMode = ItemMode::Skip;
    m_text.clear();
    m_textOverflow = false;
    const bool isVector = m_element.kind == ElementKind::DefVector
                          || m_element.kind == ElementKind::SetVector
                          || m_element.kind == ElementKind::NewVector;
    if (!isVector || tag != m_itemTag)
        return; // foreign children are ignored, as INDI peers do
    if (m_element.items.size() >= m_limits.maxItems) {
        ++m_itemsDropped;
        return;
    }
    m_item = Item();
    const bool definition = m_element.kind == ElementKind::DefVector;
    bool hasLabel = false;
    bool hasName = false;
    for (size_t i = 0; attributes[i]; i += 2) {
        const std::string_view key = attributes[i];
        const std::string_view value = attributes[i + 1];
        if (key == "name") {
            m_item.name = cutField(value);
            hasName = !m_item.name.empty();
        } else if (key == "label" && definition) {
            m_item.label = cutField(value);
            hasLabel = true;
        } else if (key == "format") {
            m_item.format = cutField(value);
        } else if (m_element.type == OSTRAX_TYPE_NUMBER && (key == "min" || key == "max" || key == "step")) {
            auto &limit = key == "min" ? m_item.min : key == "max" ? m_item.max : m_item.step;
            limit = parseNumber(value);
            if (!limit)
                noteDropped("item " + m_item.name + ": " + std::string(key) + " is not a number");
        }
    }
    if (!hasName) {
        noteDropped(std::string(tag) + " without a name");
        return;
    }
    if (definition) {
        if (!hasLabel)
            m_item.label = m_item.name;
        if (m_element.type == OSTRAX_TYPE_NUMBER) {
            m_item.min = m_item.min.value_or(0);
            m_item.max = m_item.max.value_or(0);
            m_item.step = m_item.step.value_or(0);
        }
    }
    if (m_element.type == OSTRAX_TYPE_BLOB && !definition) {
        startBlobValue(attributes);
        return;
    }
    m_itemMode = ItemMode::Text;
}

// The payload's length is known before its text arrives (len, else enclen, else size),
// so an oversized BLOB is refused before a byte is allocated.
void StreamParser::Impl::startBlobValue(const XML_Char **attributes)
{
    std::optional<uint64_t> len, enclen, size;
    for (size_t i = 0; attributes[i]; i += 2) {
        const std::string_view key = attributes[i];
        if (key == "len")
            len = parseUnsigned(attributes[i + 1]);
        else if (key == "enclen")
            enclen = parseUnsigned(attributes[i + 1]);
        else if (key == "size")
            size = parseUnsigned(attributes[i + 1]);
    }
    m_item.blobSize = size.value_or(0);
    const uint64_t room = m_limits.maxBlobBytes - std::min(m_limits.maxBlobBytes, m_elementBlobBytes);
    std::optional<uint64_t> expected = len;
    if (!expected && enclen)
        expected = *enclen / 4 * 3;
    if (!expected)
        expected = size;
    if (expected && *expected > room) {
        noteDropped("item " + m_item.name + ": BLOB of " + std::to_string(*expected)
                    + " bytes exceeds the " + std::to_string(room) + "-byte limit");
        return;
    }
    m_blobLengthDeclared = len.has_value();
    m_blob.release();
    m_blob.limit = len ? *len : room;
    m_decoder.reset();
    const uint64_t initial = expected ? *expected + blobSlack(*expected) : kInitialBlobCapacity;
    if (!m_blob.reserve(std::min(initial, m_blob.limit))) {
        noteDropped("item " + m_item.name + ": out of memory for a BLOB of "
                    + std::to_string(*expected) + " bytes");
        return;
    }
    m_itemMode = ItemMode::Blob;
}

void StreamParser::Impl::appendText(const char *text, size_t size)
{
    if (m_textOverflow)
        return;
    const size_t limit = m_depth == 1 ? kMaxSmallText : m_limits.maxTextBytes;
    if (m_text.size() + size > limit
        || (m_depth == 2 && m_elementTextBytes + size > m_limits.maxElementTextBytes)) {
        m_textOverflow = true;
        m_text.clear();
        m_text.shrink_to_fit();
        return;
    }
    m_text.append(text, size);
    if (m_depth == 2)
        m_elementTextBytes += size;
}

void StreamParser::Impl::decodeBlob(const char *text, size_t size)
{
    // Room for what these characters can decode to, so the decoder never drops
    // bytes the limit would allow.
    const uint64_t stored = m_decoder.storedBytes();
    if (!m_blob.reserve(stored + size / 4 * 3 + 3)) {
        noteDropped("item " + m_item.name + ": out of memory for a BLOB");
        m_blob.release();
        m_itemMode = ItemMode::Skip;
        return;
    }
    if (!m_decoder.decode(text, size, m_blob.data, size_t(m_blob.capacity))) {
        noteDropped("item " + m_item.name + ": BLOB text is not base64");
        m_blob.release();
        m_itemMode = ItemMode::Skip;
        return;
    }
    if (!m_blobLengthDeclared && m_decoder.decodedBytes() > m_blob.limit) {
        noteDropped("item " + m_item.name + ": BLOB exceeds the " + std::to_string(m_blob.limit)
                    + "-byte limit");
        m_blob.release();
        m_itemMode = ItemMode::Skip;
    }
}

void StreamParser::Impl::finishItem()
{
    const ItemMode mode = m_itemMode;
    m_itemMode = ItemMode::None;
    if (mode == ItemMode::Skip || mode == ItemMode::None)
        return;
    if (mode == ItemMode::Blob) {
        if (!m_decoder.isComplete()) {
            noteDropped("item " + m_item.name + ": BLOB text ends inside a base64 quad");
            m_blob.release();
            return;
        }
        const uint64_t length = std::min(m_decoder.storedBytes(), m_blob.limit);
        if (length > 0) {
            if (m_blob.capacity > length + length / 8) { // give back what growth over-allocated
                if (auto *shrunk = static_cast<unsigned char *>(std::realloc(m_blob.data, size_t(length))))
                    m_blob.data = shrunk;
            }
            m_item.blob = BlobBytes(m_blob.data, std::free);
            m_blob.data = nullptr;
            m_blob.capacity = 0;
        } else {
            m_blob.release();
        }
        m_item.blobLength = length;
        m_elementBlobBytes += length;
        m_element.items.push_back(std::move(m_item));
        return;
    }
    if (m_textOverflow) {
        noteDropped("item " + m_item.name + ": value longer than the "
                    + std::to_string(m_limits.maxTextBytes) + "-byte limit");
        return;
    }
    const std::string_view text = trimWhiteSpace(m_text);
    switch (m_element.type) {
    case OSTRAX_TYPE_TEXT:
        m_item.text = std::string(text);
        break;
    case OSTRAX_TYPE_NUMBER:
        if (const auto number = parseNumber(text)) {
            m_item.number = *number;
            break;
        }
        noteDropped("item " + m_item.name + ": \"" + std::string(cutUtf8(text, 64)) + "\" is not a number");
        return;
    case OSTRAX_TYPE_SWITCH:
        if (const auto on = parseSwitch(text)) {
            m_item.on = *on;
            break;
        }
        noteDropped("item " + m_item.name + ": \"" + std::string(cutUtf8(text, 64)) + "\" is not On or Off");
        return;
    case OSTRAX_TYPE_LIGHT:
        if (const auto state = parseState(text)) {
            m_item.light = *state;
            break;
        }
        noteDropped("item " + m_item.name + ": \"" + std::string(cutUtf8(text, 64)) + "\" is not a light state");
        return;
    case OSTRAX_TYPE_BLOB: // a definition: no value
    case OSTRAX_TYPE_NONE:
        break;
    }
    m_element.items.push_back(std::move(m_item));
}

void StreamParser::Impl::finishTopLevel()
{
    if (m_element.kind == ElementKind::EnableBlob) {
        const auto mode = m_textOverflow ? std::nullopt : parseBlobMode(trimWhiteSpace(m_text));
        if (mode) {
            m_element.blobMode = *mode;
        } else {
            m_element.kind = ElementKind::Rejected;
            m_element.tag = "enableBLOB";
            noteDropped("enableBLOB mode is not Never, Also or Only");
        }
    }
    if (m_itemsDropped > 0) {
        noteDropped(std::to_string(m_itemsDropped) + " items beyond the limit of "
                    + std::to_string(m_limits.maxItems));
    }
    if (m_droppedBeyondList > 0)
        m_element.dropped.push_back("and " + std::to_string(m_droppedBeyondList) + " more");
    m_text.clear();
    m_ready = std::move(m_element);
    m_element = Element();
    // Hand this element out before expat reads on; the rest stays in its buffer.
    XML_StopParser(m_parser, XML_TRUE);
}

void XMLCALL StreamParser::Impl::onStart(void *self, const XML_Char *name, const XML_Char **attributes)
{
    auto *d = static_cast<Impl *>(self);
    d->trackEvent();
    ++d->m_depth;
    if (d->m_depth == 1)
        d->startTopLevel(name, attributes);
    else if (d->m_depth == 2)
        d->startItem(name, attributes);
    else if (d->m_depth >= 3)
        d->fail("elements nested deeper than three levels");
}

void XMLCALL StreamParser::Impl::onEnd(void *self, const XML_Char *)
{
    auto *d = static_cast<Impl *>(self);
    d->trackEvent();
    if (d->m_depth == 2)
        d->finishItem();
    else if (d->m_depth == 1)
        d->finishTopLevel();
    --d->m_depth;
}

void XMLCALL StreamParser::Impl::onText(void *self, const XML_Char *text, int size)
{
    auto *d = static_cast<Impl *>(self);
    d->trackEvent();
    if (d->m_depth == 2) {
        if (d->m_itemMode == ItemMode::Text)
            d->appendText(text, size_t(size));
        else if (d->m_itemMode == ItemMode::Blob)
            d->decodeBlob(text, size_t(size));
    } else if (d->m_depth == 1 && d->m_element.kind == ElementKind::EnableBlob) {
        d->appendText(text, size_t(size));
    }
}

void XMLCALL StreamParser::Impl::onOther(void *self, const XML_Char *, const XML_Char *)
{
    static_cast<Impl *>(self)->trackEvent();
}

void XMLCALL StreamParser::Impl::onComment(void *self, const XML_Char *)
{
    static_cast<Impl *>(self)->trackEvent();
}

void XMLCALL StreamParser::Impl::onDoctype(void *self, const XML_Char *, const XML_Char *,
                                           const XML_Char *, int)
{
    static_cast<Impl *>(self)->fail("DOCTYPE refused");
}

void XMLCALL StreamParser::Impl::onEntity(void *self, const XML_Char *, int, const XML_Char *, int,
                                          const XML_Char *, const XML_Char *, const XML_Char *,
                                          const XML_Char *)
{
    static_cast<Impl *>(self)->fail("entity declarations refused");
}

StreamParser::StreamParser(const Limits &limits)
    : d(std::make_unique<Impl>(limits))
{
}

StreamParser::~StreamParser() = default;

ParseStep StreamParser::parse(std::string_view &input, Element &element)
{
    return d->parse(input, element);
}

ParseStep StreamParser::finish(Element &element)
{
    return d->finish(element);
}

const std::string &StreamParser::error() const
{
    return d->m_error;
}

uint64_t StreamParser::bytesTaken() const
{
    return d->m_taken;
}

} // namespace ostrax::xml
