// tst_XmlPeers.cpp: the codec against a real INDI driver (Debian's indi_simulator_ccd)
// over its stdin and stdout pipes: the driver's live stream parses, and the writer's
// requests (getProperties, newSwitchVector, newNumberVector, pingReply) are understood.
#include "XmlTestSupport.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <deque>
#include <functional>

using namespace xmltest;

// Runs the real driver as a child process and talks to it over its stdin and stdout. m_parser
// keeps its state between waitFor calls, so an element cut across two reads is completed on the
// later read.
class tst_XmlPeers : public QObject
{
    Q_OBJECT
private slots:
    void talksToCcdSimulatorOverPipes();

private:
    // Reads the driver's stdout until an element matches, within 10 s.
    bool waitFor(const std::function<bool(const Element &)> &match, Element *found = nullptr);
    void send(const Element &element);

    // Child process whose stdin takes the writer's requests and whose stdout feeds the parser.
    QProcess m_driver;
    // One parser for the whole session, because the driver's output is one continuous stream.
    StreamParser m_parser;
    // Elements already parsed but not yet offered to a matcher, in arrival order.
    std::deque<Element> m_pending;
    // Every element any matcher has examined, kept so the test can check earlier traffic
    // afterwards, such as the snooping getProperties and any Rejected element.
    std::vector<Element> m_seen;
    // Reason for the last waitFor failure, passed to QVERIFY2 as its message.
    QString m_failure;
};

bool tst_XmlPeers::waitFor(const std::function<bool(const Element &)> &match, Element *found)
{
    // The 10-second deadline covers the whole call, however many reads it takes, and not each
    // single read.
    QDeadlineTimer deadline(10000);
    while (true) {
        // Elements are examined in arrival order; those read along with an earlier
        // match wait in m_pending for the next call.
        while (!m_pending.empty()) {
            Element element = std::move(m_pending.front());
            m_pending.pop_front();
            const bool matched = match(element);
            if (matched && found)
                *found = element;
            m_seen.push_back(std::move(element));
            if (matched)
                return true;
        }
        if (deadline.hasExpired()) {
            m_failure = QStringLiteral("timed out");
            return false;
        }
        // Clamped to at least 1 ms, so the wait is always short and bounded even if the deadline
        // runs out between the check above and this call.
        m_driver.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)));
        const QByteArray bytes = m_driver.readAllStandardOutput();
        std::string_view input(bytes.constData(), size_t(bytes.size()));
        Element element;
        ParseStep step;
        // parse advances input past each element it hands out; it returns NeedMore once the chunk
        // is used up, and the parser holds any unfinished element for the next read.
        while ((step = m_parser.parse(input, element)) == ParseStep::Element)
            m_pending.push_back(std::move(element));
        // A parse error ends the stream, so waiting longer cannot help.
        if (step == ParseStep::Error) {
            m_failure = QString::fromStdString(m_parser.error());
            return false;
        }
    }
}

void tst_XmlPeers::send(const Element &element)
{
    // Serialized by the codec's writer; the driver's answer is only read by a later waitFor.
    const std::string text = elementText(element);
    m_driver.write(text.data(), qint64(text.size()));
}

void tst_XmlPeers::talksToCcdSimulatorOverPipes()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("indi_simulator_ccd"));
    if (program.isEmpty())
        QSKIP("indi_simulator_ccd is not installed (indi-bin)");
    m_driver.setProgram(program);
    // Keeps the driver's stderr logging out of the XML that is parsed.
    m_driver.setProcessChannelMode(QProcess::SeparateChannels);
    m_driver.start();
    QVERIFY(m_driver.waitForStarted(5000));

    Element request;
    request.kind = ElementKind::GetProperties;
    request.version = "1.7";
    send(request);
    Element connection;
    QVERIFY2(waitFor([](const Element &e) { return e.kind == ElementKind::DefVector && e.name == "CONNECTION"; },
                     &connection),
             qPrintable(m_failure));
    QCOMPARE(connection.device, "CCD Simulator");
    QCOMPARE(connection.rule, OSTRAX_RULE_ONE_OF_MANY);
    // The driver snoops the mount: its getProperties came through too.
    QVERIFY(std::any_of(m_seen.begin(), m_seen.end(), [](const Element &e) {
        return e.kind == ElementKind::GetProperties && e.device == "Telescope Simulator" && !e.name.empty();
    }));

    Element change;
    change.kind = ElementKind::NewVector;
    change.type = OSTRAX_TYPE_SWITCH;
    change.device = "CCD Simulator";
    change.name = "CONNECTION";
    // A single CONNECT item set On; the driver accepts this as the new state of the OneOfMany
    // vector.
    change.items.resize(1);
    change.items[0].name = "CONNECT";
    change.items[0].on = true;
    send(change);
    QVERIFY2(waitFor([](const Element &e) {
                 return e.kind == ElementKind::SetVector && e.name == "CONNECTION" && e.state == OSTRAX_STATE_OK;
             }),
             qPrintable(m_failure));

    Element frame;
    frame.kind = ElementKind::NewVector;
    frame.type = OSTRAX_TYPE_NUMBER;
    frame.device = "CCD Simulator";
    frame.name = "CCD_FRAME";
    // A 16 by 8 frame at the origin keeps the image, and so the BLOB, small.
    const char *names[] = {"X", "Y", "WIDTH", "HEIGHT"};
    const double values[] = {0, 0, 16, 8};
    for (int i = 0; i < 4; ++i) {
        Item item;
        item.name = names[i];
        item.number = values[i];
        frame.items.push_back(item);
    }
    send(frame);
    QVERIFY2(waitFor([](const Element &e) { return e.kind == ElementKind::SetVector && e.name == "CCD_FRAME"; }),
             qPrintable(m_failure));

    Element exposure;
    exposure.kind = ElementKind::NewVector;
    exposure.type = OSTRAX_TYPE_NUMBER;
    exposure.device = "CCD Simulator";
    exposure.name = "CCD_EXPOSURE";
    exposure.items.resize(1);
    exposure.items[0].name = "CCD_EXPOSURE_VALUE";
    exposure.items[0].number = 0.1;
    // Two shots check that the second BLOB only arrives after the first ping has been answered.
    for (int shot = 1; shot <= 2; ++shot) {
        send(exposure);
        Element blob;
        QVERIFY2(waitFor([](const Element &e) { return e.kind == ElementKind::SetVector && e.type == OSTRAX_TYPE_BLOB; },
                         &blob),
                 qPrintable(m_failure));
        QCOMPARE(blob.items.size(), size_t(1));
        // A FITS file is made of 2880-byte blocks, so anything longer than one block holds more
        // than the header.
        QVERIFY(blob.items[0].blobLength > 2880);
        QCOMPARE(blob.items[0].blobLength, blob.items[0].blobSize);
        QVERIFY(blobOf(blob.items[0]).startsWith("SIMPLE"));
        // The driver holds further BLOBs until its ping is answered.
        Element ping;
        QVERIFY2(waitFor([](const Element &e) { return e.kind == ElementKind::PingRequest; }, &ping),
                 qPrintable(m_failure));
        // The test expects the driver to number its pings per BLOB, starting from 1.
        QCOMPARE(ping.uid, "SetBLOB/" + std::to_string(shot));
        Element reply;
        reply.kind = ElementKind::PingReply;
        reply.uid = ping.uid;
        send(reply);
    }

    m_driver.closeWriteChannel(); // INDI drivers exit on EOF
    // Falls back to killing the driver so a hung process never outlives the test.
    if (!m_driver.waitForFinished(5000)) {
        m_driver.kill();
        m_driver.waitForFinished(2000);
    }
    // Any Rejected element seen during the session fails the test, including ones read while
    // waiting for other matches.
    for (const Element &e : m_seen)
        QVERIFY2(e.kind != ElementKind::Rejected, qPrintable(describe(e)));
}

// No application object: the test relies only on QProcess's blocking waitFor calls and never needs
// an event loop.
QTEST_APPLESS_MAIN(tst_XmlPeers)
#include "tst_XmlPeers.moc"
