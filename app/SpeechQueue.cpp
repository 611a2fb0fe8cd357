#include "SpeechQueue.h"

#include "Assert.h"
#include "MainThread.h"

SpeechQueue::SpeechQueue(std::unique_ptr<platform::Speaker> speaker, QObject *parent)
    : QObject(parent), m_speaker(std::move(speaker))
{
    if (m_speaker) {
        // Queued: a speaker may report the end from inside speak(), and the next text
        // must not start before that call has returned.
        connect(m_speaker.get(), &platform::Speaker::finished, this, &SpeechQueue::speakNext,
                Qt::QueuedConnection);
    }
}

SpeechQueue::~SpeechQueue()
{
    if (m_speaker)
        disconnect(m_speaker.get(), nullptr, this, nullptr);
}

void SpeechQueue::enqueue(const QString &text)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    if (!m_speaker)
        return;
    m_queue.enqueue(text);
    if (!m_speaker->isSpeaking())
        speakNext();
}

void SpeechQueue::speakNext()
{
    // A text the speaker cannot start is dropped; the next one gets its turn at once.
    while (!m_queue.isEmpty() && !m_speaker->isSpeaking()) {
        if (m_speaker->speak(m_queue.dequeue()))
            return;
    }
}
