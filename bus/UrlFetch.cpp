#include "UrlFetch.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace urlfetch {

namespace {

// What the caller waits on; shared, because a caller that gave up may be gone before
// the transfer ends.
struct Outcome
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;           // guarded by mutex
    std::optional<QByteArray> bytes; // guarded by mutex

    void finish(std::optional<QByteArray> result)
    {
        {
            std::lock_guard lock(mutex);
            finished = true;
            bytes = std::move(result);
        }
        done.notify_all();
    }
};

// The "url" thread with its network access manager, made on first use and kept for the
// life of the process: like every worker thread here it is never joined.
class Fetcher
{
public:
    static Fetcher &instance()
    {
        static Fetcher *fetcher = new Fetcher; // deliberately leaked, see above
        return *fetcher;
    }

    bool isOwnThread() const { return QThread::currentThread() == m_thread; }

    // Any thread: the transfer starts on the url thread.
    void post(const QUrl &url, std::chrono::milliseconds timeout, qint64 maxBytes, std::shared_ptr<Outcome> outcome)
    {
        QMetaObject::invokeMethod(
            m_context, [this, url, timeout, maxBytes, outcome] { start(url, timeout, maxBytes, outcome); },
            Qt::QueuedConnection);
    }

private:
    Fetcher() : m_thread(new QThread), m_context(new QObject)
    {
        m_thread->setObjectName(QStringLiteral("url"));
        m_context->moveToThread(m_thread);
        m_thread->start();
    }

    // The url thread.
    void start(const QUrl &url, std::chrono::milliseconds timeout, qint64 maxBytes, std::shared_ptr<Outcome> outcome)
    {
        if (!m_manager)
            m_manager = new QNetworkAccessManager(m_context);
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply *reply = m_manager->get(request);
        auto *timer = new QTimer(reply);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply, &QNetworkReply::abort);
        timer->start(timeout);
        // A body larger than allowed is dropped before all of it is held in memory.
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxBytes](qint64 received, qint64 total) {
            if (received > maxBytes || total > maxBytes)
                reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, outcome] {
            std::optional<QByteArray> bytes;
            if (reply->error() == QNetworkReply::NoError)
                bytes = reply->readAll();
            reply->deleteLater();
            outcome->finish(std::move(bytes));
        });
    }

    QThread *const m_thread;
    QObject *const m_context;                   // lives on the url thread
    QNetworkAccessManager *m_manager = nullptr; // url thread only
};

} // namespace

std::optional<QByteArray> fetch(const QUrl &url, std::chrono::milliseconds timeout, qint64 maxBytes)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https"))
        return std::nullopt;
    Fetcher &fetcher = Fetcher::instance();
    if (fetcher.isOwnThread())
        return std::nullopt; // it would wait for itself
    auto outcome = std::make_shared<Outcome>();
    fetcher.post(url, timeout, maxBytes, outcome);
    std::unique_lock lock(outcome->mutex);
    // The transfer aborts itself at the timeout; the extra seconds cover a url thread
    // that is late to start it.
    if (!outcome->done.wait_for(lock, timeout + std::chrono::seconds(2), [&] { return outcome->finished; }))
        return std::nullopt;
    return std::move(outcome->bytes);
}

} // namespace urlfetch
