// tst_Dispatch.cpp: the main queue's order, synchronous hops and their release at quit,
// semaphore waiters that hold no thread, the timer without an event loop, serial queues.
// The quit case runs this binary again as a child with --quit-while-hopping.
#include "Dispatch.h"
#include "MainThread.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTimer>
#include <QtTest>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A one-shot signal between threads; every wait on it is bounded.
class Flag
{
public:
    void raise()
    {
        {
            std::lock_guard lock(m_mutex);
            m_raised = true;
        }
        m_changed.notify_all();
    }
    bool waitFor(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_raised; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_raised = false;
};

QByteArray currentThreadName()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Index of the first place where `seen` differs from `expected`, or -1.
qsizetype firstDifference(const std::vector<int> &seen, const std::vector<int> &expected)
{
    const size_t n = std::min(seen.size(), expected.size());
    for (size_t i = 0; i < n; ++i)
        if (seen[i] != expected[i])
            return qsizetype(i);
    return seen.size() == expected.size() ? -1 : qsizetype(n);
}

// Child mode: threads hop to the main thread without pause while the application quits.
// Every hopper must come back (with false) and the process must end normally.
int quitWhileHopping(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    dispatch::initMainQueue();

    std::atomic<int> hops{0};
    std::atomic<int> released{0};
    Flag allReleased;
    constexpr int threadHoppers = 3;
    constexpr int hoppers = threadHoppers + 1; // plus one on the pool
    auto hopUntilRefused = [&] {
        while (runOnMainSync([&] { ++hops; })) {
        }
        if (++released == hoppers)
            allReleased.raise();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < threadHoppers; ++i)
        threads.emplace_back(hopUntilRefused);
    runInBackground(hopUntilRefused);

    // Quit while the hops are in full flow.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (hops >= 300)
            QCoreApplication::quit();
    });
    poll.start(5);
    const int rc = app.exec();

    if (!allReleased.waitFor(10s)) {
        std::printf("stuck: released=%d of %d\n", released.load(), hoppers);
        std::fflush(stdout);
        std::_Exit(3);
    }
    for (std::thread &t : threads)
        t.join();
    bool lateHop = true;
    std::thread([&] { lateHop = runOnMainSync([] {}); }).join();
    std::printf("hops=%d released=%d lateHop=%d\n", hops.load(), released.load(), int(lateHop));
    std::fflush(stdout);
    return lateHop ? 4 : rc;
}

} // namespace

class tst_Dispatch : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { dispatch::initMainQueue(); }

    void mainQueueKeepsPostingOrderAcrossThreads();
    void runOnMainSyncRunsOnMainAndWaits_data();
    void runOnMainSyncRunsOnMainAndWaits();
    void droppedCallReleasesItsWaiter();
    void semaphoreWaitersHoldNoPoolThread();
    void semaphoreHandsUnitsOnWithoutNesting();
    void semaphoreWaitBlocksUntilRelease();
    void runAfterNeedsNoEventLoop();
    void syncHopsEndWhenTheApplicationQuits();
    void serialQueueRunsInOrderAndMayDeleteItself();
};

void tst_Dispatch::mainQueueKeepsPostingOrderAcrossThreads()
{
    constexpr int posters = 4;
    constexpr int perPoster = 500;
    struct State
    {
        std::mutex postMutex;
        int nextTicket = 0;         // guarded by postMutex
        std::vector<int> delivered; // main thread only
        int seen[posters] = {};     // main thread only
        std::atomic<int> sawAllOwnJobs{0};
        std::atomic<int> finished{0};
    };
    auto state = std::make_shared<State>();

    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([state, p] {
            for (int i = 0; i < perPoster; ++i) {
                // The ticket and the post are taken together, so tickets give the
                // global posting order.
                std::lock_guard lock(state->postMutex);
                const int ticket = state->nextTicket++;
                runOnMainAsync([state, p, ticket] {
                    state->delivered.push_back(ticket);
                    ++state->seen[p];
                });
            }
            // A sync hop is queued behind this thread's own async jobs.
            bool sawAll = false;
            runOnMainSync([&] { sawAll = state->seen[p] == perPoster; });
            if (sawAll)
                ++state->sawAllOwnJobs;
            ++state->finished;
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(state->finished.load(), posters, 20000);
    for (std::thread &t : threads)
        t.join();

    std::vector<int> expected(posters * perPoster);
    std::iota(expected.begin(), expected.end(), 0);
    const qsizetype at = firstDifference(state->delivered, expected);
    QVERIFY2(at < 0, qPrintable(QStringLiteral("out of posting order at delivery %1 of %2")
                                    .arg(at)
                                    .arg(state->delivered.size())));
    QCOMPARE(state->sawAllOwnJobs.load(), posters);
}

enum class Caller { Main, MainThroughBackgroundSync, Pool, DedicatedThread, PlainThread };

void tst_Dispatch::runOnMainSyncRunsOnMainAndWaits_data()
{
    QTest::addColumn<Caller>("caller");
    QTest::addColumn<bool>("runsInline");
    QTest::addColumn<QByteArray>("callerThreadName");

    QTest::newRow("main thread: inline, ahead of queued jobs") << Caller::Main << true << QByteArray();
    // main -> background-sync -> main-sync must not wait on itself
    QTest::newRow("main through runInBackgroundSync") << Caller::MainThroughBackgroundSync << true
                                                      << QByteArray();
    QTest::newRow("pool thread") << Caller::Pool << false << QByteArray("pool");
    QTest::newRow("dedicated thread") << Caller::DedicatedThread << false << QByteArray("hopper");
    QTest::newRow("thread Qt never saw") << Caller::PlainThread << false << QByteArray();
}

void tst_Dispatch::runOnMainSyncRunsOnMainAndWaits()
{
    QFETCH(Caller, caller);
    QFETCH(bool, runsInline);
    QFETCH(QByteArray, callerThreadName);

    struct Result
    {
        std::atomic<bool> done{false};
        bool returned = false;
        bool ranOnMain = false;
        bool asyncRanFirst = false;
        int valueAfterReturn = 0;
        bool asyncRan = false; // main thread only
        QByteArray threadName;
    };
    auto r = std::make_shared<Result>();
    // The caller queues an async job, then hops: on the main thread the hop runs at
    // once, elsewhere it queues behind the async job.
    auto call = [r] {
        r->threadName = currentThreadName();
        runOnMainAsync([r] { r->asyncRan = true; });
        int value = 0;
        r->returned = runOnMainSync([&] {
            r->ranOnMain = platform::isMainThread();
            r->asyncRanFirst = r->asyncRan;
            value = 42;
        });
        r->valueAfterReturn = value;
        r->done = true;
    };

    std::thread plain;
    switch (caller) {
    case Caller::Main: call(); break;
    case Caller::MainThroughBackgroundSync: runInBackgroundSync(call); break;
    case Caller::Pool: runInBackground(call); break;
    case Caller::DedicatedThread: dispatch::runOnDedicatedThread("hopper", call); break;
    case Caller::PlainThread: plain = std::thread(call); break;
    }
    if (runsInline)
        QVERIFY2(r->done, "an inline hop must have finished before its caller continues");
    QTRY_VERIFY_WITH_TIMEOUT(r->done, 10000);
    if (plain.joinable())
        plain.join();

    QVERIFY(r->returned);
    QVERIFY(r->ranOnMain);
    QCOMPARE(r->valueAfterReturn, 42);
    QCOMPARE(r->asyncRanFirst, !runsInline);
    if (!callerThreadName.isEmpty())
        QCOMPARE(r->threadName, callerThreadName);
    QTRY_VERIFY_WITH_TIMEOUT(r->asyncRan, 10000);
}

// Swallows every posted user event, so a queued call is destroyed without running.
class UserEventSink : public QObject
{
public:
    std::atomic<int> swallowed{0};

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() < QEvent::User)
            return QObject::eventFilter(watched, event);
        ++swallowed;
        return true;
    }
};

void tst_Dispatch::droppedCallReleasesItsWaiter()
{
    struct Result
    {
        std::atomic<bool> done{false};
        std::atomic<bool> jobRan{false};
        bool returned = true;
    };
    auto r = std::make_shared<Result>();
    {
        UserEventSink sink;
        qApp->installEventFilter(&sink);
        runInBackground([r] {
            r->returned = runOnMainSync([r] { r->jobRan = true; });
            r->done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(r->done, 10000);
        qApp->removeEventFilter(&sink);
        QVERIFY(sink.swallowed >= 1);
    }
    QCOMPARE(r->returned, false);
    QVERIFY(!r->jobRan);

    // The queue itself is unharmed.
    auto again = std::make_shared<std::atomic<int>>(0);
    runInBackground([again] { *again = runOnMainSync([] {}) ? 1 : 2; });
    QTRY_COMPARE_WITH_TIMEOUT(again->load(), 1, 10000);
}

// The shape of a property notification: a background job takes the property's semaphore,
// the delivery runs on the main thread and releases it. Here all but two pool threads are
// blocked and the main thread delivers nothing until an unrelated background job has run:
// if waiters held threads, that job could never start.
void tst_Dispatch::semaphoreWaitersHoldNoPoolThread()
{
    constexpr int blockers = 62; // of 64 pool threads
    constexpr int updates = 2000;
    struct State
    {
        Flag gate;
        std::atomic<int> blocked{0};
        dispatch::AsyncSemaphore semaphore;
        std::mutex orderMutex;
        std::vector<int> acquireOrder; // guarded by orderMutex
        std::vector<int> delivered;    // main thread only
        std::atomic<int> inFlight{0};
        std::atomic<int> maxInFlight{0};
        Flag unrelatedRan;
    };
    auto s = std::make_shared<State>();
    auto openGate = qScopeGuard([s] { s->gate.raise(); });

    for (int i = 0; i < blockers; ++i) {
        runInBackground([s] {
            ++s->blocked;
            s->gate.waitFor(60s);
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(s->blocked.load(), blockers, 10000);

    for (int i = 0; i < updates; ++i) {
        runInBackground([s, i] {
            std::lock_guard lock(s->orderMutex);
            s->acquireOrder.push_back(i);
            s->semaphore.acquire([s, i] {
                const int now = ++s->inFlight;
                if (now > s->maxInFlight)
                    s->maxInFlight = now;
                runOnMainAsync([s, i] {
                    s->delivered.push_back(i);
                    --s->inFlight;
                    s->semaphore.release();
                });
            });
        });
    }
    QElapsedTimer waited;
    waited.start();
    runInBackground([s] { s->unrelatedRan.raise(); });
    // No events are processed here, so every delivery is still pending.
    QVERIFY2(s->unrelatedRan.waitFor(20s), "unrelated background job starved by semaphore waiters");
    qInfo("unrelated job ran after %lld ms with %d notifications pending", waited.elapsed(),
          updates);
    QVERIFY(s->delivered.empty());

    s->gate.raise();
    QTRY_COMPARE_WITH_TIMEOUT(s->delivered.size(), size_t(updates), 30000);
    QCOMPARE(s->maxInFlight.load(), 1);
    std::lock_guard lock(s->orderMutex);
    const qsizetype at = firstDifference(s->delivered, s->acquireOrder);
    QVERIFY2(at < 0, qPrintable(QStringLiteral("delivered out of acquire order at %1").arg(at)));
}

// Continuations that release at once are handed on by one loop, not by recursion, so a
// long queue of them cannot overflow the stack; each unit goes to the oldest waiter.
void tst_Dispatch::semaphoreHandsUnitsOnWithoutNesting()
{
    constexpr int waiters = 200000;
    dispatch::AsyncSemaphore semaphore(1);
    std::vector<int> order;
    order.reserve(waiters);
    semaphore.acquire([] {}); // held by the test
    for (int i = 0; i < waiters; ++i) {
        semaphore.acquire([&, i] {
            order.push_back(i);
            semaphore.release();
        });
    }
    QVERIFY(order.empty());
    semaphore.release();

    std::vector<int> expected(waiters);
    std::iota(expected.begin(), expected.end(), 0);
    QCOMPARE(firstDifference(order, expected), qsizetype(-1));
    bool freeAgain = false;
    semaphore.acquire([&] { freeAgain = true; });
    QVERIFY2(freeAgain, "the unit must be free once every waiter has released it");
}

void tst_Dispatch::semaphoreWaitBlocksUntilRelease()
{
    struct State
    {
        dispatch::AsyncSemaphore semaphore{1};
        std::atomic<bool> released{false};
        std::atomic<bool> passedBeforeRelease{false};
        std::atomic<bool> passed{false};
    };
    auto s = std::make_shared<State>();
    s->semaphore.acquire([] {});
    std::thread waiter([s] {
        s->semaphore.wait();
        s->passedBeforeRelease = !s->released;
        s->passed = true;
    });
    auto releaseOnFailure = qScopeGuard([&] {
        s->semaphore.release();
        waiter.join();
    });
    // Give the waiter every chance to pass wrongly before the release.
    QTest::qWait(100);
    s->released = true;
    s->semaphore.release();
    QTRY_VERIFY_WITH_TIMEOUT(s->passed, 10000);
    releaseOnFailure.dismiss();
    waiter.join();
    QVERIFY(!s->passedBeforeRelease);
}

void tst_Dispatch::runAfterNeedsNoEventLoop()
{
    struct State
    {
        std::mutex mutex;
        QStringList order; // guarded by mutex
        std::atomic<bool> anyOnMain{false};
        QByteArray threadName;
        qint64 lateAfterMs = 0;
        QElapsedTimer clock;
        Flag lateFired;
    };
    auto s = std::make_shared<State>();
    s->clock.start();
    auto record = [s](const QString &name) {
        std::lock_guard lock(s->mutex);
        s->order << name;
        if (platform::isMainThread())
            s->anyOnMain = true;
    };
    runAfter(0.3, [s, record] {
        record(QStringLiteral("late"));
        s->lateAfterMs = s->clock.elapsed();
        s->threadName = currentThreadName();
        s->lateFired.raise();
    });
    runAfter(0.1, [record] { record(QStringLiteral("early")); });
    runAfter(-1, [record] { record(QStringLiteral("negative delay")); });

    // The main thread blocks here: no event loop runs while the timer works.
    QVERIFY(s->lateFired.waitFor(10s));
    QVERIFY(!s->anyOnMain);
    QVERIFY2(s->lateAfterMs >= 300, qPrintable(QString::number(s->lateAfterMs)));
    QCOMPARE(s->threadName, QByteArray("pool"));
    std::lock_guard lock(s->mutex);
    QCOMPARE(s->order, QStringList({"negative delay", "early", "late"}));
}

void tst_Dispatch::syncHopsEndWhenTheApplicationQuits()
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--quit-while-hopping")});
    QVERIFY2(child.waitForFinished(30000), "child did not exit: a hop blocked the quit");
    const QByteArray out = child.readAllStandardOutput();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, out.constData());
    QVERIFY2(child.exitCode() == 0, out.constData());
    QVERIFY2(out.contains("released=4 lateHop=0"), out.constData());
}

void tst_Dispatch::serialQueueRunsInOrderAndMayDeleteItself()
{
    constexpr int jobs = 1000;
    struct State
    {
        std::vector<int> order; // serial worker only, read after `deleted`
        std::atomic<int> running{0};
        std::atomic<int> maxRunning{0};
        std::atomic<bool> wrongThread{false};
        Flag deleted;
    };
    auto s = std::make_shared<State>();
    auto *queue = new dispatch::SerialQueue("serial-test");
    for (int i = 0; i < jobs; ++i) {
        queue->async([s, i] {
            const int now = ++s->running;
            if (now > s->maxRunning)
                s->maxRunning = now;
            if (currentThreadName() != "serial-test")
                s->wrongThread = true;
            s->order.push_back(i);
            --s->running;
        });
    }
    // Destroying the queue from its own thread must not wait on itself.
    queue->async([s, queue] {
        delete queue;
        s->deleted.raise();
    });
    QVERIFY(s->deleted.waitFor(10s));
    QCOMPARE(s->maxRunning.load(), 1);
    QVERIFY(!s->wrongThread);
    std::vector<int> expected(jobs);
    std::iota(expected.begin(), expected.end(), 0);
    QCOMPARE(firstDifference(s->order, expected), qsizetype(-1));
}

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--quit-while-hopping") == 0)
        return quitWhileHopping(argc, argv);
    QCoreApplication app(argc, argv);
    tst_Dispatch test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_Dispatch.moc"
