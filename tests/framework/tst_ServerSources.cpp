// The local server beside devices that are not in-process: a subprocess-like device
// and a mirror of a remote server, plugged into the same bus as the server's clients.
// The server serves local devices only (a mirrored device is never served, so two
// instances joined to each other cannot mirror each other without end), routes change
// requests to a driver's source, and passes a client's enableBLOB on to it.
#include "AuthGuard.h"
#include "Bus.h"
#include "ServerTestSupport.h"
#include "Snapshot.h"
#include "Text.h"
#include "WireTestSupport.h"

#include <ostrax/ostrax.h>

#include <QtTest>

#include <mutex>

using namespace testsupport;
using namespace wiretest;
using namespace ostrax::core;

namespace {

const char *kDriver = "CCD Simulator";
const char *kMirror = "Mount @ rig";

std::shared_ptr<Snapshot> numberProperty(const std::string &device, const std::string &name, double value)
{
    auto made = std::make_shared<Snapshot>();
    made->device = device;
    made->name = name;
    made->label = name;
    made->type = OSTRAX_TYPE_NUMBER;
    made->perm = OSTRAX_PERM_RW;
    Item item;
    copyField(item.record.name, "VALUE");
    copyField(item.record.label, "Value");
    copyField(item.record.number.format, "%.2f");
    item.record.number.min = -100;
    item.record.number.max = 100;
    item.record.number.value = value;
    made->items.push_back(item);
    return made;
}

std::shared_ptr<Snapshot> blobProperty(const std::string &device, const std::string &bytes = {})
{
    auto made = std::make_shared<Snapshot>();
    made->device = device;
    made->name = "CCD1";
    made->label = "Image";
    made->type = OSTRAX_TYPE_BLOB;
    made->state = OSTRAX_STATE_OK;
    Item item;
    copyField(item.record.name, "CCD1");
    copyField(item.record.label, "Image");
    copyField(item.record.blob.format, ".fits");
    if (!bytes.empty()) {
        item.blob = Buffer::copy(bytes.data(), bytes.size());
        item.record.blob.size = bytes.size();
    }
    made->items.push_back(item);
    return made;
}

// A subprocess driver or remote mirror as the bus sees it.
class FakeSource : public DeviceSource
{
public:
    struct Request
    {
        std::string device;
        std::string name;
        double value;
        std::string requester;
        bool remote;
    };

    void changeRequested(const SnapshotPtr &request, const ostrax_client &requester) override
    {
        std::lock_guard lock(m_mutex);
        double value = request->items.empty() ? 0 : request->items[0].record.number.value;
        m_requests.push_back({request->device, request->name, value, requester.name, requester.is_remote});
    }
    void blobModeChanged(const std::string &device, const std::string &name, ostrax_blob_mode wanted) override
    {
        std::lock_guard lock(m_mutex);
        m_modes.push_back(device + "|" + name + "|" + std::to_string(int(wanted)));
    }

    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::vector<std::string> modes() const
    {
        std::lock_guard lock(m_mutex);
        return m_modes;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::vector<std::string> m_modes;
};

} // namespace

class tst_ServerSources : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<FakeSource> m_source = std::make_shared<FakeSource>();
    ServerRunner m_server;

    // Sends text, then a ping, and waits for its reply: everything the server was to
    // write before it has been written by then.
    static void roundTrip(RawClient &client, const std::string &text, const char *uid)
    {
        std::string ping = std::string("<pingRequest uid=\"") + uid + "\"/>";
        QVERIFY(client.send(text + ping));
        QVERIFY(client.waitFor(std::string("<pingReply uid=\"") + uid + "\"/>"));
    }

private slots:
    void initTestCase()
    {
        LogCapture::install();
        QCOMPARE(ostrax_start(), OSTRAX_OK);
        Bus &bus = Bus::instance();
        QCOMPARE(bus.addDevice(m_source, kDriver, DeviceKind::Subprocess, false), OSTRAX_OK);
        QCOMPARE(bus.addDevice(m_source, kMirror, DeviceKind::Remote, true), OSTRAX_OK);
        QCOMPARE(bus.define(*m_source, numberProperty(kDriver, "TEMP", 20)), OSTRAX_OK);
        QCOMPARE(bus.define(*m_source, blobProperty(kDriver)), OSTRAX_OK);
        QCOMPARE(bus.define(*m_source, numberProperty(kMirror, "COORD", 1)), OSTRAX_OK);
        QVERIFY(m_server.start(-1));
    }

    void cleanupTestCase() { QCOMPARE(m_server.stop(), int(OSTRAX_OK)); }

    void mirroredDevicesAreNeverServed()
    {
        RawClient client;
        QVERIFY(client.connectTo(m_server.port()));
        roundTrip(client, "<getProperties version=\"1.7\"/>", "all");
        QStringList defined;
        for (const WireElement &element : parseStream(client.text())) {
            if (element.tag.startsWith("def"))
                defined << element.attribute("device") + "." + element.attribute("name");
        }
        QCOMPARE(defined, QStringList({"CCD Simulator.TEMP", "CCD Simulator.CCD1"}));

        // Asked for by name, it is still not there.
        client.clearText();
        roundTrip(client, "<getProperties version=\"1.7\" device=\"Mount @ rig\"/>", "mirror");
        QCOMPARE(client.count("<def"), size_t(0));

        // Updates of the mirror never reach the wire; the driver's do.
        client.clearText();
        Bus &bus = Bus::instance();
        QCOMPARE(bus.update(*m_source, numberProperty(kMirror, "COORD", 2)), OSTRAX_OK);
        QCOMPARE(bus.update(*m_source, numberProperty(kDriver, "TEMP", -5.5)), OSTRAX_OK);
        roundTrip(client, "", "updates");
        QList<WireElement> sets = elementsOf(client.text(), "setNumberVector");
        QCOMPARE(sets.size(), 1);
        QCOMPARE(sets[0].attribute("device"), QString(kDriver));
        QCOMPARE(sets[0].item("VALUE")->text, QString("-5.5"));
    }

    void changeRequestsGoToTheDriverOnly()
    {
        RawClient client;
        QVERIFY(client.connectTo(m_server.port()));
        size_t before = m_source->requests().size();
        roundTrip(client,
                  "<newNumberVector device=\"Mount @ rig\" name=\"COORD\"><oneNumber name=\"VALUE\">9</oneNumber>"
                  "</newNumberVector><newNumberVector device=\"CCD Simulator\" name=\"TEMP\">"
                  "<oneNumber name=\"VALUE\">-10</oneNumber></newNumberVector>",
                  "changes");
        std::vector<FakeSource::Request> requests = m_source->requests();
        QCOMPARE(requests.size(), before + 1);
        const FakeSource::Request &request = requests.back();
        QCOMPARE(request.device, std::string(kDriver));
        QCOMPARE(request.name, std::string("TEMP"));
        QCOMPARE(request.value, -10.0);
        QVERIFY(request.remote);
        QVERIFY(QString::fromStdString(request.requester).startsWith("127.0.0.1:"));
    }

    // A token guesser is slowed, cut off after a few wrong tries, and seen in the log
    // once per address and minute, however many changes are refused.
    void wrongTokensAreSlowedClosedAndLoggedOncePerAddress()
    {
        using ostrax::server::AuthGuard;
        AuthGuard::instance().reset();
        LogCapture::clear();
        ostrax_set_master_token(555000111ull);
        const std::string change =
            "<newNumberVector device=\"CCD Simulator\" name=\"TEMP\"><oneNumber name=\"VALUE\">3</oneNumber>"
            "</newNumberVector>";
        size_t before = m_source->requests().size();

        RawClient guesser;
        QVERIFY(guesser.connectTo(m_server.port()));
        auto started = std::chrono::steady_clock::now();
        for (int guess = 1; guess <= 5; ++guess)
            guesser.send("<authenticate token=\"" + std::to_string(555000111 + guess) + "\"/>" + change);
        QVERIFY(guesser.waitClosed(10000ms));
        auto took = std::chrono::steady_clock::now() - started;
        QVERIFY2(took >= AuthGuard::kFailureDelayStep * 3, "the wrong tries were not delayed");
        // Logged by the connection's last thread, just after the socket closed.
        QVERIFY(waitUntil([] { return LogCapture::count("closed after 3 changes with a wrong token") == 1; }));

        // Without a token, from the same address within the minute: each change is
        // refused to the client, none adds a line.
        RawClient plain;
        QVERIFY(plain.connectTo(m_server.port()));
        for (int i = 0; i < 20; ++i)
            QVERIFY(plain.send(change));
        roundTrip(plain, "", "plain");
        QCOMPARE(plain.count("refused"), size_t(20));
        QCOMPARE(LogCapture::count("refused:"), size_t(1));
        QCOMPARE(LogCapture::count("Server: 127.0.0.1:"), LogCapture::count("Server: ")); // every line names the peer
        QVERIFY2(LogCapture::count("the token presented is wrong") == 1, LogCapture::text().c_str());
        QCOMPARE(m_source->requests().size(), before);

        // The right token still works.
        RawClient owner;
        QVERIFY(owner.connectTo(m_server.port()));
        roundTrip(owner, "<authenticate token=\"555000111\"/>" + change, "owner");
        QCOMPARE(owner.count("refused"), size_t(0));
        QCOMPARE(m_source->requests().size(), before + 1);

        ostrax_set_master_token(0);
        AuthGuard::instance().reset();
    }

    void peerAddressesLeaveThePortOut_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("address");
        QTest::newRow("IPv4") << "127.0.0.1:5000" << "127.0.0.1";
        QTest::newRow("IPv6") << "[::1]:5000" << "[::1]";
        QTest::newRow("no port") << "unknown peer" << "unknown peer";
    }

    void peerAddressesLeaveThePortOut()
    {
        QFETCH(QString, peer);
        QFETCH(QString, address);
        QCOMPARE(QString::fromStdString(ostrax::server::AuthGuard::addressOf(peer.toStdString())), address);
    }

    void enableBlobReachesTheDriverAndFramesFlow()
    {
        std::vector<std::string> before = m_source->modes();
        {
            RawClient client;
            QVERIFY(client.connectTo(m_server.port()));
            roundTrip(client, "<getProperties version=\"1.7\"/><enableBLOB device=\"CCD Simulator\">Also</enableBLOB>",
                      "blob");
            // The driver is told that someone now wants its BLOBs.
            std::vector<std::string> modes = m_source->modes();
            QCOMPARE(modes.size(), before.size() + 1);
            QCOMPARE(modes.back(), std::string("CCD Simulator||0"));

            std::string frame("SIMPLE  =                    T", 30);
            frame += std::string(1000, '\x01');
            client.clearText();
            QCOMPARE(Bus::instance().update(*m_source, blobProperty(kDriver, frame)), OSTRAX_OK);
            QVERIFY(client.waitFor("</setBLOBVector>"));
            WireElement set = elementsOf(client.text(), "setBLOBVector").first();
            QCOMPARE(set.attribute("device"), QString(kDriver));
            QCOMPARE(QByteArray::fromBase64(set.item("CCD1")->text.toLatin1()), QByteArray::fromStdString(frame));
        }
        // Once the only client that wanted them has gone, the driver is told so.
        QVERIFY(waitUntil([&] { return m_source->modes().size() == before.size() + 2; }));
        QCOMPARE(m_source->modes().back(), std::string("CCD Simulator||1"));
    }
};

QTEST_APPLESS_MAIN(tst_ServerSources)
#include "tst_ServerSources.moc"
