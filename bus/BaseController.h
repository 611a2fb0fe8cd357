// BaseController: the root of every controller. Controllers that own a part of the
// preferences sheet fill it in loadPreferences and apply it in savePreferences.
// Lives on the main thread.
#pragma once

#include <QObject>
#include <QSemaphore>

class BaseController : public QObject
{
    Q_OBJECT
public:
    explicit BaseController(QObject *parent = nullptr);

    QSemaphore semaphore{1}; // a lock of the controller's own, independent of the model's

    // Any thread but the main one: wait for / give back the semaphore.
    void lock() { semaphore.acquire(); }
    void unlock() { semaphore.release(); }

    // Main thread, once, after the composition root has set every outlet and
    // registered every delegate.
    virtual void awakeFromNib() {}

    // Main thread, called by the preferences sheet when it opens / is confirmed.
    virtual void loadPreferences() {}
    virtual void savePreferences() {}
};
