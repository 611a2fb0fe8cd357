// tst_PeerReader.cpp: the receiving side every INDI peer shares. The same elements in
// the same order however the input is cut into reads, a handler that stops the
// stream, and a broken stream or one that ends inside an element told apart from a
// clean end, with the parser's reason.
#include "ElementNames.h"
#include "PeerReader.h"

#include <QtTest>

#include <string>
#include <vector>

namespace wire = ostrax::wire;
namespace xml = ostrax::xml;
using Step = wire::PeerReader::Step;

Q_DECLARE_METATYPE(wire::PeerReader::Step)

namespace {

const std::string kStream = R"(<getProperties version="1.7"/>)"
                            R"(<setNumberVector device="Mount" name="COORD"><oneNumber name="RA">1.5</oneNumber></setNumberVector>)"
                            R"(<enableBLOB device="CCD">Also</enableBLOB>)"
                            "\n<pingRequest uid=\"7\"/>";

struct Fed
{
    std::vector<std::string> elements; // describeElement of each, in order
    Step last = Step::NeedMore;        // of the last feed, then of finish
    Step finish = Step::NeedMore;
};

// Feeds `input` in reads of `chunk` bytes, then ends it; stops after `stopAfter`
// elements (0: never).
Fed feedInReads(const std::string &input, size_t chunk, size_t stopAfter = 0)
{
    wire::PeerReader reader;
    Fed fed;
    const auto handle = [&](xml::Element &element) {
        fed.elements.push_back(xml::describeElement(element));
        return stopAfter == 0 || fed.elements.size() < stopAfter;
    };
    for (size_t at = 0; at < input.size() && fed.last == Step::NeedMore; at += chunk)
        fed.last = reader.feed(std::string_view(input).substr(at, chunk), handle);
    if (fed.last == Step::NeedMore)
        fed.finish = reader.finish(handle);
    return fed;
}

} // namespace

class tst_PeerReader : public QObject
{
    Q_OBJECT

private slots:
    void sameElementsHoweverTheReadsFall_data();
    void sameElementsHoweverTheReadsFall();
    void stopsWhenTheHandlerSaysSo();
    void brokenStreamsAreToldApart_data();
    void brokenStreamsAreToldApart();
};

void tst_PeerReader::sameElementsHoweverTheReadsFall_data()
{
    QTest::addColumn<int>("chunk");
    QTest::newRow("byte by byte") << 1;
    QTest::newRow("reads of 7 bytes") << 7;
    QTest::newRow("one read") << int(kStream.size());
}

void tst_PeerReader::sameElementsHoweverTheReadsFall()
{
    QFETCH(int, chunk);
    const Fed fed = feedInReads(kStream, size_t(chunk));
    const std::vector<std::string> expected{"getProperties", "setNumberVector Mount.COORD", "enableBLOB CCD Also",
                                            "pingRequest 7"};
    QCOMPARE(fed.elements, expected);
    QCOMPARE(int(fed.last), int(Step::NeedMore));
    QCOMPARE(int(fed.finish), int(Step::NeedMore));
}

void tst_PeerReader::stopsWhenTheHandlerSaysSo()
{
    const Fed fed = feedInReads(kStream, kStream.size(), 2);
    QCOMPARE(fed.elements.size(), size_t(2));
    QCOMPARE(int(fed.last), int(Step::Stopped));
}

void tst_PeerReader::brokenStreamsAreToldApart_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("handled");   // elements handed out before the end
    QTest::addColumn<bool>("whileFed"); // broken while fed, or only when ended
    QTest::newRow("not XML after an element") << QByteArray("<getProperties version=\"1.7\"/><<>") << 1 << true;
    QTest::newRow("input ends inside an element")
        << QByteArray("<getProperties version=\"1.7\"/><setNumberVector device=\"M\" name=\"N\">") << 1 << false;
}

void tst_PeerReader::brokenStreamsAreToldApart()
{
    QFETCH(QByteArray, input);
    QFETCH(int, handled);
    QFETCH(bool, whileFed);

    wire::PeerReader reader;
    int seen = 0;
    const auto handle = [&](xml::Element &) {
        ++seen;
        return true;
    };
    const Step fed = reader.feed(std::string_view(input.constData(), size_t(input.size())), handle);
    QCOMPARE(int(fed), int(whileFed ? Step::Broken : Step::NeedMore));
    if (!whileFed)
        QCOMPARE(int(reader.finish(handle)), int(Step::Broken));
    QCOMPARE(seen, handled);
    QVERIFY(!reader.error().empty());
    QVERIFY(reader.bytesTaken() > 0);
}

QTEST_GUILESS_MAIN(tst_PeerReader)
#include "tst_PeerReader.moc"
