/*
 * Speaks text through QTextToSpeech with the engine named in kEngine, one text at a time. speak()
 * starts the engine and a single-shot watchdog; the end of speech, an engine error or the watchdog
 * all lead to end(), which emits finished() once per text. When the engine is missing or fails to
 * start, m_engine stays null and speak() returns false.
 */
#include "QtSpeaker.h"

#include <QRegularExpression>
#include <QVoice>

#include <algorithm>

namespace platform {

namespace {

constexpr char kEngine[] = "flite";
constexpr char kVoice[] = "Alex";

} // namespace

QtSpeaker::QtSpeaker(QObject *parent) : Speaker(parent)
{
    m_watchdog.setSingleShot(true);
    // A later Ready or Error from the engine is then ignored, because m_speaking is false.
    connect(&m_watchdog, &QTimer::timeout, this, [this] {
        qWarning("speech: the engine did not finish in time; going on with the next text");
        end();
    });
    // Checked before constructing, so a missing engine never falls back to another one.
    if (!QTextToSpeech::availableEngines().contains(QLatin1String(kEngine))) {
        qWarning("speech: the %s engine is not installed; messages are not spoken", kEngine);
        return;
    }
    m_engine = new QTextToSpeech(QLatin1String(kEngine), this);
    if (m_engine->state() == QTextToSpeech::Error) {
        qWarning("speech: the %s engine failed to start: %s", kEngine, qPrintable(m_engine->errorString()));
        // Deleted now rather than left as a child until the QtSpeaker itself is destroyed.
        delete m_engine;
        m_engine = nullptr;
        return;
    }
    const QList<QVoice> voices = m_engine->availableVoices();
    // Exact name match; otherwise the engine's default voice stays.
    const auto alex = std::find_if(voices.begin(), voices.end(),
                                   [](const QVoice &voice) { return voice.name() == QLatin1String(kVoice); });
    if (alex != voices.end())
        m_engine->setVoice(*alex);
    connect(m_engine, &QTextToSpeech::stateChanged, this, &QtSpeaker::stateChanged);
}

QString QtSpeaker::engineName() const
{
    return m_engine ? m_engine->engine() : QString();
}

QString QtSpeaker::voiceName() const
{
    return m_engine ? m_engine->voice().name() : QString();
}

int QtSpeaker::watchdogMilliseconds(const QString &text)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // Words are runs of non-blanks; leading or trailing whitespace adds none.
    const qsizetype words = text.split(blanks, Qt::SkipEmptyParts).size();
    // 500 ms per word within 5 s to 10 min: 3 words give 5000, 40 give 20000, and 2000 give
    // 600000.
    return int(std::clamp<qsizetype>(words * 500, 5000, 10 * 60 * 1000));
}

bool QtSpeaker::speak(const QString &text)
{
    // A busy speaker refuses rather than queueing the text.
    if (!m_engine || m_speaking)
        return false;
    m_speaking = true;
    // Cleared so that a Ready arriving before this text starts speaking does not end it.
    m_sawSpeaking = false;
    m_watchdog.start(watchdogMilliseconds(text));
    m_engine->say(text);
    return true;
}

void QtSpeaker::stateChanged(QTextToSpeech::State state)
{
    // States arriving after the watchdog has already ended the text are ignored.
    if (!m_speaking)
        return;
    switch (state) {
    case QTextToSpeech::Speaking:
        m_sawSpeaking = true;
        break;
    case QTextToSpeech::Ready:
        // Ready before Speaking is the state the engine leaves, not the end of this text.
        if (m_sawSpeaking)
            end();
        break;
    case QTextToSpeech::Error:
        // Without an audio server every text fails the same way: say so once.
        if (m_engine->errorString() != m_lastError) {
            m_lastError = m_engine->errorString();
            qWarning("speech: %s", qPrintable(m_lastError));
        }
        end();
        break;
    // A pause does not stop the watchdog.
    case QTextToSpeech::Paused:
        break;
    }
}

void QtSpeaker::end()
{
    // Makes end() run only once per text, so the watchdog and a Ready or Error cannot both emit
    // finished().
    if (!m_speaking)
        return;
    m_watchdog.stop();
    m_speaking = false;
    m_sawSpeaking = false;
    emit finished();
}

} // namespace platform
