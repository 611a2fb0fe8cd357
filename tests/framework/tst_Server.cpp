// The local server through the C interface, driven by raw TCP clients on loopback:
// start and shutdown, ports and bind addresses, the client-count handler, what a
// client is sent and what it may ask, the master token, hostile input and clients
// that stop reading.
#include "ServerTestSupport.h"
#include "WireTestSupport.h"

#include <ostrax/ostrax.h>

#include <QtTest>

#include <clocale>
#include <cstdlib>
#include <fstream>

using namespace testsupport;
using namespace wiretest;

namespace {

// Wraps x verbatim as the text of item X in a newNumberVector for device Test, property NUM, so a
// test can put white space or sexagesimal text around the value (for example "  -12:30:36 ") and
// see how the server parses it.
std::string newNumber(const std::string &x)
{
    // The value sits between a newline and further white space, so what the device receives shows
    // that the surrounding white space was trimmed.
    return "<newNumberVector device=\"Test\" name=\"NUM\">\n  <oneNumber name=\"X\">\n" + x
           + "\n    </oneNumber>\n</newNumberVector>\n";
}

// Resident memory of this process in MiB.
long residentMiB()
{
    // Linux only: if the file cannot be opened, the loop reads nothing and the function returns 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    // rfind with position 0 only tests for a prefix, so only the line that begins with "VmRSS:"
    // matches.
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6) / 1024;
    }
    // Reached when no VmRSS line exists, so callers see 0 rather than an error.
    return 0;
}

bool ipv6LoopbackAvailable()
{
    // Probes for IPv6 loopback: the socket is opened and then closed again without listening, so
    // nothing stays bound.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Zero-initialising leaves sin6_port at 0, so the kernel picks any free port and only the
    // address is tested.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A plain listener on 127.0.0.1:port, to occupy a port or prove it free.
int listenOn(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Either failure closes the socket and returns -1; on success the caller owns the descriptor
    // and must close it.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sets OSTRAX_SERVER_ADDRESS for one test scope; a null value unsets it.
struct EnvironmentValue
{
    explicit EnvironmentValue(const char *value)
    {
        if (value)
            ::setenv("OSTRAX_SERVER_ADDRESS", value, 1);
        else
            ::unsetenv("OSTRAX_SERVER_ADDRESS");
    }
    ~EnvironmentValue() { ::setenv("OSTRAX_SERVER_ADDRESS", "127.0.0.1", 1); }
};

} // namespace

// Each test starts and stops its own ServerRunner and talks to it over raw sockets. m_device is
// shared by all tests, so a test that changes its values sets them back (number 12.5, text kText)
// before it ends.
class tst_Server : public QObject
{
    Q_OBJECT

private:
    // Attached once for the whole run; later tests compare against its starting values, such as
    // NUM X = 12.5 and Y = 0.125.
    EachKindDevice m_device;

private slots:
    // Runs once before any test; on failure the captured log becomes the failure message.
    void initTestCase()
    {
        QVERIFY2(startFrameworkWith(m_device), LogCapture::text().c_str());
    }

    // QtTest calls this before every test function and before every data row of a data-driven
    // test.
    void init()
    {
        resetBetweenTests();
    }

    // ---- start and shutdown --------------------------------------------------------

    void startListensReportsZeroAndShutdownFreesThePort()
    {
        // With -1 the runner still ends up listening on a real port, which port() reports.
        ServerRunner server;
        QVERIFY(server.start(-1));
        QVERIFY(server.port() > 0);
        // The handler has already been called once, with 0 clients, on the server's own thread
        // before any client connected.
        std::vector<ServerRunner::Count> counts = ServerRunner::counts();
        QCOMPARE(counts.size(), size_t(1));
        QCOMPARE(counts[0].clients, 0);
        QCOMPARE(counts[0].thread, server.threadId());

        // One server at a time; the refusal is immediate.
        QCOMPARE(ostrax_server_start(nullptr), OSTRAX_NOT_READY);

        QCOMPARE(server.stop(), int(OSTRAX_OK));
        // Shutdown returned only after the port was freed: it binds again at once.
        int fd = listenOn(server.port());
        QVERIFY(fd >= 0);
        ::close(fd);
        // Nothing runs: shutdown returns at once.
        ostrax_server_shutdown();
    }

    // Connects a client, stops the server under it, then starts again on that exact port.
    void restartOnTheSamePortAfterClosingClients()
    {
        ServerRunner first;
        QVERIFY(first.start(-1));
        int port = first.port();
        RawClient client;
        QVERIFY(client.connectTo(port));
        QVERIFY(client.send(kGetAll));
        // BLOB is the last of the device's definitions, so its closing tag means the whole answer
        // has arrived.
        QVERIFY(client.waitFor("</defBLOBVector>"));
        QCOMPARE(first.stop(), int(OSTRAX_OK));
        // Waiting here proves the server closed first, which is what puts the port into TIME_WAIT.
        QVERIFY(client.waitClosed());

        // The server closed the connection first, so its side sits in TIME_WAIT;
        // only SO_REUSEADDR lets the port be bound again right away.
        ServerRunner second;
        QVERIFY2(second.start(port), LogCapture::text().c_str());
        QCOMPARE(second.port(), port);
        RawClient again;
        QVERIFY(again.connectTo(port));
        QVERIFY(again.send(kGetAll));
        QVERIFY(again.waitFor("</defBLOBVector>"));
        QCOMPARE(second.stop(), int(OSTRAX_OK));
    }

    // Occupies a free port with listenOn and shows that the server cannot bind it, then that a
    // fresh start still works afterwards.
    void bindFailureReturnsFiveAndLogsAtLevelZero()
    {
        // The cannot-listen message is logged at error level; this level makes sure it is
        // captured.
        ostrax_set_log_level(OSTRAX_LOG_ERROR);
        int port = freePort();
        int occupied = listenOn(port);
        QVERIFY(occupied >= 0);
        ServerRunner server;
        // start reports failure and join collects the result code from the server's start call.
        QVERIFY(!server.start(port));
        QCOMPARE(server.join(), int(OSTRAX_IO_ERROR));
        // The handler was never called, since listening never began.
        QVERIFY(ServerRunner::counts().empty());
        QVERIFY2(LogCapture::count("Server: cannot listen on port " + std::to_string(port)) == 1,
                 LogCapture::text().c_str());
        ::close(occupied);

        // The failure left nothing behind: the next start works.
        ServerRunner next;
        QVERIFY(next.start(-1));
        QCOMPARE(next.stop(), int(OSTRAX_OK));
    }

    // 70000 is above the largest TCP port, 65535.
    void portBeyondTcpIsRefused()
    {
        ServerRunner server;
        QVERIFY(!server.start(70000));
        // The range check comes before any bind, so the code is INVALID_ARGUMENT rather than
        // IO_ERROR.
        QCOMPARE(server.join(), int(OSTRAX_INVALID_ARGUMENT));
    }

    // Either outcome passes: the default port is taken if free, and otherwise the failure message
    // names that port.
    void portZeroMeans7624()
    {
        ServerRunner server;
        if (server.start(0)) {
            QCOMPARE(server.port(), OSTRAX_DEFAULT_TCP_PORT);
            QCOMPARE(server.stop(), int(OSTRAX_OK));
        } else {
            // Another program holds it on this machine; the attempt still names it.
            QCOMPARE(server.join(), int(OSTRAX_IO_ERROR));
            QVERIFY(LogCapture::count("cannot listen on port 7624") == 1);
        }
    }

    void bindAddressComesFromTheEnvironment_data()
    {
        QTest::addColumn<QByteArray>("address"); // empty: unset
        QTest::addColumn<bool>("v4");
        QTest::addColumn<bool>("v6");
        QTest::newRow("127.0.0.1 only") << QByteArray("127.0.0.1") << true << false;
        QTest::newRow("::1 only") << QByteArray("::1") << false << true;
        QTest::newRow("unset: dual stack") << QByteArray() << true << true;
    }

    void bindAddressComesFromTheEnvironment()
    {
        QFETCH(QByteArray, address);
        QFETCH(bool, v4);
        QFETCH(bool, v6);
        // Checked before the environment changes. Without IPv6 the ::1 row is skipped, and the
        // other rows still run but leave out the ::1 probe.
        bool haveV6 = ipv6LoopbackAvailable();
        if (address == "::1" && !haveV6)
            QSKIP("no IPv6 loopback here");
        EnvironmentValue env(address.isEmpty() ? nullptr : address.constData());
        ServerRunner server;
        QVERIFY2(server.start(-1), LogCapture::text().c_str());
        RawClient client;
        // connectTo returns whether the connection succeeded, so a refused connection proves the
        // server is not listening on that address.
        QCOMPARE(client.connectTo(server.port(), "127.0.0.1"), v4);
        if (haveV6)
            QCOMPARE(client.connectTo(server.port(), "::1"), v6);
        // Disconnecting before the stop leaves no client for shutdown to end.
        client.disconnect();
        QCOMPARE(server.stop(), int(OSTRAX_OK));
    }

    // 256 is outside the 0 to 255 range of an IPv4 octet, so the address cannot be used; start
    // fails with IO_ERROR and the log names the address once.
    void unusableBindAddressFails()
    {
        EnvironmentValue env("256.1.2.3");
        ServerRunner server;
        QVERIFY(!server.start(-1));
        QCOMPARE(server.join(), int(OSTRAX_IO_ERROR));
        QVERIFY(LogCapture::count("256.1.2.3") == 1);
    }

    // ---- the client-count handler ---------------------------------------------------

    void countsFollowJoinsAndLeavesOnTheServerThread()
    {
        // Three clients join and one leaves, so the handler must report 1, 2, 3 and then 2.
        ServerRunner server;
        QVERIFY(server.start(-1));
        RawClient a, b, c;
        QVERIFY(a.connectTo(server.port()));
        // waitUntil polls, because the handler runs on the server thread after the connection is
        // accepted, not inside connectTo.
        QVERIFY(waitUntil([] { return ServerRunner::lastCount() == 1; }));
        QVERIFY(b.connectTo(server.port()));
        QVERIFY(waitUntil([] { return ServerRunner::lastCount() == 2; }));
        QVERIFY(c.connectTo(server.port()));
        QVERIFY(waitUntil([] { return ServerRunner::lastCount() == 3; }));
        b.disconnect();
        QVERIFY(waitUntil([] { return ServerRunner::lastCount() == 2; }));

        // Shutdown ends the others; their leaves are reported before start returns.
        QCOMPARE(server.stop(), int(OSTRAX_OK));
        // Both remaining clients are closed by the server during shutdown.
        QVERIFY(a.waitClosed());
        QVERIFY(c.waitClosed());
        // Trace: 0 at start; a, b and c join (1, 2, 3); b leaves (2); shutdown ends a and c (1,
        // 0).
        QCOMPARE(ServerRunner::countValues(), (std::vector<int32_t>{0, 1, 2, 3, 2, 1, 0}));
        for (const ServerRunner::Count &count : ServerRunner::counts())
            QCOMPARE(count.thread, server.threadId());
    }

    // The handler runs on the server thread, so this shutdown is called from the thread it would
    // otherwise wait for.
    void shutdownFromInsideTheCountHandler()
    {
        // Fires on the first join only, so the server stops as soon as one client connects.
        ServerRunner::inside = [](int32_t clients) {
            if (clients == 1)
                ostrax_server_shutdown(); // must not wait for its own thread
        };
        ServerRunner server;
        QVERIFY(server.start(-1));
        RawClient client;
        QVERIFY(client.connectTo(server.port()));
        QVERIFY(client.waitClosed());
        // The runner's result stays -1 until the server's start call has returned a code.
        QVERIFY(waitUntil([&] { return server.result() != -1; }));
        QCOMPARE(server.join(), int(OSTRAX_OK));
        // Cleared so the handler does not shut down servers in later tests.
        ServerRunner::inside = nullptr;
    }

    // ---- what a client is sent ------------------------------------------------------

    void getPropertiesAnswersWithFullDefinitions_data()
    {
        // Runs once under the C locale and once under a locale whose decimal separator is a comma;
        // the wire must show 12.5 in both.
        QTest::addColumn<QByteArray>("locale");
        QTest::newRow("C") << QByteArray("C");
        QTest::newRow("comma decimal") << QByteArray("de_DE.UTF-8");
    }

    void getPropertiesAnswersWithFullDefinitions()
    {
        QFETCH(QByteArray, locale);
        // setlocale returns null when the locale is not installed, and the row is then skipped.
        if (!std::setlocale(LC_NUMERIC, locale.constData()))
            QSKIP("locale not installed");
        ServerRunner server;
        QVERIFY(server.start(-1));
        RawClient client;
        QVERIFY(client.connectTo(server.port()));
        QVERIFY(client.send(kGetAll));
        QVERIFY(client.waitFor("</defBLOBVector>"));
        // Set back to C before parsing and comparing, so only the server's output ran under the
        // comma locale.
        std::setlocale(LC_NUMERIC, "C");

        // Elements of other devices are left out, so the list holds exactly the five Test
        // properties in the order they were sent.
        QList<WireElement> all = parseStream(client.text());
        QStringList tags;
        for (const WireElement &element : all) {
            if (element.attribute("device") == "Test")
                tags << element.tag + " " + element.attribute("name");
        }
        QCOMPARE(tags, QStringList({"defTextVector TEXT", "defNumberVector NUM", "defSwitchVector SW",
                                    "defLightVector LIGHT", "defBLOBVector BLOB"}));

        WireElement text = elementsOf(client.text(), "defTextVector", "TEXT").first();
        QCOMPARE(text.attribute("perm"), QString("rw"));
        QCOMPARE(text.attribute("state"), QString("Ok"));
        QCOMPARE(text.attribute("group"), QString("Main"));
        QCOMPARE(text.item("T")->text, QString(EachKindDevice::kText));
        QCOMPARE(text.item("U")->text, QString("Zürich"));
        // Escaped on the wire, not just readable by a lenient reader.
        QVERIFY(client.text().find("Tom &amp; &quot;Jerry&quot; &lt;ok&gt;") != std::string::npos);

        WireElement number = elementsOf(client.text(), "defNumberVector", "NUM").first();
        // The format string is passed through unchanged, and the numbers appear in short form
        // (12.5, not 12.500000).
        QCOMPARE(number.item("X")->attributes.value("format"), QString("%010.6m"));
        QCOMPARE(number.item("X")->attributes.value("min"), QString("-90"));
        QCOMPARE(number.item("X")->text, QString("12.5"));
        QCOMPARE(number.item("Y")->text, QString("0.125"));
        QCOMPARE(number.item("Y")->attributes.value("step"), QString("0.001"));

        WireElement sw = elementsOf(client.text(), "defSwitchVector", "SW").first();
        QCOMPARE(sw.attribute("rule"), QString("OneOfMany"));
        QCOMPARE(sw.item("A")->text, QString("On"));
        QCOMPARE(sw.item("B")->text, QString("Off"));
        QCOMPARE(elementsOf(client.text(), "defLightVector").first().item("L")->text, QString("Alert"));
        // The BLOB definition carries one item.
        QCOMPARE(elementsOf(client.text(), "defBLOBVector").first().items.size(), 1);

        // indiserver keeps no cache of its own: every getProperties is answered in full.
        client.clearText();
        QVERIFY(client.send(kGetAll));
        QVERIFY(client.waitFor("</defBLOBVector>"));
        QCOMPARE(elementsOf(client.text(), "defNumberVector", "NUM").size(), 1);
        QCOMPARE(server.stop(), int(OSTRAX_OK));
    }

    void getPropertiesFilters_data()
    {
        // Each row is a getProperties request and the definitions it should produce, written as
        // tag plus property name.
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("device and name") << QByteArray("<getProperties version=\"1.7\" device=\"Test\" name=\"NUM\"/>")
                                         << QStringList{"defNumberVector NUM"};
        // Single-quoted attributes must parse the same as double-quoted ones.
        QTest::newRow("single quotes") << QByteArray("<getProperties version='1.7' device='Test' name='SW'/>")
                                       << QStringList{"defSwitchVector SW"};
        // An unknown device gets no definitions at all.
        QTest::newRow("unknown device") << QByteArray("<getProperties version=\"1.7\" device=\"Nope\"/>")
                                        << QStringList{};
    }

    void getPropertiesFilters()
    {
        QFETCH(QByteArray, request);
        QFETCH(QStringList, expected);
        ServerRunner server;
        QVERIFY(server.start(-1));
        RawClient client;
        QVERIFY(client.connectTo(server.port()));
        // The ping in the same send marks the end of the answer.
        QVERIFY(client.send(request.toStdString() + "\n<pingRequest uid=\"end\"/>\n"));
        // The ping is answered after the definitions the subscription posted.
        QVERIFY(client.waitFor("<pingReply uid=\"end\"/>"));
        // Collects anything still in flight after the ping reply before the definitions are
        // counted.
        client.drain(200ms);
        QStringList tags;
        for (const WireElement &element : parseStream(client.text())) {
            if (element.tag.startsWith("def"))
                tags << element.tag + " " + element.attribute("name");
        }
        QCOMPARE(tags, expected);

        // Updates follow the same interest.
        client.clearText();
        // Number and text both change, but only a client whose request named NUM should get the
        // number update.
        m_device.setNumber(7);
        m_device.setText("after");
        QVERIFY(client.send("<pingRequest uid=\"later\"/>\n"));
        QVERIFY(client.waitFor("<pingReply uid=\"later\"/>"));
        client.drain(200ms);
        bool wantsNumbers = expected.contains("defNumberVector NUM");
        QCOMPARE(client.count("<setNumberVector") > 0, wantsNumbers);
        // No row asks for TEXT, so a text update must never be sent here.
        QCOMPARE(client.count("<setTextVector"), size_t(0));
        QCOMPARE(server.stop(), int(OSTRAX_OK));
        // Restores the shared device values for the other tests.
        m_device.setNumber(12.5);
        m_device.setText(EachKindDevice::kText);
    }

    void enableBlobDecidesWhatBlobTrafficFlows_data()
    {
        // Rows give the enableBLOB element sent, if any, and whether BLOB updates and other
        // updates should arrive.
        QTest::addColumn<QByteArray>("mode"); // empty: no enableBLOB
        QTest::addColumn<bool>("blobs");
        QTest::addColumn<bool>("others");
        // With no enableBLOB at all, BLOBs are kept back, the same as Never.
        QTest::newRow("default is Never") << QByteArray() << false << true;
        QTest::newRow("Never") << QByteArray("<enableBLOB device=\"Test\">Never</enableBLOB>") << false << true;
        QTest::newRow("Also") << QByteArray("<enableBLOB device=\"Test\">Also</enableBLOB>") << true << true;
        QTest::newRow("Also for the property")
            << QByteArray("<enableBLOB device=\"Test\" name=\"BLOB\">Also</enableBLOB>") << true << true;
        // Only lets BLOB updates through and holds back the rest, so the NUM update must not
        // arrive.
        QTest::newRow("Only") << QByteArray("<enableBLOB device=\"Test\">Only</enableBLOB>") << true << false;
        // The later element wins: Also followed by Never behaves like Never.
        QTest::newRow("Also, then Never")
            << QByteArray("<enableBLOB device=\"Test\">Also</enableBLOB><enableBLOB device=\"Test\">Never</enableBLOB>")
            << false << true;
    }

    void enableBlobDecidesWhatBlobTrafficFlows()
    {
        QFETCH(QByteArray, mode);
        QFETCH(bool, blobs);
        QFETCH(bool, others);
        ServerRunner server;
        QVERIFY(server.start(-1));
        RawClient client;
        QVERIFY(client.connectTo(server.port()));
        // Definitions, mode and ping go in one send; the test relies on the ping reply coming only
        // after the mode is in force.
        QVERIFY(client.send(kGetAll + mode.toStdString() + "<pingRequest uid=\"ready\"/>"));
        QVERIFY(client.waitFor("<pingReply uid=\"ready\"/>"));

        // Binary bytes that are not a multiple of 3 long, so base64 pads.
        std::string frame("SIMPLE  =                    T\0\x01\xff\x7f", 35);
        // Two BLOBs with a number update between them, so the test can count each kind separately:
        // 2 or 0 BLOB sets, and 1 or 0 number sets.
        m_device.sendBlob(frame, ".fits");
        m_device.setNumber(3);
        m_device.sendBlob(frame + "2", ".fits");
        QVERIFY(client.send("<pingRequest uid=\"after\"/>"));
        QVERIFY(client.waitFor("<pingReply uid=\"after\"/>"));
        client.drain(300ms);

        QList<WireElement> sets = elementsOf(client.text(), "setBLOBVector", "BLOB");
        QCOMPARE(sets.size(), blobs ? 2 : 0);
        if (blobs) {
            // Only the first set is checked: its len and size both equal the raw byte count (35),
            // and the text decodes back to the same bytes.
            const WireItem *item = sets.first().item("B");
            QVERIFY(item);
            QCOMPARE(item->attributes.value("format"), QString(".fits"));
            QCOMPARE(item->attributes.value("len"), QString::number(frame.size()));
            QCOMPARE(item->attributes.value("size"), QString::number(frame.size()));
            QCOMPARE(QByteArray::fromBase64(item->text.toLatin1()), QByteArray::fromStdString(frame));
            QCOMPARE(sets.first().attribute("state"), QString("Ok"));
        }
        QCOMPARE(elementsOf(client.text(), "setNumberVector", "NUM").size(), others ? 1 : 0);
        QCOMPARE(server.stop(), int(OSTRAX_OK));
        // Resets the number that was changed to 3 above.
        m_device.setNumber(12.5);
    }

    void messagesDeletesAndDevicesGoneReachClients()
    {
        ServerRunner server;
        QVERIFY(server.start(-1));
        // A second device attached while the server runs must also reach the connected client.
        EachKindDevice other("Other");
        QVERIFY(other.attach());
        RawClient client;
        QVERIFY(client.connectTo(server.port()));
        QVERIFY(client.send(kGetAll));
        // Its BLOB definition comes last, so after this every Other definition has arrived and the
        // text can be cleared.
        QVERIFY(client.waitFor("device=\"Other\" name=\"BLOB\""));
        client.clearText();

        // printf-style arguments: "%d%%" with 50 becomes "50%"; the & is escaped on the wire and
        // the parser restores it.
        QCOMPARE(ostrax_send_message(other.device(), "focus %d%% & done", 50), OSTRAX_OK);
        QVERIFY(client.waitFor("<message"));
        // Waiting for the closing "/>" as well ensures the message element is complete before it
        // is parsed.
        QVERIFY(client.waitFor("/>"));
        WireElement message = elementsOf(client.text(), "message").first();
        QCOMPARE(message.attribute("device"), QString("Other"));
        QCOMPARE(message.attribute("message"), QString("focus 50% & done"));
        QVERIFY(!message.attribute("timestamp").isEmpty());

        // Deleting one property sends delProperty with its name and the message given.
        QCOMPARE(ostrax_delete_property(other.device(), other.lightProperty, "gone"), OSTRAX_OK);
        QVERIFY(client.waitFor("<delProperty device=\"Other\" name=\"LIGHT\""));
        // Detaching the device sends one delProperty without a name, which means the whole device.
        QCOMPARE(ostrax_detach_device(other.device()), OSTRAX_OK);
        QVERIFY(client.waitFor("<delProperty device=\"Other\" timestamp="));
        QList<WireElement> deletes = elementsOf(client.text(), "delProperty");
        QCOMPARE(deletes.size(), 2);
        QCOMPARE(deletes[0].attribute("message"), QString("gone"));
        QVERIFY(!deletes[1].attributes.contains("name")); // the whole device
        QCOMPARE(server.stop(), int(OSTRAX_OK));
    }

    // ---- what a client may ask -------------------------------------------------------

    void changeRequestsReachTheDeviceAndTheUpdateComesBack_data()
    {
        // Rows give the request, the property that must change, the value as the device saw it,
        // and text expected back; an empty update expects nothing back.
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("value");   // as the device received it
        QTest::addColumn<QByteArray>("update"); // expected back on the wire
        // -12:30:36 means -(12 + 30/60 + 36/3600) = -(12 + 0.5 + 0.01) = -12.51; the surrounding
        // white space must be trimmed.
        QTest::newRow("sexagesimal number padded with white space")
            << QByteArray::fromStdString(newNumber("  -12:30:36 ")) << "NUM" << "-12.51" << QByteArray("-12.51");
        QTest::newRow("decimal number") << QByteArray::fromStdString(newNumber("45.25")) << "NUM" << "45.25"
                                        << QByteArray("45.25");
        // The switch text "On" is wrapped in newlines and indentation, and the device must still
        // see B set to 1.
        QTest::newRow("switch")
            << QByteArray("<newSwitchVector device=\"Test\" name=\"SW\"><oneSwitch name=\"B\">\nOn\n    </oneSwitch></newSwitchVector>")
            << "SW" << "B=1" << QByteArray("<oneSwitch name=\"B\">On</oneSwitch>");
        // Entities are decoded for the device and escaped again in the update sent back.
        QTest::newRow("escaped text")
            << QByteArray("<newTextVector device='Test' name='TEXT'><oneText name='T'>a &lt;b&gt; &amp; c</oneText></newTextVector>")
            << "TEXT" << "a <b> & c" << QByteArray("a &lt;b&gt; &amp; c");
        // size and len of 5 match the decoded content "hello"; no update is awaited for this row.
        QTest::newRow("BLOB upload")
            << QByteArray("<newBLOBVector device=\"Test\" name=\"BLOB\"><oneBLOB name=\"B\" size=\"5\" format=\".txt\" len=\"5\">aGVsbG8=</oneBLOB></newBLOBVector>")
            << "BLOB" << "hello" << QByteArray();
    }

    void changeRequestsReachTheDeviceAndTheUpdateComesBack()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, property);
        QFETCH(QString, value);
        QFETCH(QByteArray, update);
        ServerRunner server;
        QVERIFY(server.start(-1));
        RawClient client;
        QVERIFY(client.connectTo(server.port()));
        QVERIFY(client.send(kGetAll));
        QVERIFY(client.waitFor("</defBLOBVector>"));
        // The count before the request lets waitForChanges wait for exactly one new change.
        size_t before = m_device.changeCount();
        QVERIFY(client.send(request.toStdString()));
        QVERIFY(m_device.waitForChanges(before + 1));
        TestDevice::Change change = m_device.changes().back();
        QCOMPARE(QString::fromStdString(change.property), property);
        // Run by the device's own executor, never on the connection's reader.
        QCOMPARE(change.thread, m_device.attachThread());
        // The change is tagged as coming from a remote client, named by its IPv4 address and port.
        QVERIFY(change.clientIsRemote);
        QVERIFY(QString::fromStdString(change.client).startsWith("127.0.0.1:"));
        // Only one list is filled for each property kind, so the first non-empty one gives the
        // value. Numbers use 12 significant digits so -12.51 prints without rounding noise.
        QString got;
        if (!change.numbers.empty())
            got = QString::number(change.numbers[0], 'g', 12);
        else if (!change.switches.empty())
            got = QString::fromStdString(change.items[0]) + "=" + QString::number(change.switches[0]);
        else if (!change.texts.empty())
            got = QString::fromStdString(change.texts[0]);
        else if (!change.blobs.empty())
            got = QString::fromStdString(change.blobs[0]);
        QCOMPARE(got, value);
        if (!update.isEmpty())
            QVERIFY2(client.waitFor(update.toStdString()), client.text().c_str());
        QCOMPARE(server.stop(), int(OSTRAX_OK));
        // Back to the values the other tests expect.
        m_device.setNumber(12.5);
        m_device.setText(EachKindDevice::kText);
        m_device.setSwitch(0);
    }

    // A client that sends a request and goes at once, with definitions still unread
    // (indi_setprop does that), ends its connection with a reset, which the writer may
    // meet before the reader has handled the request. The request arrived whole before
    // the client went: it is carried out.
    void requestOfAClientThatGoesAtOnceIsCarriedOut()
    {
        ServerRunner server;
        QVERIFY(server.start(-1));
        // Updates keep coming, so the writer always has something to send.
        std::atomic<bool> stop{false};
        // Calls setNumbers about every 100 µs, with the second value cycling through 0, 0.001 …
        // 0.999, until the flag is set.
        std::thread updates([&] {
            for (int i = 0; !stop; ++i) {
                m_device.setNumbers(12.5, (i % 1000) / 1000.0);
                std::this_thread::sleep_for(100us);
            }
        });
        // If a QVERIFY returns early, this stops and joins the update thread so the std::thread is
        // not destroyed while still joinable.
        auto stopUpdates = qScopeGuard([&] {
            stop = true;
            updates.join();
        });
        // The writer meets the reset first in about every third round.
        for (int round = 1; round <= 50; ++round) {
            RawClient client;
            QVERIFY(client.connectTo(server.port()));
            // A small receive buffer, with definitions left unread, is part of the setup for the
            // reset.
            client.shrinkReceiveBuffer();
            QVERIFY(client.send(kGetAll));
            QVERIFY(client.waitFor("<defNumberVector"));
            const size_t before = m_device.changeCount();
            QVERIFY(client.send(newNumber(std::to_string(round))));
            // l_onoff 1 with l_linger 0 makes close send a reset at once instead of a normal
            // close.
            linger reset{1, 0};
            ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            client.disconnect();
            QVERIFY2(m_device.waitForChanges(before + 1), qPrintable(QString("request %1 was lost").arg(round)));
            // The value equals the round number, for example 7.0 in round 7, so a stale change
            // from an earlier round cannot pass.
            QCOMPARE(m_device.changes().back().numbers.at(0), double(round));
        }
        // The guard is dismissed and the thread stopped here, before stopping the server.
        stopUpdates.dismiss();
        stop = true;
        updates.join();
        QCOMPARE(server.stop(), int(OSTRAX_OK));
        // Restores both numbers changed by the update thread.
        m_device.setNumbers(12.5, 0.125);
    }

    void pingRequestIsAnswered()
    {
        ServerRunner server;
        QVERIFY(server.start(-1));
        RawClient client;
        QVERIFY(client.connectTo(server.port()));
        // Single quotes and a slash in the uid; the reply must give the same uid back in double
        // quotes.
        QVERIFY(client.send("<pingRequest uid='SetBLOB/7'/>"));
        QVERIFY(client.waitFor("<pingReply uid=\"SetBLOB/7\"/>"));
        QCOMPARE(server.stop(), int(OSTRAX_OK));
    }

    // ---- the master token -------------------------------------------------------------

    void tokenMakesClientsReadOnlyUntilTheyAuthenticate()
    {
        // While a token is set, every connection may read, but its change requests are refused
        // until it authenticates.
        ostrax_set_master_token(987654321987654321ull);
        ServerRunner server;
        QVERIFY(server.start(-1));
        RawClient client;
        QVERIFY(client.connectTo(server.port()));
        QVERIFY(client.send(kGetAll));
        QVERIFY(client.waitFor("</defBLOBVector>")); // reading stays open to all
        size_t before = m_device.changeCount();

        QVERIFY(client.send(newNumber("1")));
        // The refusal arrives as a message for the device naming authentication, not as a dropped
        // connection.
        QVERIFY(client.waitFor("refused"));
        WireElement refusal = elementsOf(client.text(), "message").last();
        QCOMPARE(refusal.attribute("device"), QString("Test"));
        QVERIFY(refusal.attribute("message").contains("authenticate"));

        client.clearText();
        // The token is off by one in its last digit, so the request after it is still refused.
        QVERIFY(client.send("<authenticate token=\"987654321987654320\"/>" + newNumber("2")));
        QVERIFY(client.waitFor("refused"));

        client.clearText();
        // A correct token in the same send as the request lets that request through.
        QVERIFY(client.send("<authenticate token=\"987654321987654321\"/>" + newNumber("3")));
        QVERIFY(m_device.waitForChanges(before + 1));
        QCOMPARE(m_device.changes().back().numbers, std::vector<double>{3});
        QVERIFY(client.waitFor("<setNumberVector"));
        QCOMPARE(client.count("refused"), size_t(0));
        // Exactly one change: none of the refused requests ever reached the device.
        QCOMPARE(m_device.changeCount(), before + 1);

        // Another connection has not authenticated.
        RawClient other;
        QVERIFY(other.connectTo(server.port()));
        QVERIFY(other.send(newNumber("4")));
        QVERIFY(other.waitFor("refused"));
        QCOMPARE(m_device.changeCount(), before + 1);

        // After ostrax_set_master_token(0), the same unauthenticated connection's request reaches
        // the device.
        ostrax_set_master_token(0);
        QVERIFY(other.send(newNumber("5")));
        QVERIFY(m_device.waitForChanges(before + 2));
        QCOMPARE(server.stop(), int(OSTRAX_OK));
        m_device.setNumber(12.5);
    }

    // ---- hostile input ----------------------------------------------------------------

    void badInputDropsOnlyThatConnection_data()
    {
        // Rows give the input and the reason the server logs when it drops the connection.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("logged");
        QTest::newRow("malformed XML") << QByteArray("<getProperties version=\"1.7\"/><<<oops>>>\x01") << "malformed input";
        QTest::newRow("mismatched tags") << QByteArray("<newTextVector device=\"Test\" name=\"TEXT\"></newNumberVector>")
                                         << "malformed input";
        // Each level lol1 to lol9 refers 10 times to the level below, so lol9 would expand to 10^9
        // copies of "lol", about 3 × 10^9 bytes; the DOCTYPE must be refused as malformed before
        // that happens.
        QByteArray bomb = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
        for (int i = 1; i < 10; ++i) {
            bomb += "<!ENTITY lol" + QByteArray::number(i) + " \"";
            for (int j = 0; j < 10; ++j)
                bomb += "&lol" + (i > 1 ? QByteArray::number(i - 1) : QByteArray()) + ";";
            bomb += "\">";
        }
        bomb += "]><newTextVector device=\"Test\" name=\"TEXT\"><oneText name=\"T\">&lol9;</oneText></newTextVector>";
        QTest::newRow("entity bomb") << bomb << "malformed input";
        // 68719476736 is 2^36; the declared size alone is enough to refuse it.
        QTest::newRow("BLOB of 2^36 bytes")
            << QByteArray("<newBLOBVector device=\"Test\" name=\"BLOB\"><oneBLOB name=\"B\" size=\"68719476736\" "
                          "format=\".fits\" len=\"68719476736\">AAAA</oneBLOB></newBLOBVector>")
            << "refused input";
        QByteArray many = "<newSwitchVector device=\"Test\" name=\"SW\">";
        for (int i = 0; i < 100000; ++i)
            many += "<oneSwitch name=\"A\">On</oneSwitch>";
        many += "</newSwitchVector>";
        // 100000 items, all naming the same switch, must be refused by count.
        QTest::newRow("100000 items") << many << "refused input";
        // 1100000 bytes is more than one MiB (1048576 bytes).
        QTest::newRow("text beyond a megabyte")
            << "<newTextVector device=\"Test\" name=\"TEXT\"><oneText name=\"T\">" + QByteArray(1100000, 'x')
                   + "</oneText></newTextVector>"
            << "refused input";
        // Well formed so far but not closed; the log reason appears only once input ends.
        QTest::newRow("unterminated element at end of input")
            << QByteArray("<newTextVector device=\"Test\" name=\"TEXT\"><oneText name=\"T\">abc") << "input ended inside";
    }

    void badInputDropsOnlyThatConnection()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, logged);
        ostrax_set_log_level(OSTRAX_LOG_ERROR);
        ServerRunner server;
        QVERIFY(server.start(-1));
        RawClient bystander;
        QVERIFY(bystander.connectTo(server.port()));
        QVERIFY(bystander.send(kGetAll));
        QVERIFY(bystander.waitFor("</defBLOBVector>"));
        size_t before = m_device.changeCount();

        RawClient hostile;
        QVERIFY(hostile.connectTo(server.port()));
        // The return value is ignored because the server may close the connection mid-send.
        hostile.send(input.toStdString()); // the server may close before it took it all
        // Only this row needs a half-close, to signal end of input; the other rows fail on their
        // content.
        if (logged == "input ended inside")
            ::shutdown(hostile.fd(), SHUT_WR);
        QVERIFY(hostile.waitClosed(10000ms));
        QVERIFY2(LogCapture::waitFor("disconnected: " + logged.toStdString()), LogCapture::text().c_str());
        // No part of the hostile input reached the device.
        QCOMPARE(m_device.changeCount(), before);

        // Everyone else keeps being served, old and new.
        bystander.clearText();
        m_device.setNumber(8);
        QVERIFY(bystander.waitFor("<setNumberVector"));
        RawClient newcomer;
        QVERIFY(newcomer.connectTo(server.port()));
        QVERIFY(newcomer.send(kGetAll));
        QVERIFY(newcomer.waitFor("</defBLOBVector>"));
        // Two clients remain, the bystander and the newcomer; the hostile connection is counted as
        // gone.
        QVERIFY(waitUntil([] { return ServerRunner::lastCount() == 2; }));
        QCOMPARE(server.stop(), int(OSTRAX_OK));
        m_device.setNumber(12.5);
    }

    void clientThatStopsReadingIsDroppedWithMemoryBounded()
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("hundreds of megabytes through the bounds take minutes under a sanitizer");
#endif
        ServerRunner server;
        QVERIFY(server.start(-1));
        RawClient stalled;
        QVERIFY(stalled.connectTo(server.port()));
        // The stalled client asks for BLOBs too (Also), then never reads again, so everything sent
        // to it piles up on the server.
        stalled.shrinkReceiveBuffer();
        QVERIFY(stalled.send(kGetAll + "<enableBLOB device=\"Test\">Also</enableBLOB><pingRequest uid=\"r\"/>"));
        QVERIFY(stalled.waitFor("<pingReply uid=\"r\"/>"));
        RawClient reader;
        QVERIFY(reader.connectTo(server.port()));
        QVERIFY(reader.send(kGetAll));
        QVERIFY(reader.waitFor("</defBLOBVector>"));

        // The reader keeps up on a thread of its own, keeping nothing but a count.
        std::atomic<bool> stopReading{false};
        // The thread keeps only a byte count so the test's own memory stays flat.
        std::atomic<size_t> readerBytes{0};
        std::thread readerThread([&] {
            while (!stopReading) {
                reader.drain(20ms);
                readerBytes += reader.text().size();
                reader.clearText();
            }
        });
        // If a QVERIFY returns early, the reader thread is still stopped and joined.
        auto joinReader = qScopeGuard([&] {
            stopReading = true;
            if (readerThread.joinable())
                readerThread.join();
        });
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(stalled.fd(), reinterpret_cast<sockaddr *>(&local), &length);
        std::string stalledName = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
        long baseline = residentMiB();
        long peak = baseline;
        // Frames first: past the BLOB bound they are dropped for the stalled client.
        std::string frame(4 << 20, 'F');
        for (int i = 0; i < 64; ++i) {
            m_device.sendBlob(frame);
            peak = std::max(peak, residentMiB());
        }
        // Then text, which is never dropped: the connection is closed instead.
        std::string megabyte(1 << 20, 't');
        for (int i = 0; i < 700 && !LogCapture::count("the client does not read"); ++i) {
            // Changing the first byte makes every value differ from the previous one.
            megabyte[0] = char('a' + i % 26);
            m_device.setText(megabyte);
            peak = std::max(peak, residentMiB());
            // Paced by the reader, however slow this build runs: only the stalled
            // client falls behind.
            QVERIFY(waitUntil([&] { return readerBytes >= size_t(i + 1) << 20; }, 10000ms));
        }
        QVERIFY2(LogCapture::waitFor(stalledName + " disconnected: more than 256 MiB waiting"),
                 LogCapture::text().c_str());
        // Dropped BLOB updates are logged once, not once for each frame.
        QVERIFY(LogCapture::count("BLOB updates were dropped") == 1);
        // 256 MiB of frames and up to 700 MiB of text were pushed; only the bounded
        // queue (and one frame) may ever have been held.
        QVERIFY2(peak - baseline < 450, qPrintable(QString("grew by %1 MiB").arg(peak - baseline)));
        joinReader.dismiss();
        stopReading = true;
        readerThread.join();
        QVERIFY2(stalled.waitClosed(10000ms), qPrintable(QString("received %1 bytes").arg(stalled.text().size())));
        // Only the reader remains after the stalled client is dropped.
        QVERIFY(waitUntil([] { return ServerRunner::lastCount() == 1; }));

        // The reader kept up all along and is still served.
        reader.drain(300ms);
        reader.clearText();
        m_device.setNumber(9);
        QVERIFY(reader.waitFor("<oneNumber name=\"X\""));
        QCOMPARE(server.stop(), int(OSTRAX_OK));
        m_device.setText(EachKindDevice::kText);
        m_device.setNumber(12.5);
    }
};

// QTEST_APPLESS_MAIN builds main without creating an application object and runs the slots of
// tst_Server; the moc include is needed because Q_OBJECT is declared in this .cpp file.
QTEST_APPLESS_MAIN(tst_Server)
#include "tst_Server.moc"
