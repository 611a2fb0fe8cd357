// QtSpeaker: the Speaker of the running application, Qt's text-to-speech with the
// flite engine, which needs no speech daemon and plays through the audio server.
// Lives on the main thread.
//
// DESIGN
// - The engine is chosen by name: the default engine may be a speech-dispatcher
//   client, which starts a daemon that outlives the program. Without flite nothing is
//   spoken.
// - Speech is asynchronous: speak() returns at once, and finished() follows when the
//   engine is ready again or reports an error.
// - Without a working audio server the engine may never leave its speaking state, so
//   a watchdog ends every speech after max(5 s, 0.5 s per word).
#pragma once

#include "Speaker.h"

#include <QTextToSpeech>
#include <QTimer>

namespace platform {

class QtSpeaker : public Speaker
{
    Q_OBJECT
public:
    // Main thread. Loads the engine (about 0.2 s); the voice named "Alex" when the
    // engine has one, else the engine's default voice.
    explicit QtSpeaker(QObject *parent = nullptr);

    bool speak(const QString &text) override;
    bool isSpeaking() const override { return m_speaking; }

    // Whether an engine was loaded; without one speak() returns false.
    bool hasEngine() const { return m_engine != nullptr; }
    QString engineName() const;
    QString voiceName() const;

    // The watchdog's time for text, in milliseconds.
    static int watchdogMilliseconds(const QString &text);

private:
    void stateChanged(QTextToSpeech::State state);
    void end();

    QTextToSpeech *m_engine = nullptr; // owned as a child; null without flite
    QTimer m_watchdog;
    bool m_speaking = false;
    bool m_sawSpeaking = false; // the engine entered Speaking for the current text
    QString m_lastError;        // the engine's last error, told once
};

} // namespace platform
