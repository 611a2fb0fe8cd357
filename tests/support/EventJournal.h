// A delegate that writes down every event the model tells it, checks the order the
// model promises (no overlapping notifications of one property, definitions before
// changes, changes in order), and can run a nested event loop inside a notification
// to give the model every chance to break that order.
#pragma once

#include "OSTRAXController.h"

#include "Dispatch.h"
#include "EventLoopWait.h"
#include "MainThread.h"

#include <QEventLoop>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <functional>

class EventJournal : public OSTRAXController
{
public:
    struct Message
    {
        QString text;
        LogColor color;
        bool speak;
    };

    static QString key(const OSTRAX::PropertyPtr &property) { return property->device->name + u'/' + property->name; }

    void clientAttached() override
    {
        check(platform::isMainThread(), "clientAttached off the main thread");
        ++attached;
    }
    void propertyDefined(const OSTRAX::PropertyPtr &property) override
    {
        const QString k = key(property);
        enter(k, "defined");
        check(!definedKeys.contains(k) || deletedKeys.contains(k), "defined twice: " + k);
        definedKeys.insert(k);
        deletedKeys.remove(k);
        changes[k] = 0;
        events.append("defined " + k);
        if (onDefined)
            onDefined(property);
        leave(k);
    }
    void propertyChanged(const OSTRAX::PropertyPtr &property) override
    {
        const QString k = key(property);
        enter(k, "changed");
        check(definedKeys.contains(k), "changed before defined: " + k);
        const qint64 expected = ++changes[k];
        check(property->seq == expected, QStringLiteral("%1 changed with seq %2, expected %3").arg(k).arg(property->seq).arg(expected));
        ++changedTotal;
        if (keepChangeEvents)
            events.append("changed " + k);
        if (onChanged)
            onChanged(property);
        leave(k);
    }
    void propertyDeleted(const OSTRAX::PropertyPtr &property) override
    {
        const QString k = key(property);
        enter(k, "deleted");
        deletedKeys.insert(k);
        events.append("deleted " + k);
        if (onDeleted)
            onDeleted(property);
        leave(k);
    }
    void messageReceived(const QString &text, LogColor color, bool speak) override
    {
        messages.append({text, color, speak});
    }

    bool isDefined(const QString &k) const { return definedKeys.contains(k) && !deletedKeys.contains(k); }
    bool isDeleted(const QString &k) const { return deletedKeys.contains(k); }
    qsizetype count(const QString &event) const { return events.count(event); }
    const Message *findMessage(const QString &text) const
    {
        for (const Message &message : messages) {
            if (message.text == text)
                return &message;
        }
        return nullptr;
    }

    // Main thread: runs the event loop for a while, inside whatever the journal is in.
    static void spinNested(int milliseconds)
    {
        QEventLoop loop;
        QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
        loop.exec();
    }

    int attached = 0;
    QStringList events;
    bool keepChangeEvents = true;
    qint64 changedTotal = 0;
    QList<Message> messages;
    QStringList faults; // order broken; a test checks it is empty
    std::function<void(const OSTRAX::PropertyPtr &)> onDefined, onChanged, onDeleted;

private:
    void check(bool condition, const QString &fault)
    {
        if (!condition && faults.size() < 20)
            faults.append(fault);
    }
    void enter(const QString &k, const char *what)
    {
        check(platform::isMainThread(), QStringLiteral("%1 off the main thread").arg(what));
        check(!inFlight.contains(k), QStringLiteral("%1 %2 while another notification of it is in flight").arg(what, k));
        inFlight.insert(k);
    }
    void leave(const QString &k) { inFlight.remove(k); }

    QSet<QString> inFlight;
    QSet<QString> definedKeys;
    QSet<QString> deletedKeys;
    QHash<QString, qint64> changes; // since the property's definition
};
