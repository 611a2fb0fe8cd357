// The BLOB item's lazy value: copied from the record, or fetched from the record's URL,
// on the calling thread.
#include "OSTRAX.h"

#include "MainThread.h"
#include "RecordText.h"
#include "SystemLog.h"
#include "UrlFetch.h"

#include <QUrl>


namespace {

// How a BLOB URL text is read; an empty or malformed text is no URL.
std::optional<QUrl> parsedUrl(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

} // namespace

OSTRAX::BLOBItem::BLOBItem(ostrax_item *record) : Item(record)
{
    noteRecordValue();
}

void OSTRAX::BLOBItem::noteRecordValue()
{
    m_generation.fetch_add(1, std::memory_order_release);
    m_recordBytes = __atomic_load_n(&item->blob.value, __ATOMIC_ACQUIRE);
    m_recordSize = __atomic_load_n(&item->blob.size, __ATOMIC_RELAXED);
    m_recordUrl = recordtext::field(item->blob.url);
}

std::optional<QByteArray> OSTRAX::BLOBItem::cachedValue() const
{
    std::lock_guard guard(m_slotGuard);
    return m_cachedValue;
}

std::optional<QByteArray> OSTRAX::BLOBItem::previousValue() const
{
    std::lock_guard guard(m_slotGuard);
    return m_previousValue;
}

std::shared_ptr<Image> OSTRAX::BLOBItem::cachedImage() const
{
    std::lock_guard guard(m_slotGuard);
    return m_cachedImage;
}

std::shared_ptr<Image> OSTRAX::BLOBItem::previousImage() const
{
    std::lock_guard guard(m_slotGuard);
    return m_previousImage;
}

void OSTRAX::BLOBItem::setCachedImage(std::shared_ptr<Image> image)
{
    std::lock_guard guard(m_slotGuard);
    m_cachedImage = std::move(image);
}

std::optional<QByteArray> OSTRAX::BLOBItem::blobData()
{
    std::unique_lock fetching(lock, std::try_to_lock);
    if (!fetching.owns_lock()) {
        // The cache as it is, but never an older frame standing in for the latest value
        // (its move aside was skipped while the lock was held).
        std::lock_guard guard(m_slotGuard);
        if (m_cachedGeneration == m_generation.load(std::memory_order_acquire))
            return m_cachedValue;
        return std::nullopt;
    }
    {
        std::lock_guard guard(m_slotGuard);
        if (m_cachedValue && m_cachedGeneration == m_generation.load(std::memory_order_acquire))
            return m_cachedValue;
        // A value cached before the latest update whose move was skipped because this
        // lock was taken: it is the previous value now, and the new one is read below.
        moveSlotsToPrevious();
    }

    std::optional<QByteArray> copy;
    QString urlText;
    uint64_t generation = 0;
    copyRecordValue(&copy, &urlText, &generation);
    if (!copy) {
        if (const std::optional<QUrl> url = parsedUrl(urlText)) {
            copy = urlfetch::fetch(*url);
            if (!copy)
                platform::writeSystemLog(QStringLiteral("Failed to fetch ") + url->toString());
        }
    }
    std::lock_guard guard(m_slotGuard);
    m_cachedValue = std::move(copy);
    m_cachedGeneration = generation;
    return m_cachedValue;
}

std::mutex &OSTRAX::BLOBItem::copyGate()
{
    static auto *gate = new std::mutex; // immortal: delivery threads outlive the model
    return *gate;
}

void OSTRAX::BLOBItem::copyRecordValue(std::optional<QByteArray> *copy, QString *urlText, uint64_t *generation)
{
    const auto read = [&] {
        *generation = m_generation.load(std::memory_order_relaxed);
        *urlText = m_recordUrl;
        copy->reset();
        if (!m_retired.load(std::memory_order_relaxed) && m_recordBytes)
            *copy = QByteArray(static_cast<const char *>(m_recordBytes), qsizetype(m_recordSize));
    };
    // On the main thread the noted value cannot change or be freed while it is read; a
    // 48 MB frame copied there costs a noticeable stall, which is why previews read it
    // in the background.
    if (platform::isMainThread()) {
        read();
        return;
    }
    std::lock_guard gate(copyGate());
    read();
}

void OSTRAX::BLOBItem::moveSlotsToPrevious()
{
    // What the move displaces can be whole frames, and freeing one unmaps tens of
    // megabytes: on the main thread, where each update makes this move, that showed as
    // a stall of up to 60 ms per frame. The last references are dropped in the background.
    struct Displaced
    {
        std::optional<QByteArray> value;
        std::shared_ptr<Image> image;
    };
    auto displaced = std::make_shared<Displaced>();
    if (m_cachedValue)
        displaced->value = std::exchange(m_previousValue, std::exchange(m_cachedValue, std::nullopt));
    if (m_cachedImage)
        displaced->image = std::exchange(m_previousImage, std::exchange(m_cachedImage, nullptr));
    if (displaced->value || displaced->image)
        runInBackground([displaced] {
            displaced->value.reset();
            displaced->image.reset();
        });
}

QString OSTRAX::BLOBItem::fileExtension() const
{
    const std::optional<QUrl> url = parsedUrl(recordtext::field(item->blob.url));
    if (!url)
        return recordtext::field(item->blob.format);
    return u'.' + url->path().split(u'.').constLast();
}

bool OSTRAX::BLOBItem::moveCacheToPrevious()
{
    std::unique_lock fetching(lock, std::try_to_lock);
    if (!fetching.owns_lock())
        return false; // blobData makes up for it: the cache is of an older generation
    std::lock_guard guard(m_slotGuard);
    moveSlotsToPrevious();
    return true;
}
