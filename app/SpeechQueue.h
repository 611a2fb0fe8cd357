// SpeechQueue: the message log's spoken messages, read one after another, each whole
// and in the order queued, never one over another. Event-driven on the main thread:
// the next text goes to the speaker when it reports the current one finished, so no
// thread ever waits for speech. Lives on the main thread.
#pragma once

#include "Speaker.h"

#include <QObject>
#include <QQueue>
#include <QString>

#include <memory>

class SpeechQueue : public QObject
{
    Q_OBJECT
public:
    // speaker may be null: then nothing is ever spoken and queued texts are dropped.
    explicit SpeechQueue(std::unique_ptr<platform::Speaker> speaker, QObject *parent = nullptr);
    ~SpeechQueue() override;

    // Main thread; returns at once. Queues text behind every text queued before it.
    void enqueue(const QString &text);
    // Texts waiting behind the one being spoken.
    qsizetype pending() const { return m_queue.size(); }
    platform::Speaker *speaker() const { return m_speaker.get(); }

private:
    void speakNext();

    std::unique_ptr<platform::Speaker> m_speaker;
    QQueue<QString> m_queue;
};
