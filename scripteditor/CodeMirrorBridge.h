// The program's end of the editor page's web channel: the page's message handlers call
// post(name, body) and the view hears it as messageReceived. Main thread.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

class CodeMirrorBridge : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Called by the page through the web channel. A body that is not text arrives as
    // whatever the channel made of it (a number, null, a map).
    Q_INVOKABLE void post(const QString &name, const QVariant &body);

signals:
    void messageReceived(const QString &name, const QVariant &body);
};
