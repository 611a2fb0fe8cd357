/*
 * Reads a script file through checks that stop at the first failure (missing, not a regular file,
 * too large, unopenable, holding NUL, not UTF-8), each leaving a status and, except for NotUtf8,
 * an error text. Writing goes through QSaveFile, so the old file stays until the commit. A label
 * is turned into a file name the save panel can propose.
 */
#include "ScriptFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

namespace scripteditor {

ScriptFile readScriptFile(const QString &path)
{
    ScriptFile result;
    const QFileInfo info(path);
    if (!info.exists()) {
        result.error = QStringLiteral("no such file");
        return result;
    }
    if (!info.isFile()) {
        result.error = QStringLiteral("not a regular file");
        return result;
    }
    // The size is checked before the file is opened, so an oversized file is refused without being
    // read.
    if (info.size() > kMaxScriptFileBytes) {
        result.status = ScriptFile::Status::TooLarge;
        result.error = QStringLiteral("larger than %1 MB").arg(kMaxScriptFileBytes / (1024 * 1024));
        return result;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = file.errorString();
        return result;
    }
    // One byte more than allowed: a file that grew since it was measured is caught.
    const QByteArray bytes = file.read(kMaxScriptFileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        result.error = file.errorString();
        return result;
    }
    if (bytes.size() > kMaxScriptFileBytes) {
        result.status = ScriptFile::Status::TooLarge;
        result.error = QStringLiteral("larger than %1 MB").arg(kMaxScriptFileBytes / (1024 * 1024));
        return result;
    }
    // A NUL byte marks the file as binary even when the bytes would decode as UTF-8.
    if (bytes.contains('\0')) {
        result.status = ScriptFile::Status::Binary;
        result.error = QStringLiteral("not a text file");
        return result;
    }
    // A byte-order mark stays in the text, so an export gives the same bytes back.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder.decode(bytes);
    // Invalid UTF-8 gives NotUtf8 with empty text and an empty error string.
    if (decoder.hasError()) {
        result.status = ScriptFile::Status::NotUtf8;
        return result;
    }
    result.status = ScriptFile::Status::Read;
    result.text = text;
    return result;
}

std::optional<QString> writeScriptFile(const QString &path, const QString &text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    const QByteArray bytes = text.toUtf8();
    // A short write cancels the save, so the temporary file is discarded and the original is left
    // as it was.
    if (file.write(bytes) != bytes.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

QString proposedFileName(const QString &label)
{
    QString name = label;
    // Example: "../Boot" becomes ".._Boot" here, loses its leading dots below, and returns
    // "_Boot.js".
    for (QChar &c : name) {
        if (c == u'/' || c == u'\\' || c.category() == QChar::Other_Control)
            c = u'_';
    }
    qsizetype start = 0;
    while (start < name.size() && (name.at(start) == u'.' || name.at(start).isSpace()))
        ++start;
    name = name.mid(start).trimmed();
    // An empty label, or one of only dots and blanks such as "...", gives "script.js".
    if (name.isEmpty())
        return QStringLiteral("script.js");
    return name + QStringLiteral(".js");
}

} // namespace scripteditor
