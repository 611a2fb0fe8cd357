#include "MessagesController.h"

#include "AppValues.h"
#include "Defaults.h"
#include "Dispatch.h"
#include "MainThread.h"
#include "SystemLog.h"

#include "Assert.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTime>

namespace {

constexpr char kTimeFormat[] = "HH:mm:ss.zzz"; // 24-hour clock with milliseconds, local time
constexpr char kClearMarker[] = "**** clear log ****\n";

} // namespace

MessagesController::MessagesController(std::unique_ptr<platform::Speaker> speaker, QObject *parent)
    : OSTRAXController(parent), file(productName()), fileURL(file.path()), m_speechQueue(std::move(speaker))
{
    // Nothing removes it after the event loop: the program ends without tearing down.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, [this] { file.remove(); });
}

void MessagesController::awakeFromNib()
{
    timeFormat = QLatin1String(kTimeFormat);
    SOFT_ASSERT(logText, return);
    logText->setReadOnly(true);
    // An undo history of a log would only grow.
    logText->setUndoRedoEnabled(false);
}

void MessagesController::messageReceived(const QString &text, LogColor color, bool speak)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    // The model's log has written it to the system log already; errors stand out there
    // twice. Lower case only: "Error" alone does not count.
    if (text.contains(u"error", Qt::CaseSensitive)) {
        for (const QString &piece : text.split(u'\n'))
            platform::writeSystemLog(piece);
    }
    const QString line = QTime::currentTime().toString(timeFormat) + u' ' + text;
    // Written here rather than in appendToLog, so mirror lines keep the arrival order
    // even when a clear or a save comes in between.
    file.write((line + u'\n').toUtf8());
    runOnMainAsync([self = QPointer<MessagesController>(this), line, color, speak, text] {
        if (self)
            self->appendToLog(line, color, speak, text);
    });
}

void MessagesController::appendToLog(const QString &line, LogColor color, bool speak, const QString &text)
{
    SOFT_ASSERT(logText, return); // the composition root connects the view
    QTextDocument *document = logText->document();
    const QString chunk = document->isEmpty() ? line : u'\n' + line;
    QTextCharFormat format;
    format.setForeground(logColorValue(color));
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(chunk, format);
    // The document counts its closing paragraph mark; the text ends one before it.
    lines.append(document->characterCount() - 1);

    while (lines.size() > MAX_LINES) {
        // The oldest entry and the line feed that opens the next one, in one deletion.
        const qint64 removed = lines.takeFirst() + 1;
        for (qint64 &end : lines)
            end -= removed;
        QTextCursor trim(document);
        trim.setPosition(0);
        trim.setPosition(int(removed), QTextCursor::KeepAnchor);
        trim.removeSelectedText();
    }
    QScrollBar *bar = logText->verticalScrollBar();
    bar->setValue(bar->maximum());

    // Read for every message, so the sound button takes effect from the next one on.
    if (speak && boolDefault(QStringLiteral("enableSounds"), true)) {
        const QString part = spokenPart(text);
        if (!part.isEmpty())
            this->speak(part);
    }
}

QString MessagesController::spokenPart(const QString &text)
{
    const QStringList pieces = text.split(u':', Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.last();
}

QString MessagesController::suggestedSaveName(qint64 secondsSinceEpoch)
{
    return productName() + u'-' + QString::number(secondsSinceEpoch) + QStringLiteral(".log");
}

void MessagesController::speak(const QString &text)
{
    m_speechQueue.enqueue(text);
}

void MessagesController::clearLog(QObject *)
{
    SOFT_ASSERT(logText, return);
    logText->clear();
    lines.clear();
    file.write(kClearMarker);
}

void MessagesController::saveLog(QObject *)
{
    if (m_saveDialog) {
        m_saveDialog->raise();
        return;
    }
    auto *dialog = new QFileDialog(logText ? logText->window() : nullptr);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral("Log (*.log)"));
    dialog->setDefaultSuffix(QStringLiteral("log"));
    dialog->selectFile(suggestedSaveName(QDateTime::currentSecsSinceEpoch()));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, &MessagesController::copyMirrorTo);
    m_saveDialog = dialog;
    dialog->open();
}

void MessagesController::copyMirrorTo(const QString &destination)
{
    if (destination.isEmpty())
        return;
    QString reason;
    if (!file.isOpen()) {
        reason = QStringLiteral("there is no mirror file");
    } else if (QFileInfo(destination).canonicalFilePath() == QFileInfo(fileURL).canonicalFilePath()) {
        return; // the mirror itself: nothing to copy
    } else {
        // The dialog has asked before replacing a file of that name.
        if (QFileInfo(destination).isFile())
            QFile::remove(destination);
        file.copyTo(destination, &reason);
    }
    if (reason.isEmpty())
        return;
    const QString message = QStringLiteral("Cannot save the log as %1: %2").arg(destination, reason);
    if (_ostrax)
        _ostrax->log(message, LogColor::SystemRed, false);
    else
        qWarning("%s", qPrintable(message));
}
