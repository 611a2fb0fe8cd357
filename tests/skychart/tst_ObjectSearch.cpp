// tst_ObjectSearch.cpp: looking objects up. The local rules against the built-in
// catalogues; the SIMBAD script and address; replies written in the service's script
// output format (sections "::script::", "::console::", "::error::", "::data::", one
// object between "BEGIN" and "END" per the format we ask for) read line by line; and the
// whole search through the chart's field and menu against a small HTTP server on
// loopback standing in for SIMBAD: a hit, no hit, a server error, no server, a time-out
// and replies that are too large, not UTF-8 or absurd.
#include "MapView.h"
#include "MapViewDelegate.h"
#include "ObjectSearch.h"

#include "Dispatch.h"
#include "EventJournal.h"
#include "OSTRAX.h"
#include "SettingsStore.h"
#include "TinyHttpServer.h"

#include <ostrax/ostrax.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>

#include <cmath>

using namespace skychart;

namespace {

// The path the chart appends to the SIMBAD base address; the tests register replies on it and read
// back what arrived there.
const QString kScriptPath = QStringLiteral("/simbad/sim-script");

// Builds a section header as the service writes it: two colons, the name, then colons up to 88
// characters, and a blank line. For "data" that is "::data" followed by 82 colons (88 - 2 - 4),
// then two line feeds.
QByteArray section(const char *name)
{
    return QByteArray("::") + name + QByteArray(88 - 2 - int(qstrlen(name)), ':') + "\n\n";
}

// A reply as the service writes it for our script: the script echoed, the console, then
// the data (or the error).
QByteArray reply(const QString &text, const QByteArray &data, const QByteArray &error = QByteArray())
{
    // The echoed script only has to look like the service's. readSimbadReply is expected to skip
    // it, and the object lines come from the data section alone.
    QByteArray out = section("script");
    out += "format object \"BEGIN\\nRA %COO(d;A;ICRS; J2000)\\n...\\nEND\"\nquery id " + text.toUtf8() + "\n\n";
    out += section("console");
    out += "C.D.S.  -  SIMBAD4 rel 1.8  -  2024.05.06CEST14:23:51\ntotal execution time: 0.006 secs\n\n";
    // The error section comes before the data section, and each is left out when its text is
    // empty. So reply(text, QByteArray()) holds only the script and console sections.
    if (!error.isEmpty())
        out += section("error") + error + "\n";
    if (!data.isEmpty())
        out += section("data") + data;
    return out;
}

// A data block in the format the script asks for. "~" marks a value SIMBAD does not have, and the
// lines after the ID line are further identifiers without a prefix. replyLines expects the name "M
// 31, Andromeda Galaxy, NGC   224", built from the ID, NAME and NGC lines, with the blanks kept.
const QByteArray kAndromeda = "BEGIN\n"
                              "RA 010.684708\n"
                              "DEC +41.268750\n"
                              "PM_RA ~\n"
                              "PM_DEC ~\n"
                              "PLX ~\n"
                              "RV -300\n"
                              "TYPE AGN\n"
                              "MAG 3.44\n"
                              "DIM_X 199.53\n"
                              "DIM_Y 70.79\n"
                              "DIM_ANGLE 35\n"
                              "ID M  31\n"
                              "2MASX J00424433+4116074\n"
                              "LEDA 2557\n"
                              "M  31\n"
                              "NAME Andromeda Galaxy\n"
                              "NGC   224\n"
                              "UGC 454\n"
                              "END\n";

// A star block whose HIP line gives the entry its id, 27989. Its DIM_X, DIM_Y and DIM_ANGLE are
// "~", so the diameter stays 0.
const QByteArray kBetelgeuse = "BEGIN\n"
                               "RA 088.79293899\n"
                               "DEC +07.40706400\n"
                               "PM_RA 27.54\n"
                               "PM_DEC 11.30\n"
                               "PLX 6.55\n"
                               "RV 21.91\n"
                               "TYPE s*r\n"
                               "MAG 0.42\n"
                               "DIM_X ~\n"
                               "DIM_Y ~\n"
                               "DIM_ANGLE ~\n"
                               "ID * alf Ori\n"
                               "HD  39801\n"
                               "HIP 27989\n"
                               "HR  2061\n"
                               "NAME Betelgeuse\n"
                               "* 58 Ori\n"
                               "END\n";

// Keeps every entry the view reports, in call order, so a test can compare the whole list of
// selections and history additions.
struct RecordingDelegate : MapViewDelegate
{
    void selectedWithEntry(const MapEntryPtr &entry) override { selected.append(entry); }
    void addHistoryWithEntry(const MapEntryPtr &entry) override { history.append(entry); }
    QList<MapEntryPtr> selected;
    QList<MapEntryPtr> history;
};

// The menu's item texts in order, headers included. The search tests compare them against the
// expected section headers and hits.
QStringList titles(const QMenu *menu)
{
    QStringList list;
    for (const QAction *action : menu->actions())
        list.append(action->text());
    return list;
}

// The titles of the local hits in the order localSearch returned them.
QStringList titles(const std::vector<SearchHit> &hits)
{
    QStringList list;
    for (const SearchHit &hit : hits)
        list.append(hit.title);
    return list;
}

} // namespace

// The model and the server are built once for the whole run, while the chart, the field and the
// delegate's lists are made fresh before each test.
class tst_ObjectSearch : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void wholeIntegers_data();
    void wholeIntegers();
    void localPrefixesAndNames_data();
    void localPrefixesAndNames();
    void scriptAndAddress();
    void addressesRefused_data();
    void addressesRefused();
    void replyLines_data();
    void replyLines();
    void repliesRefused_data();
    void repliesRefused();
    void searchWithAHit();
    void searchWithoutHit_data();
    void searchWithoutHit();
    void searchTimesOut();
    void shortTextStaysLocal();

private:
    // The chart with its search field, searching for text against the server.
    void search(const QString &text);
    QStringList messagesSince(qsizetype from) const;

    // Built in initTestCase and shared by every test.
    OSTRAX *m_model = nullptr;
    // Collects the log lines. messagesSince reads the ones a test produced by starting from the
    // count taken before the search.
    EventJournal m_journal;
    // One loopback server for all tests. init points the SIMBAD address setting at it again before
    // every test, because some tests overwrite that setting.
    std::unique_ptr<TinyHttpServer> m_server;
    // Replaced in init, so the previous test's view and its search menu are destroyed first.
    std::unique_ptr<MapView> m_view;
    std::unique_ptr<QLineEdit> m_field;
    RecordingDelegate m_delegate;
};

void tst_ObjectSearch::initTestCase()
{
    // The main queue has to exist before the model starts, because the model's greeting is
    // delivered through it.
    dispatch::initMainQueue();
    m_model = new OSTRAX; // never deleted, like the application's
    m_journal.setOstrax(m_model);
    m_model->start(false, false);
    // The model's greeting comes through the main queue; it must not land among a
    // search's lines.
    QTRY_VERIFY_WITH_TIMEOUT(messagesSince(0).contains("OSTRAX Started..."), 5000);
    // Started after the greeting has arrived, so no server activity can come before that point.
    m_server = std::make_unique<TinyHttpServer>();
}

void tst_ObjectSearch::init()
{
    // Level 0 is the default for every test. searchWithAHit raises it to check which reply lines
    // reach the log.
    ostrax_set_log_level(0);
    // The base URL of the loopback server with an empty path. simbadQueryUrl then appends the
    // script path to it.
    platform::SettingsStore::instance().setValue(kSimbadAddressKey, m_server->url(QString()));
    m_view = std::make_unique<MapView>(QRectF(0, 0, 1024, 1024), CatalogTables());
    m_field = std::make_unique<QLineEdit>();
    m_view->objectSearch = m_field.get();
    m_view->delegate = &m_delegate;
    // Clears both lists for this test. The view keeps pointing at the same member, which is only
    // overwritten.
    m_delegate = RecordingDelegate();
    // Reset each time because searchTimesOut lowers the time-out to 700 ms.
    m_view->objectSearchService()->setTimeout(10000);
}

void tst_ObjectSearch::search(const QString &text)
{
    m_field->setText(text);
    // The field itself is passed as the sender. shortTextStaysLocal shows that a different sender
    // starts no search.
    m_view->searchAction(m_field.get());
}

QStringList tst_ObjectSearch::messagesSince(qsizetype from) const
{
    QStringList list;
    // Starting past the end gives an empty list. A count taken before a search therefore yields
    // only that search's lines.
    for (qsizetype i = from; i < m_journal.messages.size(); ++i)
        list.append(m_journal.messages[i].text);
    return list;
}

void tst_ObjectSearch::wholeIntegers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("reads");
    // readWholeInteger accepts only optional sign plus ASCII digits filling the whole text, within
    // the 32-bit range. A blank or a letter anywhere makes it fail.
    QTest::newRow("digits") << "32349" << 32349 << true;
    QTest::newRow("a sign") << "-31" << -31 << true;
    QTest::newRow("leading zeros") << "031" << 31 << true;
    QTest::newRow("a blank before") << " 31" << 0 << false;
    QTest::newRow("a blank after") << "31 " << 0 << false;
    QTest::newRow("a letter after") << "31a" << 0 << false;
    QTest::newRow("a sign alone") << "+" << 0 << false;
    QTest::newRow("empty") << "" << 0 << false;
    // 2147483648 is one more than INT32_MAX and is refused. Its negative, in the next row, is
    // exactly INT32_MIN and is accepted.
    QTest::newRow("beyond 32 bits") << "2147483648" << 0 << false;
    QTest::newRow("the lowest") << "-2147483648" << int(INT32_MIN) << true;
    QTest::newRow("far beyond") << "99999999999999999999" << 0 << false;
    // Digits from other scripts do not count as digits.
    QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("\u0663\u0661") << 0 << false;
}

void tst_ObjectSearch::wholeIntegers()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    QFETCH(bool, reads);
    const std::optional<int32_t> n = readWholeInteger(text);
    QCOMPARE(n.has_value(), reads);
    // The value is only compared when the text is expected to read, because a refused text has no
    // value.
    if (reads)
        QCOMPARE(*n, value);
}

void tst_ObjectSearch::localPrefixesAndNames_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("first"); // the first hits, in order
    // With -1 only the first hits are checked. "ngc224" is also found inside other names, so its
    // total count is left open.
    QTest::addColumn<int>("count");          // -1: any number
    // "hip" is case-insensitive, and the rest must read as a whole integer. That is why
    // "HIP+32349" finds Sirius, while "HIP 32349" with its blank and "hipparcos" find nothing.
    QTest::newRow("hip and a number: that star alone") << "hip32349" << QStringList{"HIP32349, Sirius"} << 1;
    QTest::newRow("HIP, a sign and a number") << "HIP+32349" << QStringList{"HIP32349, Sirius"} << 1;
    QTest::newRow("HIP with a blank: nothing here") << "HIP 32349" << QStringList() << 0;
    QTest::newRow("HIP of no star") << "HIP1" << QStringList() << 0;
    QTest::newRow("HIP and letters: never a name") << "hipparcos" << QStringList() << 0;
    // The number after the prefix loses its leading zeros, so "m031" reaches M31, and "ic0434"
    // reaches IC434 in a later row.
    QTest::newRow("m031 is M31") << "m031" << QStringList{"M31, NGC224, Andromeda Galaxy"} << 1;
    QTest::newRow("ngc 224 with its blank stays as typed") << "ngc 224" << QStringList() << 0;
    QTest::newRow("NGC224 within a Messier object's name") << "ngc224" << QStringList{"M31, NGC224, Andromeda Galaxy"} << -1;
    QTest::newRow("IC with leading zeros") << "ic0434" << QStringList{"IC434"} << 1;
    // Name matches put the stars first and the planet after them: "Marsic" comes before "Mars".
    QTest::newRow("a planet by name, after the stars") << "mars" << QStringList{"HIP79043, Marsic", "Mars"} << 2;
    QTest::newRow("a star by part of its name") << "betelg" << QStringList{"HIP27989, Betelgeuse"} << 1;
    QTest::newRow("deep-sky objects in catalogue order")
        << "PLEIA" << QStringList{"M45, Pleiades", "IC2602, Southern Pleiades"} << 2;
    QTest::newRow("empty text") << "" << QStringList() << 0;
}

void tst_ObjectSearch::localPrefixesAndNames()
{
    QFETCH(QString, text);
    QFETCH(QStringList, first);
    QFETCH(int, count);
    // Static, so the built-in tables are loaded once and every row searches the same objects.
    static const ChartObjects objects = loadChartObjects(builtInTables());
    const std::vector<SearchHit> hits = localSearch(text, objects);
    const QStringList found = titles(hits);
    // On failure, the titles that were found are printed, separated by " | ".
    if (count >= 0)
        QVERIFY2(found.size() == count, qPrintable(found.join(" | ")));
    QVERIFY2(found.mid(0, first.size()) == first, qPrintable(found.join(" | ")));
    for (const SearchHit &hit : hits)
        QVERIFY(hit.entry);
}

void tst_ObjectSearch::scriptAndAddress()
{
    const QString script = simbadScript(QStringLiteral("M31"));
    // The fixed part of the script is 248 characters, and the searched text is added unchanged.
    // "M31" adds 3, which the subtraction removes.
    QCOMPARE(script.size() - 3, 248); // the fixed part and the text
    QVERIFY(script.startsWith("format object \"BEGIN\\nRA %COO(d;A;ICRS; J2000)\\nDEC %COO(d;D;ICRS;J2000)\\n"));
    QVERIFY(script.endsWith("\\nID %MAIN_ID\\n%IDLIST\\nEND\"\nquery id M31"));
    // The only real line feed is the one between "format object ..." and "query id ...". The "\\n"
    // sequences inside the format string are a backslash and an n.
    QCOMPARE(script.count('\n'), 1); // one real line break: the two lines of the script

    // The text exactly as typed, but a line break cannot start a command of its own.
    QVERIFY(simbadScript("ngc 224").endsWith("query id ngc 224"));
    // A line feed in the text becomes a blank, so "output file=x" stays part of the query id and
    // cannot become a command of its own. The next check applies the same to U+2028 and a carriage
    // return.
    QVERIFY(simbadScript("M31\noutput file=x").endsWith("query id M31 output file=x"));
    QCOMPARE(simbadScript("a\u2028b\rc").count('\n'), 1);

    // Delimiters of a query stay inside the value.
    const QString text = QStringLiteral("A&B=C+D;E#F%G \"H\" \u00e9");
    // The base keeps its own path, so "/mirror/" plus "simbad/sim-script" gives
    // "/mirror/simbad/sim-script".
    const QUrl url = simbadQueryUrl(QStringLiteral("https://simbad.example.org/mirror/"), text);
    QVERIFY(url.isValid());
    QCOMPARE(url.scheme(), QStringLiteral("https"));
    QCOMPARE(url.path(), QStringLiteral("/mirror/simbad/sim-script"));
    const QUrlQuery query(url);
    QCOMPARE(query.queryItems().size(), 1);
    QCOMPARE(query.queryItemValue("script", QUrl::FullyDecoded), simbadScript(text));
    // With no '+' in the encoded URL, a '+' in the text is sent percent-encoded and blanks are not
    // sent as '+'. A form decoder would otherwise read a '+' back as a blank.
    QVERIFY(!url.toEncoded().contains('+'));
    QCOMPARE(defaultSimbadAddress().left(8), QStringLiteral("https://"));
}

void tst_ObjectSearch::addressesRefused_data()
{
    QTest::addColumn<QString>("base");
    // These rows cover a non-http scheme, a bare host without a scheme, a base that already has a
    // query, an empty text and a URL that does not parse.
    QTest::newRow("a file") << "file:///etc/passwd";
    QTest::newRow("no scheme") << "simbad.example.org";
    QTest::newRow("a query of its own") << "https://simbad.example.org/?a=b";
    QTest::newRow("empty") << "";
    QTest::newRow("not a URL") << "http://[::1";
}

void tst_ObjectSearch::addressesRefused()
{
    QFETCH(QString, base);
    QVERIFY(simbadQueryUrl(base, "M31").isEmpty());
    // Through the field: nothing is sent, the field stays enabled, the log says why.
    platform::SettingsStore::instance().setValue(kSimbadAddressKey, base);
    const qsizetype before = m_journal.messages.size();
    // "Vega star" is longer than three bytes, so it would go to SIMBAD if the address were
    // accepted.
    search("Vega star");
    QVERIFY(m_field->isEnabled());
    QVERIFY(!m_view->objectSearchService()->isQuerying());
    // The test waits for the log line, and only lines logged after this search are searched.
    QTRY_VERIFY(messagesSince(before).join('\n').contains("is not an http or https address"));
}

void tst_ObjectSearch::replyLines_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<int>>("ids");
    // The expected right ascension is in hours. The reply gives it in degrees, and the reader
    // divides by 15.
    QTest::addColumn<double>("firstRA"); // hours
    QTest::addColumn<double>("firstDec");
    QTest::newRow("a galaxy") << kAndromeda << QStringList{"M  31, Andromeda Galaxy, NGC   224"} << QList<int>{0}
                              << 0.7123139 << 41.26875;
    QTest::newRow("a star with its HIP number") << kBetelgeuse << QStringList{"* alf Ori, Betelgeuse"}
                                                << QList<int>{27989} << 5.9195293 << 7.407064;
    QTest::newRow("two objects in reply order") << kAndromeda + kBetelgeuse
                                                << QStringList{"M  31, Andromeda Galaxy, NGC   224", "* alf Ori, Betelgeuse"}
                                                << QList<int>{0, 27989} << 0.7123139 << 41.26875;
    // 83.8221 / 15 = 5.58814 hours. Declination stays in degrees.
    QTest::newRow("RA 83.8221 degrees is 5.58814 hours")
        << QByteArray("BEGIN\nRA 83.8221\nID X\nEND\n") << QStringList{"X"} << QList<int>{0} << 5.58814 << 0.0;
    // There is no BEGIN line here: the rows show that an object ends at END, and the test expects
    // the lines before it to be read without a BEGIN.
    QTest::newRow("ID, NAME and NGC lines build the name")
        << QByteArray("ID Main\nNAME Common\nNGC  1976\nEND\n") << QStringList{"Main, Common, NGC  1976"}
        << QList<int>{0} << 0.0 << 0.0;
    QTest::newRow("an IC line replaces the name") << QByteArray("ID Main\nNAME Common\nIC 434\nEND\n")
                                                  << QStringList{"IC 434"} << QList<int>{0} << 0.0 << 0.0;
    // "ID NAME Sirius" gives the name, and "ID HIP 32349" gives the id.
    QTest::newRow("ID NAME before ID, ID HIP for the number")
        << QByteArray("ID NAME Sirius\nID HIP 32349\nEND\n") << QStringList{"Sirius"} << QList<int>{32349} << 0.0 << 0.0;
    QTest::newRow("ID NGC and ID IC keep their catalogue")
        << QByteArray("ID NGC  7000\nID IC 5070\nEND\n") << QStringList{"NGC  7000, IC 5070"} << QList<int>{0} << 0.0 << 0.0;
    QTest::newRow("numbers only, no identifier: no object")
        << QByteArray("RA 10\nDEC 20\nMAG 3\nEND\n") << QStringList() << QList<int>() << 0.0 << 0.0;
    // "RA ~" keeps the earlier 10, so the expected RA is 10 / 15 hours. "DEC 5x" and "HIP 12a"
    // leave their fields unset. "HIP  77 " with its blanks is expected to give 77.
    QTest::newRow("unreadable numbers leave the fields")
        << QByteArray("RA 10\nRA ~\nDEC 5x\nHIP 12a\nHIP  77 \nID Y\nEND\n") << QStringList{"Y"} << QList<int>{77}
        << 10 / 15.0 << 0.0;
    // The second object has no END line, so only A is kept.
    QTest::newRow("an object not closed by END is dropped")
        << QByteArray("ID A\nEND\nID B\nRA 10\n") << QStringList{"A"} << QList<int>{0} << 0.0 << 0.0;
    // Lower-case "id" and "end" are not prefixes, so the object ends at the upper-case END.
    QTest::newRow("prefixes are case-sensitive") << QByteArray("id lower\nID Upper\nend\nEND\n")
                                                 << QStringList{"Upper"} << QList<int>{0} << 0.0 << 0.0;
    // The carriage returns are stripped: "RA 15" reads as 15 degrees, which is 1.0 hour.
    QTest::newRow("line feeds with carriage returns") << QByteArray("ID A\r\nRA 15\r\nEND\r\n") << QStringList{"A"}
                                                      << QList<int>{0} << 1.0 << 0.0;
}

void tst_ObjectSearch::replyLines()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, names);
    QFETCH(QList<int>, ids);
    QFETCH(double, firstRA);
    QFETCH(double, firstDec);
    // Each row's data is wrapped in the full section layout, so the row exercises the reply reader
    // and not just a data parser.
    const SimbadReply read = readSimbadReply(reply("x", data));
    QStringList found;
    QList<int> foundIds;
    for (const MapEntryPtr &entry : read.entries) {
        found.append(entry->name.value_or("?"));
        foundIds.append(entry->id);
    }
    QCOMPARE(found, names);
    QCOMPARE(foundIds, ids);
    // A reply from which no object could be read counts as NothingUnderstood, not as NothingFound.
    QCOMPARE(read.problem, names.isEmpty() ? ReplyProblem::NothingUnderstood : ReplyProblem::None);
    if (!read.entries.empty()) {
        QVERIFY(std::fabs(read.entries[0]->j2kRA - firstRA) < 1e-5);
        QVERIFY(std::fabs(read.entries[0]->j2kDec - firstDec) < 1e-6);
        // Only the J2000 position is filled in here. ra stays 0 until the object is chosen in the
        // menu and placed.
        QCOMPARE(read.entries[0]->ra, 0.0); // placed only when chosen
    }
    // Extra field checks for two rows, selected by their data tags.
    if (QByteArray(QTest::currentDataTag()) == "a star with its HIP number") {
        const MapEntry &e = *read.entries[0];
        QCOMPARE(e.promora, 27.54f);
        QCOMPARE(e.promodec, 11.30f);
        QCOMPARE(e.px, 6.55f);
        QCOMPARE(e.rv, 21.91f);
        QCOMPARE(e.mag, 0.42f);
        QCOMPARE(e.diameter, 0.0f);
    }
    if (QByteArray(QTest::currentDataTag()) == "a galaxy")
        QCOMPARE(read.entries[0]->diameter, 199.53f); // as SIMBAD gives it
}

void tst_ObjectSearch::repliesRefused_data()
{
    QTest::addColumn<QByteArray>("whole"); // the whole reply
    QTest::addColumn<int>("problem");
    QTest::addColumn<int>("entries");
    // The bytes in this data are not valid UTF-8, so the whole reply is refused before any line is
    // read.
    QTest::newRow("not UTF-8") << reply("x", "ID Caf\xe9\nEND\n") << int(ReplyProblem::NotUtf8) << 0;
    // The reply ends with a byte that starts a two-byte UTF-8 sequence whose second byte never
    // comes.
    QTest::newRow("a UTF-8 sequence cut short") << reply("x", "ID A\nEND\n") + "\xc3" << int(ReplyProblem::NotUtf8) << 0;
    // One byte over kMaxReplyBytes is refused by size alone, even though the content is not a
    // reply at all.
    QTest::newRow("larger than the bound") << QByteArray(kMaxReplyBytes + 1, 'a') << int(ReplyProblem::TooLarge) << 0;
    // When the service reports an error section and sends no data, the problem is NothingFound.
    QTest::newRow("SIMBAD's error section") << reply("NoSuch", QByteArray(), "[3] Identifier not found in the database : NoSuch")
                                            << int(ReplyProblem::NothingFound) << 0;
    // The first 200 bytes of kAndromeda end inside its NGC line, so END never arrives and no
    // object is kept.
    QTest::newRow("cut off before END") << reply("M31", kAndromeda.left(200)) << int(ReplyProblem::NothingUnderstood) << 0;
    QTest::newRow("an HTML error page") << QByteArray("<html><body>503 Service Unavailable</body></html>")
                                        << int(ReplyProblem::NothingUnderstood) << 0;
    // Coordinates off the sky or not finite refuse the object. The reason goes into refusals,
    // which repliesRefused checks.
    QTest::newRow("RA off the sky") << reply("x", "ID A\nRA 400\nEND\n") << int(ReplyProblem::Refused) << 0;
    QTest::newRow("DEC not a number") << reply("x", "ID A\nDEC nan\nEND\n") << int(ReplyProblem::Refused) << 0;
    QTest::newRow("DEC infinite") << reply("x", "ID A\nDEC -inf\nEND\n") << int(ReplyProblem::Refused) << 0;
    // Absurd values in the other fields are left out, but the object itself is kept.
    QTest::newRow("absurd motions and sizes are left out, the object stays")
        << reply("x", "ID A\nPM_RA 1e30\nPLX inf\nRV 1e300\nMAG 1e9\nDIM_X -5\nEND\n") << int(ReplyProblem::None) << 1;
    QByteArray many;
    for (int i = 0; i < kMaxObjects + 5; ++i)
        many += "ID Object " + QByteArray::number(i) + "\nEND\n";
    // Past kMaxObjects the extra objects are dropped, and the reply still counts as understood.
    QTest::newRow("more objects than the bound") << reply("x", many) << int(ReplyProblem::None) << kMaxObjects;
    // A 2000-character name is cut down to kMaxNameLength, as the loop in repliesRefused checks.
    QTest::newRow("a name that keeps growing") << reply("x", "ID A\n" + QByteArray("NAME ") + QByteArray(2000, 'n') + "\nEND\n")
                                               << int(ReplyProblem::None) << 1;
}

void tst_ObjectSearch::repliesRefused()
{
    QFETCH(QByteArray, whole);
    QFETCH(int, problem);
    QFETCH(int, entries);
    const SimbadReply read = readSimbadReply(whole);
    QCOMPARE(int(read.problem), problem);
    QCOMPARE(int(read.entries.size()), entries);
    // Whatever the row, each kept entry has to stay within these bounds.
    for (const MapEntryPtr &entry : read.entries) {
        QVERIFY(entry->name->size() <= kMaxNameLength);
        QVERIFY(std::isfinite(entry->promora) && std::fabs(entry->promora) <= 1e5);
        QVERIFY(std::isfinite(entry->px) && std::isfinite(entry->rv) && std::fabs(entry->mag) <= 40);
        QVERIFY(entry->diameter >= 0);
    }
    if (problem == int(ReplyProblem::Refused))
        QVERIFY(!read.refusals.isEmpty());
}

void tst_ObjectSearch::searchWithAHit()
{
    // At level 1 the log has a waiting line and a processed line, but not the reply's own lines.
    ostrax_set_log_level(1);
    m_server->serve(kScriptPath, reply("M31", kAndromeda));
    const qsizetype before = m_journal.messages.size();
    QSignalSpy finished(m_view->objectSearchService(), &ObjectSearch::finished);
    // The trailing blank makes four bytes, so SIMBAD is asked; "M31" alone stays local, as
    // shortTextStaysLocal shows. With the blank, the local search finds nothing, so the local
    // section is only its header.
    search("M31 ");
    // The local part at once, and the field waits for SIMBAD.
    QCOMPARE(titles(m_view->searchMenu), (QStringList{"-- LOCAL --", "-- SIMBAD --"}));
    QVERIFY(!m_field->isEnabled());
    QVERIFY(m_view->searchMenu->isVisible());
    // The spy was made before the search, so finished counts 1 after the first reply and 2 after
    // the second search further down.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QVERIFY(m_field->isEnabled());
    QCOMPARE(titles(m_view->searchMenu),
             (QStringList{"-- LOCAL --", "-- SIMBAD --", "M  31, Andromeda Galaxy, NGC   224"}));
    // The script went out as a form value of the script path.
    const QUrlQuery query(QUrl(m_server->lastTarget(kScriptPath)).query());
    // The script is built from the text exactly as typed, trailing blank included.
    QCOMPARE(query.queryItemValue("script", QUrl::FullyDecoded), simbadScript("M31 "));
    // At level 1: the waiting and processed lines only.
    QTRY_COMPARE(messagesSince(before), (QStringList{"Waiting for SIMBAD response...", "Processed SIMBAD response"}));
    // The first line logged by this search, the waiting line, is orange.
    QCOMPARE(m_journal.messages[before].color, LogColor::SystemOrange);

    // Choosing it places it by the star rule for the last place and tells the delegate.
    m_view->updateLocation(48.14, 11.58, 520);
    QTRY_VERIFY(!m_view->isRecomputing());
    // The hit is the last menu item, after the SIMBAD header.
    QAction *item = m_view->searchMenu->actions().last();
    item->trigger();
    const MapEntryPtr chosen = m_view->selection();
    QVERIFY(chosen);
    QCOMPARE(m_delegate.selected, QList<MapEntryPtr>{chosen});
    QCOMPARE(m_delegate.history, QList<MapEntryPtr>{chosen});
    MapEntry expected = *chosen;
    // The expected altitude comes from a copy of the chosen entry, placed by updateStar with the
    // same three values. It must agree within 0.01 and be nonzero, which shows the entry was
    // placed when chosen.
    expected.updateStar(48.14, 11.58, 520);
    QVERIFY(std::fabs(chosen->alt - expected.alt) < 0.01 && chosen->alt != 0);
    // Headers do nothing.
    m_view->searchMenu->actions().first()->trigger();
    QCOMPARE(m_view->selection(), chosen);
    QCOMPARE(m_delegate.selected.size(), 1);

    // At level 2 every line of the reply is in the log as well.
    ostrax_set_log_level(2);
    const qsizetype second = m_journal.messages.size();
    search("M31 ");
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 10000);
    QTRY_VERIFY(messagesSince(second).contains("NAME Andromeda Galaxy"));
    // At level 2 the test expects the raw reply lines, such as "NAME Andromeda Galaxy", and no
    // "Processed SIMBAD response" line.
    QVERIFY(!messagesSince(second).contains("Processed SIMBAD response"));
}

void tst_ObjectSearch::searchWithoutHit_data()
{
    // An empty body makes the test point the address at a closed port instead of serving a reply.
    QTest::addColumn<QByteArray>("body");    // empty: no server at all
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QString>("logged");
    // Only the connection failure is expected to be logged in red; every other outcome is orange.
    QTest::addColumn<bool>("red");
    QTest::newRow("no such object") << reply("NoSuch", QByteArray(), "[3] Identifier not found in the database : NoSuch")
                                    << QByteArray("200 OK") << "SIMBAD knows no object \"NoSuch\"" << false;
    QTest::newRow("a server error page") << QByteArray("<html>Internal error</html>") << QByteArray("500 Internal Server Error")
                                         << "SIMBAD reply not understood: no named object in it" << false;
    QTest::newRow("nobody listening") << QByteArray() << QByteArray() << "Failed to connect to SIMBAD..." << true;
    // Three times the bound; the log line names the limit in KiB.
    QTest::newRow("far too large") << QByteArray(3 * kMaxReplyBytes, 'x') << QByteArray("200 OK")
                                   << "SIMBAD reply refused: larger than 256 KiB" << false;
    QTest::newRow("not UTF-8") << reply("NoSuch", "ID Caf\xe9\nEND\n") << QByteArray("200 OK")
                               << "SIMBAD reply not understood: it is not UTF-8 text" << false;
    // One refused object is enough for the log to name it, give the reason, and show no hit.
    QTest::newRow("an object off the sky") << reply("NoSuch", "ID A\nRA -1\nEND\n") << QByteArray("200 OK")
                                           << "SIMBAD reply refused in part: A: right ascension -1 is not on the sky"
                                           << false;
}

void tst_ObjectSearch::searchWithoutHit()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, status);
    QFETCH(QString, logged);
    QFETCH(bool, red);
    if (body.isEmpty()) {
        // A port that was just free: nothing listens there.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        platform::SettingsStore::instance().setValue(kSimbadAddressKey, QString("http://127.0.0.1:%1").arg(port));
    } else {
        m_server->serve(kScriptPath, body, status);
    }
    const qsizetype before = m_journal.messages.size();
    QSignalSpy finished(m_view->objectSearchService(), &ObjectSearch::finished);
    search("NoSuch");
    // Every failure still emits finished exactly once and enables the field again.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QVERIFY(m_field->isEnabled());
    QCOMPARE(titles(m_view->searchMenu), (QStringList{"-- LOCAL --", "-- SIMBAD --"}));
    QTRY_VERIFY2(messagesSince(before).contains(logged), qPrintable(messagesSince(before).join(" | ")));
    // The index in the journal is the offset of the expected line after the count taken before the
    // search.
    const qsizetype at = before + messagesSince(before).indexOf(logged);
    QCOMPARE(m_journal.messages[at].color, red ? LogColor::SystemRed : LogColor::SystemOrange);
    // None of these failure lines are meant to be spoken.
    QVERIFY(!m_journal.messages[at].speak);
}

void tst_ObjectSearch::searchTimesOut()
{
    m_server->hold(kScriptPath);
    // 700 ms is the time-out here, and the test expects no answer within it. init puts it back to
    // 10000 for the next test.
    m_view->objectSearchService()->setTimeout(700);
    const qsizetype before = m_journal.messages.size();
    QSignalSpy finished(m_view->objectSearchService(), &ObjectSearch::finished);
    search("Polaris");
    QVERIFY(!m_field->isEnabled());
    // Another search cannot start meanwhile.
    QVERIFY(!m_view->objectSearchService()->query("Vega", nullptr, nullptr));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
    QVERIFY(m_field->isEnabled());
    QTRY_VERIFY(messagesSince(before).contains("Failed to connect to SIMBAD..."));
    // After a time-out the menu holds only the two headers, "-- LOCAL --" and "-- SIMBAD --".
    QCOMPARE(m_view->searchMenu->actions().size(), 2);
    // Registers a reply on the script path again after the time-out.
    m_server->serve(kScriptPath, reply("x", kBetelgeuse));
}

void tst_ObjectSearch::shortTextStaysLocal()
{
    m_server->serve(kScriptPath, reply("M31", kAndromeda));
    // Counting the requests before the search shows whether this test sent one.
    const int before = m_server->requests(kScriptPath);
    // "M31" is three bytes, so no request is sent: the menu has no SIMBAD header and the field is
    // never disabled.
    search("M31");
    QCOMPARE(titles(m_view->searchMenu), (QStringList{"-- LOCAL --"}));
    QVERIFY(m_field->isEnabled());
    // Four bytes of UTF-8 in two characters: longer than three, so SIMBAD is asked.
    search(QString::fromUtf8("\u00e9\u00e9"));
    QCOMPARE(titles(m_view->searchMenu), (QStringList{"-- LOCAL --", "-- SIMBAD --"}));
    QTRY_VERIFY(m_field->isEnabled());
    // Exactly one request arrived for the two-character text.
    QCOMPARE(m_server->requests(kScriptPath), before + 1);
    // Not from the field: only the field gets the focus.
    m_view->searchMenu->clear();
    // A sender other than the field leaves the menu as it is: it was just cleared and stays empty.
    m_view->searchAction(m_view.get());
    QVERIFY(m_view->searchMenu->actions().isEmpty());
    // With the chart's own solar system, "mars" is found here.
    search("mars");
    QCOMPARE(titles(m_view->searchMenu), (QStringList{"-- LOCAL --", "Mars", "-- SIMBAD --"}));
    // The menu was checked before the reply arrived; the test waits for the query to end so the
    // next test starts with no search running.
    QTRY_VERIFY(m_field->isEnabled());
}

QTEST_MAIN(tst_ObjectSearch)
#include "tst_ObjectSearch.moc"
