/*
 * Implements both halves of object lookup. localSearch scans the chart's star, deep-sky and
 * solar-system lists. The SIMBAD path builds a script URL with simbadScript and simbadQueryUrl,
 * and ObjectSearch::query sends it, gathering the reply bytes under a size cap and a deadline.
 * readSimbadReply decodes those bytes as UTF-8 and feeds each line to a SimbadReplyReader, which
 * fills one MapEntry until an END line closes it, then keeps or refuses it. query's finished
 * handler re-enables the field, logs the outcome and passes each kept entry to the caller's
 * callback in reply order.
 */
#include "ObjectSearch.h"

#include "Defaults.h"
#include "LogColor.h"
#include "OSTRAX.h"
#include "SettingsStore.h"

#include <ostrax/ostrax.h>

#include <QApplication>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>

#include <cmath>
#include <memory>

namespace skychart {

namespace {

// Model absent (tests, tools): nothing is logged.
void logLine(const QString &text, std::optional<LogColor> color)
{
    if (OSTRAX *model = OSTRAX::shared())
        model->log(text, color, false);
}

bool logLevelIs(int level)
{
    // An exact comparison, not a threshold: each level gates its own messages, so the raw reply
    // lines shown at one level are not shown at the other.
    return int(ostrax_get_log_level()) == level;
}

// A number field: the rest of the line, trimmed, must be a number in the C locale
// ("nan" and "inf" read too, and are then refused by the caller).
std::optional<double> parseNumber(QStringView rest)
{
    bool ok = false;
    // Blank or empty text leaves ok false, so there is no value.
    const double value = rest.trimmed().toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

// A finite number; none when unreadable or not finite.
std::optional<double> readNumber(QStringView rest)
{
    const std::optional<double> value = parseNumber(rest);
    return value && std::isfinite(*value) ? value : std::nullopt;
}

// A number that SIMBAD gives but no real object has.
bool within(double value, double low, double high)
{
    // Inclusive at both ends: a right ascension of exactly 360 or a declination of exactly -90
    // passes.
    return value >= low && value <= high;
}

} // namespace

// ---- local search ------------------------------------------------------------------------

std::optional<int32_t> readWholeInteger(QStringView text)
{
    qsizetype i = 0;
    bool negative = false;
    // Only one leading sign is taken; a second sign fails below as a non-digit.
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-')) {
        negative = text[0] == u'-';
        i = 1;
    }
    // Empty text or a bare sign has no digits and gives none.
    if (i == text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
        // Stopping once the magnitude passes 2^31 keeps the 64-bit accumulator from overflowing on
        // long digit runs. 2^31 itself is let through here because -2147483648 fits 32 bits.
        if (value > qint64(1) << 31)
            return std::nullopt;
    }
    value = negative ? -value : value;
    // After the sign is applied, "+2147483648" is refused and "-2147483648" is kept.
    if (value > INT32_MAX || value < INT32_MIN)
        return std::nullopt;
    return int32_t(value);
}

std::vector<SearchHit> localSearch(const QString &text, const ChartObjects &objects)
{
    std::vector<SearchHit> hits;
    // Prefixes and names are both compared in upper case, so matching ignores case.
    QString wanted = text.toUpper();
    if (wanted.startsWith(QLatin1String("HIP"))) {
        // A HIP number finds that star or nothing; it is never matched as a name.
        if (const std::optional<int32_t> n = readWholeInteger(QStringView(wanted).sliced(3))) {
            // The digits must follow "HIP" directly: "HIP 12" or "HIP12a" reads as no number and
            // gives no hits. The first star with that id ends the scan.
            for (const MapEntryPtr &star : objects.stars) {
                if (star->id != *n)
                    continue;
                QString title = QStringLiteral("HIP") + QString::number(*n);
                if (star->name)
                    title += QStringLiteral(", ") + *star->name;
                hits.push_back({title, star});
                break;
            }
        }
        return hits;
    }
    // A prefix whose rest is not a whole integer leaves the text as typed, so "MARS" still
    // searches names for "MARS". The sign is dropped by std::abs on a 64-bit value, so "M-31"
    // becomes "M31".
    for (const QLatin1String prefix : {QLatin1String("IC"), QLatin1String("NGC"), QLatin1String("M")}) {
        if (!wanted.startsWith(prefix))
            continue;
        // "m031" and "M+31" are the catalogue's "M31".
        if (const std::optional<int32_t> n = readWholeInteger(QStringView(wanted).sliced(prefix.size())))
            wanted = prefix + QString::number(std::abs(qint64(*n)));
        break;
    }
    // Empty text is contained in every name, so it finds nothing instead.
    if (wanted.isEmpty())
        return hits;
    // Stars come first, titled with their HIP id; deep-sky and solar-system hits are titled by
    // name alone. Every name containing the text is a hit, with no limit on the count.
    for (const MapEntryPtr &star : objects.stars) {
        if (star->name && star->name->toUpper().contains(wanted))
            hits.push_back({QStringLiteral("HIP%1, %2").arg(star->id).arg(*star->name), star});
    }
    for (const auto *list : {&objects.dsos, &objects.solarsys}) {
        for (const MapEntryPtr &entry : *list) {
            if (entry->name && entry->name->toUpper().contains(wanted))
                hits.push_back({*entry->name, entry});
        }
    }
    return hits;
}

// ---- SIMBAD request ------------------------------------------------------------------------

QString defaultSimbadAddress()
{
    return QStringLiteral("https://simbad.cds.unistra.fr");
}

QString simbadScript(const QString &text)
{
    // One line per field, each introduced by the word the reply is read by; the "\n" are
    // two characters here, which SIMBAD turns into line breaks of the output.
    static const QString format = QStringLiteral(
        "BEGIN\\nRA %COO(d;A;ICRS; J2000)\\nDEC %COO(d;D;ICRS;J2000)\\nPM_RA %PM(A)\\nPM_DEC %PM(D)"
        "\\nPLX %PLX(V)\\nRV %RV(V)\\nTYPE %OTYPE(3)\\nMAG %FLUXLIST(V;F)\\nDIM_X %DIM(X)\\nDIM_Y %DIM(Y)"
        "\\nDIM_ANGLE %DIM(A)\\nID %MAIN_ID\\n%IDLIST\\nEND");
    QString name = text;
    for (QChar &c : name) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    }
    return QStringLiteral("format object \"") + format + QStringLiteral("\"\nquery id ") + name;
}

QUrl simbadQueryUrl(const QString &base, const QString &text)
{
    // StrictMode makes a malformed base invalid rather than repairing it. The check below accepts
    // only http or https with a host, no query and no fragment.
    QUrl url(base.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || url.host().isEmpty() || url.hasQuery() || url.hasFragment())
        return QUrl();
    QString path = url.path();
    while (path.endsWith(u'/'))
        path.chop(1);
    url.setPath(path + QStringLiteral("/simbad/sim-script"));
    // Encoded as a form value: "&", "=", "+" and ";" in a name must not end the value or
    // read as blanks.
    url.setQuery(QStringLiteral("script=") + QString::fromLatin1(QUrl::toPercentEncoding(simbadScript(text))),
                 QUrl::StrictMode);
    // An empty URL tells the caller that the address cannot be used.
    return url.isValid() ? url : QUrl();
}

// ---- SIMBAD reply ---------------------------------------------------------------------------

void SimbadReplyReader::appendName(const QString &text)
{
    // The first name is cut to kMaxNameLength. Later names are added only whole, after a
    // two-character separator, so the name never exceeds that length: with 500 characters held, a
    // 10-character name fits exactly (512) and an 11-character one is skipped.
    if (!m_entry->name) {
        m_entry->name = text.left(kMaxNameLength);
        return;
    }
    // A name that keeps growing stops growing; what it has names the object well enough.
    if (m_entry->name->size() + 2 + text.size() <= kMaxNameLength)
        *m_entry->name += QStringLiteral(", ") + text;
}

void SimbadReplyReader::closeObject()
{
    // An object that ends with no name is dropped without a refusal and counts only in m_closed. A
    // refused object, or a named object beyond the first kMaxObjects kept, is reported by its
    // name.
    if (m_entry->name) {
        if (m_refusal)
            m_refusals.append(*m_entry->name + QStringLiteral(": ") + *m_refusal);
        else if (int(m_entries.size()) >= kMaxObjects)
            m_refusals.append(*m_entry->name + QStringLiteral(": more than %1 objects in one reply").arg(kMaxObjects));
        else
            m_entries.push_back(m_entry);
    }
    // A fresh entry for the next object, so later lines do not change the entries already kept.
    m_entry = MapEntry::init();
    m_refusal.reset();
    ++m_closed;
}

bool SimbadReplyReader::readLine(QStringView line)
{
    // Gives the line after a prefix of the given length; each call passes the length of the prefix
    // just matched.
    const auto rest = [&line](qsizetype prefix) { return line.sliced(prefix); };
    MapEntry &e = *m_entry;
    // The first matching prefix wins, so "ID HIP ", "ID NGC ", "ID IC " and "ID NAME " must be
    // tested before the bare "ID ".
    if (line.startsWith(u"::error")) {
        m_sawError = true;
    } else if (line.startsWith(u"END")) {
        // END closes the object even if no field was read for it.
        closeObject();
        return true;
    } else if (line.startsWith(u"HIP ")) {
        if (const auto n = readWholeInteger(rest(4).trimmed()))
            e.id = *n;
    } else if (line.startsWith(u"NGC ")) {
        appendName(line.toString());
    } else if (line.startsWith(u"IC ")) {
        e.name = line.toString().left(kMaxNameLength);
    } else if (line.startsWith(u"ID HIP ")) {
        if (const auto n = readWholeInteger(rest(7).trimmed()))
            e.id = *n;
    } else if (line.startsWith(u"ID NGC ") || line.startsWith(u"ID IC ")) {
        appendName(rest(3).toString());
    } else if (line.startsWith(u"ID NAME ")) {
        appendName(rest(8).toString());
    } else if (line.startsWith(u"ID ")) {
        appendName(rest(3).toString());
    } else if (line.startsWith(u"NAME ")) {
        appendName(rest(5).toString());
    } else if (line.startsWith(u"RA ")) {
        // Degrees on the wire, hours on the chart. A place off the sky refuses the object.
        if (const auto v = parseNumber(rest(3))) {
            // For example, 180 degrees becomes 12 hours. parseNumber is used rather than
            // readNumber so that "nan" or "inf" refuse the object. A value that does not read at
            // all leaves the place unset.
            if (std::isfinite(*v) && within(*v, 0, 360))
                e.j2kRA = *v / 15.0;
            else
                m_refusal = QStringLiteral("right ascension %1 is not on the sky").arg(*v);
        }
    } else if (line.startsWith(u"DEC ")) {
        if (const auto v = parseNumber(rest(4))) {
            // The same rule as for right ascension: a non-finite value or one outside ±90 refuses
            // the object.
            if (std::isfinite(*v) && within(*v, -90, 90))
                e.j2kDec = *v;
            else
                m_refusal = QStringLiteral("declination %1 is not on the sky").arg(*v);
        }
    } else if (line.startsWith(u"MAG ")) {
        // This field and the ones below are optional: a value that is unreadable, not finite or
        // out of range leaves the entry unchanged and does not refuse the object.
        if (const auto v = readNumber(rest(4)); v && within(*v, -30, 40))
            e.mag = float(*v);
    } else if (line.startsWith(u"DIM_X ") || line.startsWith(u"DIM_Y ")) {
        // Arcminutes as SIMBAD gives them; nothing on the sky is larger than the sky.
        if (const auto v = readNumber(rest(6)); v && within(*v, 0, 21600))
            e.diameter = std::max(e.diameter, float(*v));
    } else if (line.startsWith(u"PM_RA ")) {
        if (const auto v = readNumber(rest(6)); v && within(*v, -1e5, 1e5))
            e.promora = float(*v);
    } else if (line.startsWith(u"PM_DEC ")) {
        if (const auto v = readNumber(rest(7)); v && within(*v, -1e5, 1e5))
            e.promodec = float(*v);
    } else if (line.startsWith(u"PLX ")) {
        if (const auto v = readNumber(rest(4)); v && within(*v, -1e4, 1e4))
            e.px = float(*v);
    } else if (line.startsWith(u"RV ")) {
        if (const auto v = readNumber(rest(3)); v && within(*v, -1e6, 1e6))
            e.rv = float(*v);
    }
    // Every line except END reports that no object was closed.
    return false;
}

SimbadReply readSimbadReply(const QByteArray &data)
{
    SimbadReply reply;
    // The size is checked on the raw bytes, before any decoding.
    if (data.size() > kMaxReplyBytes) {
        reply.problem = ReplyProblem::TooLarge;
        return reply;
    }
    // Stateless: a sequence cut off at the end is an error too, not a wait for more.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(data);
    if (decoder.hasError()) {
        reply.problem = ReplyProblem::NotUtf8;
        return reply;
    }
    SimbadReplyReader reader;
    // A trailing carriage return is removed so that CRLF replies read the same. Each line is both
    // kept in reply.lines for logging and applied to the reader.
    for (QStringView line : QStringView(text).split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        reply.lines.append(line.toString());
        reader.readLine(line);
    }
    // The reply's last line ends with a line feed, so the split gives one empty line more.
    if (!reply.lines.isEmpty() && reply.lines.last().isEmpty() && text.endsWith(u'\n'))
        reply.lines.removeLast();
    reply.entries = reader.entries();
    reply.refusals = reader.refusals();
    reply.objectsClosed = reader.objectsClosed();
    // A problem is set only when nothing was kept, and the most specific reason is chosen:
    // refusals first, then SIMBAD's error section, then nothing recognised. A reply with any kept
    // entry has the problem None, even if other objects were refused.
    if (reply.entries.empty()) {
        if (!reply.refusals.isEmpty())
            reply.problem = ReplyProblem::Refused;
        else if (reader.sawErrorSection())
            reply.problem = ReplyProblem::NothingFound;
        else
            reply.problem = ReplyProblem::NothingUnderstood;
    }
    return reply;
}

// ---- the query ------------------------------------------------------------------------------

ObjectSearch::ObjectSearch(QObject *parent) : QObject(parent) {}

bool ObjectSearch::query(const QString &text, QLineEdit *field, std::function<void(const MapEntryPtr &)> onEntry)
{
    // Only one query runs at a time; a second call sends nothing.
    if (m_running)
        return false;
    const QVariant stored = userDefaults().value(QString::fromLatin1(kSimbadAddressKey));
    // A setting that is not a string, including one never stored, falls back to the default
    // address.
    const QString base = stored.typeId() == QMetaType::QString ? stored.toString() : defaultSimbadAddress();
    const QUrl url = simbadQueryUrl(base, text);
    if (url.isEmpty()) {
        logLine(QStringLiteral("SIMBAD address \"%1\" is not an http or https address").arg(base), LogColor::SystemRed);
        return false;
    }
    if (!m_manager)
        m_manager = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    // Always goes to the network, so a cached reply is never used.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // This time-out counts only silence; the QTimer below bounds the whole query.
    request.setTransferTimeout(m_timeoutMs);

    QPointer<QLineEdit> guardedField(field);
    // Disabling the field moves the focus on; it comes back with the reply unless the
    // user has put it elsewhere meanwhile.
    const bool hadFocus = field && field->hasFocus();
    if (field)
        field->setEnabled(false); // a second query cannot start meanwhile
    // Read after the field is disabled, so it records where the focus went. The reply gives the
    // focus back only if it is still there.
    QPointer<QWidget> focusMovedTo = hadFocus ? QApplication::focusWidget() : nullptr;
    m_running = true;
    if (logLevelIs(1))
        logLine(QStringLiteral("Waiting for SIMBAD response..."), LogColor::SystemOrange);

    struct Progress
    {
        QByteArray data;
        bool tooLarge = false;
        bool timedOut = false;
    };
    // Shared by this reply's lambdas, so the collected bytes live as long as any of them.
    auto progress = std::make_shared<Progress>();
    QNetworkReply *reply = m_manager->get(request);
    connect(reply, &QNetworkReply::readyRead, this, [reply, progress] {
        if (progress->tooLarge)
            return;
        // At most one byte beyond the cap is read: with 262144 as the cap, reaching 262145 bytes
        // proves the reply too large without buffering more, and the reply is aborted.
        progress->data += reply->read(kMaxReplyBytes + 1 - progress->data.size());
        if (progress->data.size() > kMaxReplyBytes) {
            progress->tooLarge = true;
            reply->abort();
        }
    });
    // The transfer time-out only counts silence; this one bounds a trickling reply too.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    // The timer is a child of the reply and is deleted with it, so a deadline cannot fire for a
    // reply that is gone.
    connect(deadline, &QTimer::timeout, reply, [reply, progress] {
        progress->timedOut = true;
        reply->abort();
    });
    deadline->start(m_timeoutMs);
    connect(reply, &QNetworkReply::finished, this, [this, reply, progress, guardedField, hadFocus, focusMovedTo, text,
                                                    onEntry] {
        // Collects whatever is still unread after the last readyRead, within the same cap.
        if (!progress->tooLarge && reply->isOpen())
            progress->data += reply->read(kMaxReplyBytes + 1 - progress->data.size());
        // Aborting, whether by the deadline or by the size cap, reports OperationCanceledError, so
        // a cancel counts as a time-out here. The size case is caught first below.
        const bool timedOut = progress->timedOut || reply->error() == QNetworkReply::TimeoutError
                              || reply->error() == QNetworkReply::OperationCanceledError;
        const QString error = reply->errorString();
        // deleteLater, because the reply is still emitting finished.
        reply->deleteLater();
        // Cleared before onEntry and finished run, so either may start a new query.
        m_running = false;
        if (guardedField) {
            guardedField->setEnabled(true);
            if (hadFocus && QApplication::focusWidget() == focusMovedTo)
                guardedField->setFocus(Qt::OtherFocusReason);
        }
        // The size check is repeated because the last read can also cross the cap.
        if (progress->tooLarge || progress->data.size() > kMaxReplyBytes) {
            logLine(QStringLiteral("SIMBAD reply refused: larger than %1 KiB").arg(kMaxReplyBytes / 1024),
                    LogColor::SystemOrange);
        } else if (timedOut && !progress->tooLarge) {
            logLine(QStringLiteral("Failed to connect to SIMBAD..."), LogColor::SystemRed);
            logLine(QStringLiteral("SIMBAD gave no whole answer within %1 s").arg(m_timeoutMs / 1000.0), std::nullopt);
        } else if (progress->data.isEmpty()) {
            logLine(QStringLiteral("Failed to connect to SIMBAD..."), LogColor::SystemRed);
            logLine(QStringLiteral("SIMBAD: %1").arg(error), std::nullopt);
        } else {
            // A reply that carries bytes is read even if the network reported an error.
            const SimbadReply read = readSimbadReply(progress->data);
            if (logLevelIs(2)) {
                for (const QString &line : read.lines)
                    logLine(line, LogColor::ControlText);
            }
            for (const MapEntryPtr &entry : read.entries) {
                if (onEntry)
                    onEntry(entry);
            }
            if (logLevelIs(1)) {
                // One progress line for each END read, whether or not the object had a name.
                for (int i = 0; i < read.objectsClosed; ++i)
                    logLine(QStringLiteral("Processed SIMBAD response"), LogColor::SystemOrange);
            }
            if (!read.refusals.isEmpty())
                logLine(QStringLiteral("SIMBAD reply refused in part: ") + read.refusals.join(QStringLiteral("; ")),
                        LogColor::SystemOrange);
            // TooLarge cannot arise here because the size was checked above. None and Refused add
            // no line, since the refusals were already logged just before.
            switch (read.problem) {
            case ReplyProblem::None:
            case ReplyProblem::Refused:
            case ReplyProblem::TooLarge:
                break;
            case ReplyProblem::NotUtf8:
                logLine(QStringLiteral("SIMBAD reply not understood: it is not UTF-8 text"), LogColor::SystemOrange);
                break;
            case ReplyProblem::NothingFound:
                logLine(QStringLiteral("SIMBAD knows no object \"%1\"").arg(text), LogColor::SystemOrange);
                break;
            case ReplyProblem::NothingUnderstood:
                logLine(QStringLiteral("SIMBAD reply not understood: no named object in it"), LogColor::SystemOrange);
                break;
            }
        }
        // Emitted on every path through the handler, after the field has been enabled again.
        emit finished();
    });
    return true;
}

} // namespace skychart
