// tst_Bonjour: the local server's announcement and the discovery of other servers on a
// real avahi-daemon, inside the isolated test environment (a network namespace with
// only loopback, its own D-Bus and avahi-daemon, and an indiserver running the
// telescope, CCD and guide simulators on $INDI_PORT, and one of the test's own started
// late). avahi-publish and avahi-browse are the peers. Each function runs in an environment and a process of its own.
#include "OSTRAX.h"

#include "EventJournal.h"
#include "ProcessStop.h"
#include "RemoteTestSupport.h"
#include "SettingsStore.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {

constexpr int kWait = 20000; // ms; mDNS announcements take a second or two

void setSetting(const QString &key, const QVariant &value)
{
    platform::SettingsStore::instance().setValue(key, value);
}

int boundPort()
{
    return __atomic_load_n(&ostrax_server_tcp_port, __ATOMIC_ACQUIRE);
}

int indiPort()
{
    return qEnvironmentVariableIntValue("INDI_PORT");
}

// avahi-browse's parsable form escapes names: "\032" for a space, "\." for a dot.
QString unescapedName(const QString &field)
{
    QByteArray out;
    const QByteArray in = field.toUtf8();
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size() && std::isdigit(uchar(in[i + 1])) && std::isdigit(uchar(in[i + 2]))
            && std::isdigit(uchar(in[i + 3]))) {
            out.append(char(in.mid(i + 1, 3).toInt()));
            i += 3;
        } else if (in[i] == '\\' && i + 1 < in.size()) {
            out.append(in[++i]);
        } else {
            out.append(in[i]);
        }
    }
    return QString::fromUtf8(out);
}

// avahi-publish of one service, until stopped.
class Publisher
{
public:
    ~Publisher() { testsupport::stopProcess(m_process); }
    bool start(const QString &name, const QString &type, int port)
    {
        // Line-buffered, so "Established" (on either channel) arrives while it runs.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("stdbuf"), {"-oL", "avahi-publish", "-s", name, type, QString::number(port)});
        if (!m_process.waitForStarted(5000))
            return false;
        QByteArray output;
        return testsupport::processEventsUntil(
            [&] { return (output += m_process.readAllStandardOutput()).contains("Established under name"); }, kWait);
    }
    void stopPublishing() { testsupport::stopProcess(m_process); }

private:
    QProcess m_process;
};

// A live avahi-browse that resolves everything of one type; its lines are kept.
class Browser
{
public:
    ~Browser() { testsupport::stopProcess(m_process); }
    bool start(const QString &type)
    {
        m_process.start(QStringLiteral("avahi-browse"), {"-rp", type});
        return m_process.waitForStarted(5000);
    }
    // A resolved-service line ("=;lo;IPv4;name;type;domain;host;address;port;txt")
    // for name, or empty.
    QStringList resolved(const QString &name) { return withName(u'=', name); }
    bool removed(const QString &name) { return !withName(u'-', name).isEmpty(); }
    // Whole lines only: a line still being written would show a cut port.
    QStringList lines()
    {
        m_output += m_process.readAllStandardOutput();
        return QString::fromUtf8(m_output.left(m_output.lastIndexOf('\n') + 1)).split(u'\n', Qt::SkipEmptyParts);
    }

private:
    QStringList withName(QChar event, const QString &name)
    {
        QStringList result;
        for (const QString &line : lines()) {
            const QStringList fields = line.split(u';');
            if (fields.size() > 3 && fields[0] == event && fields[2] == u"IPv4" && unescapedName(fields[3]) == name)
                result.append(line);
        }
        return result;
    }

    QProcess m_process;
    QByteArray m_output;
};

} // namespace

class tst_Bonjour : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void announcesTheLocalServer();
    void connectsAnIndiServer();
    void levelGatesAtZero();
    void levelGatesAtOne();
    void restartRepublishes();
    void nameTakenOnThisHost();
    void lostServerComesBack();
    void serverAnnouncedBeforeItListens();

private:
    void startModel(int level);
    // Publishes "Dome Rig" for the environment's indiserver, waits until the model
    // mirrors its telescope, withdraws it and waits until the model has let go.
    void discoverConnectAndRemove();
    bool mirrored(const QString &server) const
    {
        const OSTRAX::DevicePtr device = m_model->devices.value("Telescope Simulator @ " + server);
        return device && device->properties.contains("CONNECTION");
    }
    bool listed(const QString &name) const
    {
        return std::any_of(m_model->services.begin(), m_model->services.end(),
                           [&](const std::shared_ptr<NetService> &s) { return s->name() == name; });
    }
    QStringList texts() const
    {
        QStringList result;
        for (const EventJournal::Message &message : m_journal.messages)
            result.append(message.text);
        return result;
    }

    OSTRAX *m_model = nullptr;
    EventJournal m_journal;
};

void tst_Bonjour::initTestCase()
{
    if (!qEnvironmentVariableIsSet("INDI_PORT"))
        QSKIP("needs the isolated test environment (tests/test_env.sh)");
    dispatch::initMainQueue();
    setSetting("ostraxServiceName", "Bench Rig");
    setSetting("ostraxPortNumber", -1);
}

void tst_Bonjour::startModel(int level)
{
    setSetting("ostraxLogLevel", level);
    m_model = new OSTRAX; // never deleted, like the application's
    m_journal.setOstrax(m_model);
    m_model->start(true, true);
}

void tst_Bonjour::announcesTheLocalServer()
{
    setSetting("ostraxServiceType", "_rig._tcp");
    startModel(2);
    Browser browser;
    QVERIFY(browser.start("_rig._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(!browser.resolved("Bench Rig").isEmpty(), kWait);
    const QStringList fields = browser.resolved("Bench Rig").first().split(u';');
    QCOMPARE(fields.value(4), QStringLiteral("_rig._tcp"));
    QCOMPARE(fields.value(7), QStringLiteral("127.0.0.1"));
    QCOMPARE(fields.value(8).toInt(), boundPort()); // the port bound, not the setting's -1
    QVERIFY(boundPort() > 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("OSTRAX Service Bench Rig is ready to publish"), kWait);
    QVERIFY(!texts().join('\n').contains("Bonjour is not available"));
}

void tst_Bonjour::discoverConnectAndRemove()
{
    Publisher ours;   // a service bearing our own name is never connected
    QVERIFY(ours.start("Bench Rig", "_indi._tcp", indiPort()));
    Publisher dome;
    QVERIFY(dome.start("Dome Rig", "_indi._tcp", indiPort()));
    QTRY_VERIFY_WITH_TIMEOUT(mirrored("Dome Rig"), kWait);
    QVERIFY(listed("Dome Rig"));
    QCOMPARE(int(m_model->services.size()), 1);
    QCOMPARE(m_model->servers.size(), size_t(1));
    QVERIFY(m_model->servers.begin()->second->connected);
    QCOMPARE(QString::fromUtf8(m_model->servers.begin()->second->host), QStringLiteral("127.0.0.1"));

    // Withdrawn: disconnected, and the mirrored devices go.
    dome.stopPublishing();
    QTRY_VERIFY_WITH_TIMEOUT(!listed("Dome Rig"), kWait);
    QVERIFY(m_model->servers.empty());
    QTRY_VERIFY_WITH_TIMEOUT(!mirrored("Dome Rig"), kWait);
    QVERIFY(!listed("Bench Rig"));
}

void tst_Bonjour::connectsAnIndiServer()
{
    startModel(2);
    discoverConnectAndRemove();
    const QStringList lines = texts();
    QVERIFY(lines.contains("OSTRAX Service Dome Rig was discovered"));
    const QRegularExpression resolved(QStringLiteral("^OSTRAX Service Dome Rig was successfully resolved to .+\\.local:%1$")
                                          .arg(indiPort()));
    QCOMPARE(lines.filter(resolved).size(), 1);
    QVERIFY(lines.contains("OSTRAX Service Dome Rig was removed"));
    QVERIFY(!lines.contains("OSTRAX Service Bench Rig was discovered"));
    QVERIFY(lines.contains("OSTRAX Service Bench Rig is ready to publish"));
    QCOMPARE(lines.filter(QRegularExpression("clients connected$")).size(), 0);
}

void tst_Bonjour::levelGatesAtZero()
{
    startModel(0);
    discoverConnectAndRemove();
    QCOMPARE(texts().filter(QRegularExpression("^OSTRAX Service|clients connected$|^Failed to connect")), QStringList());
}

void tst_Bonjour::levelGatesAtOne()
{
    startModel(1);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("0 clients connected"), kWait);
    discoverConnectAndRemove();
    QCOMPARE(texts().filter(QRegularExpression("^OSTRAX Service|^Failed to connect")), QStringList());
    QCOMPARE(m_journal.findMessage("0 clients connected")->color, LogColor::SystemOrange);
}

void tst_Bonjour::restartRepublishes()
{
    setSetting("ostraxServiceName", "Rig A");
    startModel(0);
    Browser browser;
    QVERIFY(browser.start("_ostrax._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(!browser.resolved("Rig A").isEmpty(), kWait);
    QCOMPARE(browser.resolved("Rig A").first().section(u';', 8, 8).toInt(), boundPort());

    setSetting("ostraxServiceName", "Rig B");
    dispatch::runOnDedicatedThread("server", [this] { m_model->restartLocalServer(); });
    QTRY_VERIFY_WITH_TIMEOUT(browser.removed("Rig A"), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!browser.resolved("Rig B").isEmpty(), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(browser.resolved("Rig B").last().section(u';', 8, 8).toInt(), boundPort(), kWait);
}

void tst_Bonjour::nameTakenOnThisHost()
{
    // Another program holds our name and type: ours is published under another name,
    // and our browser, which finds it, does not connect this process to itself.
    Publisher holder;
    QVERIFY(holder.start("Bench Rig", "_ostrax._tcp", 9));
    startModel(2);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("OSTRAX Service Bench Rig #2 is ready to publish"), kWait);
    Browser browser;
    QVERIFY(browser.start("_ostrax._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(!browser.resolved("Bench Rig #2").isEmpty(), kWait);
    QCOMPARE(browser.resolved("Bench Rig #2").first().section(u';', 8, 8).toInt(), boundPort());

    // A service published after both shows that both have been seen by then.
    Publisher sentinel;
    QVERIFY(sentinel.start("Sentinel", "_ostrax._tcp", indiPort()));
    QTRY_VERIFY_WITH_TIMEOUT(listed("Sentinel"), kWait);
    QCOMPARE(int(m_model->services.size()), 1);
    QVERIFY(!texts().contains("OSTRAX Service Bench Rig was discovered"));
    QVERIFY(!texts().contains("OSTRAX Service Bench Rig #2 was discovered"));
}

void tst_Bonjour::lostServerComesBack()
{
    if (!testsupport::IndiServer::available())
        QSKIP("indiserver is not installed (indi-bin)");
    // A server of its own, so that it can be stopped and started again.
    const int port = testsupport::freePort();
    testsupport::IndiServer indi;
    QVERIFY(indi.start(port, {"indi_simulator_telescope"}));
    startModel(2);
    Publisher dome;
    QVERIFY(dome.start("Dome Rig", "_indi._tcp", port));
    QTRY_VERIFY_WITH_TIMEOUT(mirrored("Dome Rig"), kWait);
    QCOMPARE(m_model->servers.size(), size_t(1));
    ostrax_server_entry *const entry = m_model->servers.begin()->second;

    // The server goes while its announcement stays: its devices go, the service stays
    // listed with its connection, which waits for the server.
    indi.kill();
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->devices.contains("Telescope Simulator @ Dome Rig"), kWait);
    QVERIFY(listed("Dome Rig"));
    QCOMPARE(m_model->servers.size(), size_t(1));
    QCOMPARE(m_model->servers.begin()->second, entry);

    // Back on the same port: the same connection mirrors the devices again, without a
    // second discovery or a second connection loop.
    QVERIFY(indi.start(port, {"indi_simulator_telescope"}));
    QTRY_VERIFY_WITH_TIMEOUT(mirrored("Dome Rig"), kWait);
    QCOMPARE(m_model->servers.size(), size_t(1));
    QCOMPARE(m_model->servers.begin()->second, entry);
    QVERIFY(entry->connected);
    QCOMPARE(texts().count("OSTRAX Service Dome Rig was discovered"), 1);
    QVERIFY(texts().filter("Failed to connect service").isEmpty());

    // Withdrawn at last: let go for good.
    dome.stopPublishing();
    QTRY_VERIFY_WITH_TIMEOUT(!listed("Dome Rig"), kWait);
    QVERIFY(m_model->servers.empty());
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->devices.contains("Telescope Simulator @ Dome Rig"), kWait);
}

void tst_Bonjour::serverAnnouncedBeforeItListens()
{
    if (!testsupport::IndiServer::available())
        QSKIP("indiserver is not installed (indi-bin)");
    // A machine announces its server at boot, before the server listens.
    const int port = testsupport::freePort();
    startModel(0);
    m_model->setServerRetryPace(std::chrono::milliseconds(1000));
    Publisher dome;
    QVERIFY(dome.start("Dome Rig", "_indi._tcp", port));
    // The quick attempts (ten, a second apart) all fail.
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("Failed to connect service Dome Rig"), 2 * kWait);
    QCOMPARE(m_journal.findMessage("Failed to connect service Dome Rig")->color, LogColor::SystemRed);
    QVERIFY(listed("Dome Rig"));

    // Its server comes up: still announced, so still tried, and connected.
    testsupport::IndiServer indi;
    QVERIFY(indi.start(port, {"indi_simulator_telescope"}));
    QTRY_VERIFY_WITH_TIMEOUT(mirrored("Dome Rig"), kWait);
    QCOMPARE(m_model->servers.size(), size_t(1));
    QCOMPARE(texts().count("Failed to connect service Dome Rig"), 1);

    dome.stopPublishing();
    QTRY_VERIFY_WITH_TIMEOUT(!listed("Dome Rig"), kWait);
    QVERIFY(m_model->servers.empty());
    QTRY_VERIFY_WITH_TIMEOUT(!mirrored("Dome Rig"), kWait);
}

QTEST_MAIN(tst_Bonjour)
#include "tst_Bonjour.moc"
