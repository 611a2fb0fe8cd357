// A Speaker that speaks nothing: it writes down every text it is asked to speak and
// stays "speaking" until the test ends the speech, so tests see which texts reach the
// speaker, in which order, and that none starts over another. Main thread.
#pragma once

#include "Speaker.h"

#include <QStringList>

class FakeSpeaker : public platform::Speaker
{
public:
    bool speak(const QString &text) override
    {
        if (m_speaking) {
            ++overlaps; // a text started over another: the queue broke its promise
            return false;
        }
        spoken.append(text);
        m_speaking = true;
        return true;
    }
    bool isSpeaking() const override { return m_speaking; }

    // Ends the current speech as the engine would, with finished().
    void finishSpeaking()
    {
        if (!m_speaking)
            return;
        m_speaking = false;
        emit finished();
    }

    QStringList spoken; // every text started, in order
    int overlaps = 0;

private:
    bool m_speaking = false;
};
