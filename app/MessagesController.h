// MessagesController: the message log. Every text that passes through the model's log
// becomes one time-stamped, coloured entry of the log view, which keeps the newest 100;
// every entry also goes to this instance's mirror file (LogMirror), which keeps the
// run (its newest 10 to 20 MB when a flood fills it) and which the user can save. Texts marked for speech are read aloud, one
// after another, while spoken messages are switched on ("enableSounds"). Lives on the
// main thread.
#pragma once

#include "LogMirror.h"
#include "OSTRAXController.h"
#include "SpeechQueue.h"

#include <QFileDialog>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QVector>

#include <memory>

class MessagesController : public OSTRAXController
{
    Q_OBJECT
public:
    static constexpr int MAX_LINES = 100;

    // Main thread. Starts this instance's empty mirror file (the files of instances
    // that have ended are cleaned away, those of running ones left alone); when that
    // fails, the log goes on without a mirror. The file is removed when the
    // application quits or the controller goes. speaker may be null (nothing is spoken).
    explicit MessagesController(std::unique_ptr<platform::Speaker> speaker, QObject *parent = nullptr);

    // Outlet: the view the entries go to. Set by the composition root.
    QPointer<QPlainTextEdit> logText;

    void awakeFromNib() override;

    // Main thread, for every logged text in order. Writes the mirror line at once and
    // shows the entry in a later turn of the main queue.
    void messageReceived(const QString &text, LogColor color, bool speak) override;

    // Actions. clearLog empties the view; the mirror file keeps everything and gets a
    // marker line. saveLog asks for a file (a window-modal dialog, non-blocking) and
    // copies the mirror file there (after the second file, once the cap made one).
    void clearLog(QObject *sender);
    void saveLog(QObject *sender);

    // Main thread. Queues text for speech behind everything queued before.
    void speak(const QString &text);

    // The mirror file's path: a folder of this user's alone and the product name with
    // the process id; empty when there is none.
    QString mirrorPath() const { return fileURL; }
    // Whether the mirror file could be created and is still there.
    bool hasMirror() const { return file.isOpen(); }
    app::LogMirror &mirror() { return file; }
    // For each entry shown, oldest first: the length of the view's text at its end.
    const QVector<qint64> &entryEnds() const { return lines; }
    // The open save dialog, while one is shown.
    QFileDialog *saveDialog() const { return m_saveDialog; }
    SpeechQueue &speechQueue() { return m_speechQueue; }

    // The spoken part of a text: the last piece between colons that is not empty,
    // unchanged; empty when there is none. "Mount: slewing" gives " slewing".
    static QString spokenPart(const QString &text);
    // The save dialog's suggested name for a time in whole seconds since 1970.
    static QString suggestedSaveName(qint64 secondsSinceEpoch);

private:
    void appendToLog(const QString &line, LogColor color, bool speak, const QString &text);
    void copyMirrorTo(const QString &destination);

    QString timeFormat;
    QVector<qint64> lines;
    app::LogMirror file;
    QString fileURL;
    SpeechQueue m_speechQueue; // the spoken messages, in order
    QPointer<QFileDialog> m_saveDialog;
};
