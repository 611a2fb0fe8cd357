// Speaker: reads one text aloud at a time. The message log queues its spoken messages
// in front of it and hands over the next one when the current speech has finished.
// The real one is QtSpeaker; tests use a fake. Lives on the main thread.
#pragma once

#include <QObject>
#include <QString>

namespace platform {

class Speaker : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Main thread; returns at once. Starts reading text aloud. False when nothing was
    // started (no speech engine); finished() then does not follow. Called only while
    // isSpeaking() is false.
    virtual bool speak(const QString &text) = 0;
    // Main thread. True from a successful speak() until finished().
    virtual bool isSpeaking() const = 0;

signals:
    // Main thread, once per successful speak(): the speech has ended, completed or not.
    void finished();
};

} // namespace platform
