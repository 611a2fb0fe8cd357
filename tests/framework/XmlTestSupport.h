// XmlTestSupport.h: helpers shared by the codec tests: feeding a stream in chunks,
// describing elements as one comparable text, reading fixtures.
#pragma once

#include "StreamParser.h"
#include "Values.h"
#include "Writer.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace xmltest {

using namespace ostrax::xml;

// Outcome of feeding one text through one StreamParser: the elements in the order they came out,
// whether and why the parser stopped with an error, and how many bytes it took. Elements that came
// out before an error stay in `elements`.
struct Parsed
{
    std::vector<Element> elements;
    // Set at the first Error step. No element is added after it, because the helpers return or
    // stop at that point.
    bool failed = false;
    std::string error;
    // Copied from parser.bytesTaken() after the last call in parseAll, on the error path as well.
    // parseSplit never sets it, so it stays 0 there.
    uint64_t taken = 0;
    size_t heldBack = 0; // elements that came out only when the stream ended
};

// Ends the stream: collects what the parser still held back, then its verdict.
inline void finishInto(StreamParser &parser, Parsed &result)
{
    // One Element is reused for every call. Each Element step moves its content into the result
    // before finish is asked for the next one.
    Element element;
    ParseStep step;
    // finish may hand out several elements, one per call, before it returns a step other than
    // Element. All of them are counted as held back, because only the end of the stream released
    // them.
    while ((step = parser.finish(element)) == ParseStep::Element) {
        result.elements.push_back(std::move(element));
        ++result.heldBack;
    }
    // Any final step other than Element or Error leaves the verdict as success.
    if (step == ParseStep::Error) {
        result.failed = true;
        result.error = parser.error();
    }
}

// Feeds `text` in chunks of `chunk` bytes (the last one shorter), then ends the stream.
inline Parsed parseAll(std::string_view text, size_t chunk = SIZE_MAX, const Limits &limits = Limits())
{
    // A default-constructed Parsed reports success with no elements. An empty text still runs one
    // parse call with an empty piece, because the loop below is a do-while, and then runs finish.
    Parsed result;
    StreamParser parser(limits);
    // `chunk` must be at least 1, or pos never advances on a non-empty text.
    size_t pos = 0;
    do {
        // The std::min keeps the last piece short and avoids overflow with the SIZE_MAX default.
        // For example, 10 bytes with chunk 4 give pieces of 4, 4 and 2.
        std::string_view piece = text.substr(pos, std::min(chunk, text.size() - pos));
        pos += piece.size();
        Element element;
        ParseStep step;
        // The same piece is passed again after each Element step, until the step is something
        // else. So every element complete in this chunk comes out before the next chunk is fed.
        while ((step = parser.parse(piece, element)) == ParseStep::Element)
            result.elements.push_back(std::move(element));
        // On an error the stream is not finished: the result shows the state at the failing chunk,
        // and finishInto is skipped.
        if (step == ParseStep::Error) {
            result.failed = true;
            result.error = parser.error();
            result.taken = parser.bytesTaken();
            return result;
        }
    } while (pos < text.size());
    // Only a stream fed to its end without error reaches finish. Its held-back elements and final
    // verdict are added here.
    finishInto(parser, result);
    result.taken = parser.bytesTaken();
    return result;
}

// Feeds `text` split once at `split`.
inline Parsed parseSplit(std::string_view text, size_t split)
{
    // Uses the default Limits. `split` must not exceed text.size(), since std::string_view::substr
    // throws std::out_of_range past the end. A split of 0 or of text.size() feeds one empty piece.
    Parsed result;
    StreamParser parser;
    // Exactly two pieces: everything before `split`, then the rest. Each piece is drained in the
    // same way as in parseAll.
    for (std::string_view piece : {text.substr(0, split), text.substr(split)}) {
        Element element;
        ParseStep step;
        while ((step = parser.parse(piece, element)) == ParseStep::Element)
            result.elements.push_back(std::move(element));
        if (step == ParseStep::Error) {
            result.failed = true;
            result.error = parser.error();
            return result;
        }
    }
    finishInto(parser, result);
    return result;
}

// Indexed by the enumerator's integer value. The twelve names must therefore stay in the order of
// ElementKind's declaration, or descriptions will name the wrong kind.
inline QString kindName(ElementKind kind)
{
    static const char *const names[] = {"DefVector", "SetVector", "NewVector", "DelProperty",
                                        "Message", "GetProperties", "EnableBlob", "Authenticate",
                                        "PingRequest", "PingReply", "Unknown", "Rejected"};
    return QString::fromLatin1(names[int(kind)]);
}

// Uses the library's own number formatting, so described values are spelled the same way the
// writer spells them.
inline QString number(double value)
{
    return QString::fromStdString(formatNumber(value));
}

// "-" marks an absent value, so a missing bound and a bound of 0 describe differently.
inline QString optionalNumber(const std::optional<double> &value)
{
    return value ? number(*value) : QStringLiteral("-");
}

// Every field of an element in one line per part, BLOB bytes as length and SHA-1,
// so that comparisons print what differs.
inline QString describe(const Element &e)
{
    // Multi-argument QString::arg fills the lowest-numbered remaining placeholders in order. Each
    // following single .arg takes the next number. State prints as -1 when it is absent.
    QStringList lines;
    lines << QStringLiteral("%1 type=%2 tag=%3 device=%4 name=%5 label=%6 group=%7")
                 .arg(kindName(e.kind))
                 .arg(int(e.type))
                 .arg(QString::fromStdString(e.tag), QString::fromStdString(e.device),
                      QString::fromStdString(e.name), QString::fromStdString(e.label),
                      QString::fromStdString(e.group));
    lines << QStringLiteral("state=%1 perm=%2 rule=%3 timeout=%4 timestamp=%5 message=%6")
                 .arg(e.state ? int(*e.state) : -1)
                 .arg(int(e.perm))
                 .arg(int(e.rule))
                 .arg(optionalNumber(e.timeout), QString::fromStdString(e.timestamp),
                      QString::fromStdString(e.message));
    lines << QStringLiteral("version=%1 mode=%2 token=%3 uid=%4")
                 .arg(QString::fromStdString(e.version))
                 .arg(int(e.blobMode))
                 .arg(e.token)
                 .arg(QString::fromStdString(e.uid));
    // A null blob becomes an empty QByteArray. It is hashed like any other, so two items without
    // BLOBs describe alike.
    for (const Item &item : e.items) {
        const QByteArray blob = item.blob ? QByteArray(reinterpret_cast<const char *>(item.blob.get()),
                                                       qsizetype(item.blobLength))
                                          : QByteArray();
        // The first .arg fills %1 to %8, and the single calls then fill %9 to %13. The hash is cut
        // to its first 12 hex digits (6 bytes of SHA-1), which is enough to tell differing
        // payloads apart in a failure message.
        lines << QStringLiteral("  item name=%1 label=%2 format=%3 text=%4 number=%5 min=%6 max=%7 "
                                "step=%8 on=%9 light=%10 blob=%11:%12 size=%13")
                     .arg(QString::fromStdString(item.name), QString::fromStdString(item.label),
                          QString::fromStdString(item.format), QString::fromStdString(item.text),
                          number(item.number), optionalNumber(item.min), optionalNumber(item.max),
                          optionalNumber(item.step))
                     .arg(item.on)
                     .arg(int(item.light))
                     .arg(item.blobLength)
                     .arg(QString::fromLatin1(QCryptographicHash::hash(blob, QCryptographicHash::Sha1).toHex().left(12)))
                     .arg(item.blobSize);
    }
    // Reasons the parser gave for parts it dropped, one line each, after all items.
    for (const std::string &reason : e.dropped)
        lines << QStringLiteral("  dropped: %1").arg(QString::fromStdString(reason));
    return lines.join(QLatin1Char('\n'));
}

// Joins element descriptions with a "----" line, so comparing two vectors as strings shows both
// count and content differences.
inline QString describeAll(const std::vector<Element> &elements)
{
    QStringList all;
    for (const Element &e : elements)
        all << describe(e);
    return all.join(QStringLiteral("\n----\n"));
}

// The directory comes from the OSTRAX_SOURCE_DIR macro at compile time. A file that cannot be
// opened yields an empty string, which looks the same as an empty fixture.
inline std::string readFixture(const char *name)
{
    QFile file(QStringLiteral(OSTRAX_SOURCE_DIR "/tests/fixtures/indi/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

// Same byte view that describe hashes, for tests that compare payloads directly. A null blob gives
// an empty array.
inline QByteArray blobOf(const Item &item)
{
    return item.blob ? QByteArray(reinterpret_cast<const char *>(item.blob.get()), qsizetype(item.blobLength))
                     : QByteArray();
}

} // namespace xmltest
