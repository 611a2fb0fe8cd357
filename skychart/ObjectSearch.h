// ObjectSearch: looking objects up by name or catalogue number, first among the chart's
// own objects, then in the SIMBAD database through its script query service. A SIMBAD
// query asks for the object's place, motions, magnitude, size and identifiers in a
// fixed line format and reads the reply line by line into fresh entries.
//
// The reply is outside input: it is read only up to kMaxReplyBytes, must be UTF-8,
// yields at most kMaxObjects objects, and an object whose place is not a place on the
// sky is refused. A query that gets no answer is given up after a bounded time.
//
// Main thread; the request runs in Qt's network access and completes on the main thread.
#pragma once

#include "ChartObjects.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

class QLineEdit;
class QNetworkAccessManager;

namespace skychart {

// ---- local search ------------------------------------------------------------------
struct SearchHit
{
    QString title;
    MapEntryPtr entry;
};

// A whole decimal integer: an optional sign and digits, nothing else; none when it does
// not fit 32 bits.
std::optional<int32_t> readWholeInteger(QStringView text);

// The chart's own objects matching text: "HIP" and a number finds that star alone; an
// "IC", "NGC" or "M" prefix with a number is matched in its plain form ("m031" as
// "M31"); any other text is matched within the names of stars, deep-sky objects and
// solar-system bodies, without regard to case.
std::vector<SearchHit> localSearch(const QString &text, const ChartObjects &objects);

// Texts longer than this many bytes of UTF-8 are also looked up on SIMBAD.
inline constexpr int kLocalOnlyBytes = 3;

// ---- SIMBAD request ---------------------------------------------------------------
// The setting holding the service's base address, and its fallback.
inline constexpr const char *kSimbadAddressKey = "simbadBaseAddress";
QString defaultSimbadAddress();

// The script asking for the object named text. Line breaks and other control
// characters in text become blanks: they would start further script commands.
QString simbadScript(const QString &text);
// base (http or https, no query) + "/simbad/sim-script?script=" + the script encoded as
// a form value; an empty URL when base is not such an address.
QUrl simbadQueryUrl(const QString &base, const QString &text);

// ---- SIMBAD reply ---------------------------------------------------------------------
inline constexpr qint64 kMaxReplyBytes = 256 * 1024;
inline constexpr int kMaxObjects = 100;
inline constexpr int kMaxNameLength = 512;

// Reads a reply one line at a time, as the lines arrive in order.
class SimbadReplyReader
{
public:
    // Applies one line (without its line feed). True when the line closed an object.
    bool readLine(QStringView line);
    // The objects closed so far that had a name and a place on the sky.
    const std::vector<MapEntryPtr> &entries() const { return m_entries; }
    // Why objects were left out, one text per refused object.
    const QStringList &refusals() const { return m_refusals; }
    // The reply carried SIMBAD's error section (the object is unknown to it).
    bool sawErrorSection() const { return m_sawError; }
    // "END" lines read, named objects or not.
    int objectsClosed() const { return m_closed; }

private:
    void appendName(const QString &text);
    void closeObject();

    MapEntryPtr m_entry = MapEntry::init();
    std::optional<QString> m_refusal; // why the current object cannot be used
    std::vector<MapEntryPtr> m_entries;
    QStringList m_refusals;
    bool m_sawError = false;
    int m_closed = 0;
};

enum class ReplyProblem {
    None,              // at least one object read
    NotUtf8,
    TooLarge,
    NothingFound,      // SIMBAD answered that it has no such object
    NothingUnderstood, // no named object closed by "END"
    Refused,           // objects were there, but none with a place on the sky
};

struct SimbadReply
{
    std::vector<MapEntryPtr> entries;
    QStringList lines;
    QStringList refusals;
    int objectsClosed = 0;
    ReplyProblem problem = ReplyProblem::None;
};

// The whole reply at once (the reading ObjectSearch does, for tests and tools).
SimbadReply readSimbadReply(const QByteArray &data);

// ---- the query ------------------------------------------------------------------------
class ObjectSearch : public QObject
{
    Q_OBJECT
public:
    explicit ObjectSearch(QObject *parent = nullptr);

    // Sends the query for text to the address of the setting kSimbadAddressKey; field
    // stays disabled until the reply or the failure (it may go away meanwhile). Each
    // object read is handed to onEntry in reply order. False when nothing was sent:
    // the address is not usable (logged) or a query still runs.
    bool query(const QString &text, QLineEdit *field, std::function<void(const MapEntryPtr &)> onEntry);
    bool isQuerying() const { return m_running; }

    // The longest a query may take in all; 10 seconds unless a test shortens it.
    void setTimeout(int milliseconds) { m_timeoutMs = milliseconds; }

signals:
    // The query ended, well or not; the field is enabled again.
    void finished();

private:
    void readReply(const QByteArray &data, const QString &text);

    QNetworkAccessManager *m_manager = nullptr; // made at the first query
    int m_timeoutMs = 10000;
    bool m_running = false;
};

} // namespace skychart
