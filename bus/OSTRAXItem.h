// OSTRAX::Item and its five kinds: one item of a property, pointing into the item
// record inside the framework's property record. Included by OSTRAX.h.
#pragma once

class OSTRAX::Item
{
public:
    virtual ~Item() = default;

    QString name;
    Hints hints;
    ostrax_item *const item; // the framework's; read live, main thread

    // The record's label. Main thread.
    QString description() const;

protected:
    friend class OSTRAX;
    explicit Item(ostrax_item *record);
    // Written on the main thread. Set when the property's deletion arrives: the framework
    // frees the record some time later, so nothing reads it on the item's behalf any more.
    // Read by BLOB copies on other threads.
    std::atomic<bool> m_retired{false};
};

class OSTRAX::TextItem : public OSTRAX::Item
{
public:
    explicit TextItem(ostrax_item *record) : Item(record) {}
};

class OSTRAX::NumberItem : public OSTRAX::Item
{
public:
    explicit NumberItem(ostrax_item *record) : Item(record) {}
};

class OSTRAX::SwitchItem : public OSTRAX::Item
{
public:
    explicit SwitchItem(ostrax_item *record);
    bool proposedValue; // the record's value when the item was made; never refreshed
};

class OSTRAX::LightItem : public OSTRAX::Item
{
public:
    explicit LightItem(ostrax_item *record) : Item(record) {}
};

// A BLOB item keeps the one copy the model makes: the BLOB's bytes, fetched lazily,
// and the image decoded from them, each with the value before it.
//
// Threads: blobData runs on any thread; the slots move on the main thread when a new
// value arrives. `lock` is only ever tried, never waited for, so the main thread never
// waits for a fetch in progress: whoever finds it taken leaves the slots alone (the
// update skips the move, blobData returns the cache as it is).
class OSTRAX::BLOBItem : public OSTRAX::Item
{
public:
    // Main thread (or a thread that owns the record outright, as tests do).
    explicit BLOBItem(ostrax_item *record);

    std::mutex lock; // try_lock only

    // Any thread. The slots; each read is a copy made under a short internal guard.
    std::optional<QByteArray> cachedValue() const;
    std::optional<QByteArray> previousValue() const;
    std::shared_ptr<Image> cachedImage() const;
    std::shared_ptr<Image> previousImage() const;
    // Any thread: the BLOB preview stores the image it decoded from cachedValue.
    void setCachedImage(std::shared_ptr<Image> image);

    // Any thread. The BLOB's bytes: the cache, or else a copy of the record's bytes
    // (made on the calling thread under copyGate), or else the resource at the record's
    // URL, read synchronously on this thread (when called on the main thread, the user
    // interface waits). A failed fetch writes "Failed to fetch <url>" to the system log
    // and leaves none; the next call tries again. Returns the cache at once while
    // another thread holds `lock`.
    std::optional<QByteArray> blobData();

    // Main thread. The file name extension: "." and the last "."-separated piece of the
    // URL's path, or the record's format when there is no URL.
    QString fileExtension() const;

    // Main thread, on each update of the property: a present cached value and image
    // become the previous ones and the cache empties. Skipped (false) while `lock` is
    // held elsewhere; the next blobData that takes the lock then makes the move, so a
    // value that arrived meanwhile is never hidden behind the older cache.
    bool moveCacheToPrevious();

    // The framework frees a replaced BLOB buffer only once the flush that ends its batch
    // has returned. A delivery thread holds this guard while the handlers of a flush run
    // that defines, updates or deletes a BLOB property (or deletes anything), and blobData
    // copies the noted value under it on its own thread: the bytes it copies cannot be
    // freed under it, and the main thread never copies whole frames. Never taken on the
    // main thread, which the flush waits for.
    static std::mutex &copyGate();

    // Main thread, while the framework waits for the update handler: notes the record's
    // value, size and URL as they are now. The framework applies the next update on its
    // own thread just before it calls in, so outside the handler the value and the size
    // may be caught half changed; the pair noted here stays valid until the next update
    // has been handled, which is when it is noted again.
    void noteRecordValue();

private:
    void moveSlotsToPrevious(); // with m_slotGuard held
    // Any thread: the record's value as last noted, with the URL and the generation it
    // belongs to, read together (under copyGate, or at once on the main thread).
    void copyRecordValue(std::optional<QByteArray> *copy, QString *urlText, uint64_t *generation);

    // The record's value as last noted: written on the main thread inside a flush (which
    // holds copyGate), read there or under copyGate.
    const void *m_recordBytes = nullptr;
    uint64_t m_recordSize = 0;
    QString m_recordUrl;
    // How many times the value was noted; written on the main thread, read anywhere. A
    // cached value belongs to the generation it was read in, and a cache of an older
    // generation is no longer the BLOB's value.
    std::atomic<uint64_t> m_generation{0};

    mutable std::mutex m_slotGuard; // guards the four slots; held only to copy them
    std::optional<QByteArray> m_cachedValue;
    std::optional<QByteArray> m_previousValue;
    std::shared_ptr<Image> m_cachedImage;
    std::shared_ptr<Image> m_previousImage;
    uint64_t m_cachedGeneration = 0; // guarded by m_slotGuard
};
