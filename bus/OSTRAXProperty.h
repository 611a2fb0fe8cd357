// OSTRAX::Property: one bus property, pointing into the framework's property record.
// Main thread unless noted. Included by OSTRAX.h.
#pragma once

class OSTRAX::Property : public std::enable_shared_from_this<OSTRAX::Property>
{
public:
    DevicePtr device;  // strong: removing the property from its device breaks the cycle
    QString group;
    QString name;
    QStringList itemNames;          // the record's order, duplicates included
    QMap<QString, ItemPtr> items;   // one per name; a later item of a name wins
    qint64 seq = 0;                 // update notifications so far
    std::atomic<bool> legacy{false};      // the device speaks a protocol older than 0x200;
                                          // any thread may read it (enableBLOB)
    std::atomic<bool> blobEnabled{false}; // what the BLOB switches last asked; any thread
    Hints hints;
    ostrax_property *const property; // the framework's; read live, never owned
    // Serialises this property's notifications: at most one is being delivered. Taken
    // without blocking any thread, released on the main thread after the last delegate.
    dispatch::AsyncSemaphore semaphore{1};

    // The status image of the record's state now.
    StatusImage stateImage() const;
    // The record's label.
    QString description() const;
    // The record's state and type, read live.
    int32_t state() const;
    int32_t type() const;

    // Any thread but the main one: wait for / give back the semaphore.
    void lock() { semaphore.wait(); }
    void unlock() { semaphore.release(); }

private:
    friend class OSTRAX;
    friend class OSTRAX::Device;
    Property(const DevicePtr &owner, ostrax_property *record);
};
