// The local bus server: each run on a thread of its own, restarts, and the Bonjour
// announcement of the running server.
//
// DESIGN
// - ostrax_server_start returns only once the server has been shut down, so every run
//   holds the thread that started it. The framework calls the client-count callback on
//   that same thread, and the first call publishes the service.
// - A thread withdraws only the service its own run published (remembered thread-
//   locally). A run the framework refuses at once, because another one is running, so
//   never takes the running server's announcement away.
// - ostraxService is guarded by ostraxServiceMutex. A restart waits on
//   m_serviceWithdrawn until the previous run's thread has withdrawn the service, so
//   the new one never meets the old under the same name.
#include "OSTRAX.h"

#include "AppValues.h"
#include "Defaults.h"
#include "ServiceSettings.h"

#include "ServiceDiscovery.h"

#include <chrono>
#include <limits>

namespace {

// The service the server run on this thread published, if any.
thread_local std::shared_ptr<NetService> publishedHere;

} // namespace

void OSTRAX::startLocalServer()
{
    runLocalServer();
}

void OSTRAX::restartLocalServer()
{
    ostrax_server_shutdown();
    {
        std::unique_lock lock(ostraxServiceMutex);
        // Woken when the service goes; the periodic look is only a safety net.
        while (ostraxService)
            m_serviceWithdrawn.wait_for(lock, std::chrono::seconds(1));
    }
    runLocalServer();
}

void OSTRAX::runLocalServer()
{
    const qint64 port = integerDefault(QStringLiteral("ostraxPortNumber"), 0);
    if (port < std::numeric_limits<int32_t>::min() || port > std::numeric_limits<int32_t>::max()) {
        // Cut to 32 bits it would name some other port, or any free one.
        log(QStringLiteral("The local server is not started: port %1 is out of range").arg(port), LogColor::SystemRed,
            false);
        return;
    }
    __atomic_store_n(&ostrax_server_tcp_port, int32_t(port), __ATOMIC_RELEASE);
    const ostrax_result result = ostrax_server_start(&OSTRAX::clientCountChanged);
    // The framework's own line says why in the framework's grey; the user must see that
    // this instance serves nobody, most often because a second instance was started.
    // (A run refused because another of ours is running says nothing: that one serves.)
    if (result == OSTRAX_IO_ERROR || result == OSTRAX_INVALID_ARGUMENT) {
        const qint64 shown = port == 0 ? OSTRAX_DEFAULT_TCP_PORT : port;
        log(QStringLiteral("The local server is not started: it cannot listen on port %1, which another program "
                           "(perhaps another %2) may be using")
                .arg(shown)
                .arg(productName()),
            LogColor::SystemRed, false);
    }
    withdrawService();
}

void OSTRAX::withdrawService()
{
    const std::shared_ptr<NetService> mine = std::exchange(publishedHere, nullptr);
    if (!mine)
        return;
    // Stopped before it is cleared: a restart waiting for the clearing then publishes
    // after the old announcement is gone.
    mine->stop();
    {
        std::lock_guard lock(ostraxServiceMutex);
        if (ostraxService == mine)
            ostraxService.reset();
    }
    m_serviceWithdrawn.notify_all();
}

void OSTRAX::clientCountChanged(int32_t n)
{
    OSTRAX *model = shared();
    if (!model)
        return;
    model->publishService();
    if (ostrax_get_log_level() == 1)
        model->log(QString::number(n) + QStringLiteral(" clients connected"), LogColor::SystemOrange, false);
}

void OSTRAX::publishService()
{
    setUpBonjour();
    std::lock_guard lock(ostraxServiceMutex);
    if (ostraxService)
        return;
    // The port the framework bound, which differs from the setting when that asked
    // for any free port.
    const int port = __atomic_load_n(&ostrax_server_tcp_port, __ATOMIC_ACQUIRE);
    const std::shared_ptr<NetService> service =
        NetService::create(QString(), serviceTypeSetting(), serviceNameSetting(), port);
    service->setDelegate(this);
    service->publish();
    ostraxService = service;
    publishedHere = service;
}

void OSTRAX::setUpBonjour()
{
    static std::once_flag once;
    std::call_once(once, [this] {
        if (platform::serviceDiscovery())
            return;
        platform::installServiceDiscovery(platform::createAvahiServiceDiscovery(
            [](std::function<void()> job) { runOnMainAsync(std::move(job)); },
            [this](const QString &reason) {
                log(QStringLiteral("Bonjour is not available (%1): servers on the network are not discovered "
                                   "and this one is not announced")
                        .arg(reason),
                    LogColor::SystemRed, false);
            }));
    });
}
