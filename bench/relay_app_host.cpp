// relay_app_host.cpp: the application's side of bench_driver_relay. The framework's
// local server and an executable driver run as in bench_driver_relay's framework
// side, but inside a Qt application whose bus model is attached as the in-process
// client and whose main thread is busy as a window with pinned widgets keeps it
// (BusyWindow). Prints "PORT <port>" once the driver's definitions reached the model,
// then runs until its standard input closes.
#include "BusyWindow.h"
#include "Dispatch.h"
#include "OSTRAX.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kBusyMicroseconds = 250; // per notification, as in bench_delivery_flood

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: relay_app_host DRIVER\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    dispatch::initMainQueue();
    auto *model = new OSTRAX; // never deleted, like the application's
    BusyWindow window(kBusyMicroseconds);
    window.setOstrax(model);
    model->start(false, false);

    __atomic_store_n(&ostrax_server_tcp_port, -1, __ATOMIC_RELEASE);
    static std::atomic<bool> listening{false};
    dispatch::runOnDedicatedThread("server", [] { ostrax_server_start([](int32_t) { listening = true; }); });
    QElapsedTimer clock;
    clock.start();
    while (!listening && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ostrax_subprocess_entry *entry = nullptr;
    if (!listening || ostrax_start_subprocess(argv[1], &entry) != OSTRAX_OK) {
        std::fprintf(stderr, "relay_app_host: no server or no driver\n");
        return 1;
    }
    while (window.defined < 4 && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::printf("PORT %d\n", __atomic_load_n(&ostrax_server_tcp_port, __ATOMIC_ACQUIRE));
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) {
            ostrax_kill_subprocess(entry);
            std::_Exit(0);
        }
    });
    return app.exec();
}
