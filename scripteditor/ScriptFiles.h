// Script files: importing a ".js" file into the editor and exporting the editor's text
// to one. A file is read whole or not at all, and written whole or not at all (a
// failed write leaves the old file as it was). Any thread; the panel calls them on the
// main thread with files the user chose.
#pragma once

#include <QString>

#include <optional>

namespace scripteditor {

// Larger files are not scripts anybody types; refusing them keeps a stray choice of a
// huge file from filling memory (the editor page gets the text twice over as hex).
inline constexpr qint64 kMaxScriptFileBytes = 16 * 1024 * 1024;

struct ScriptFile
{
    enum class Status {
        Read,       // text holds the file's text
        NotUtf8,    // read, but not UTF-8: text is empty
        Unreadable, // missing, not a regular file, or a read error; error says which
        TooLarge,   // over kMaxScriptFileBytes
        Binary,     // holds NUL bytes: not a text file
    };
    Status status = Status::Unreadable;
    QString text;
    QString error;
};

// Reads the file whole. Only regular files are read (a pipe or a device would never
// end); the size is checked before reading.
ScriptFile readScriptFile(const QString &path);

// Writes the text as UTF-8 in place of the file, through a temporary file that is
// renamed over it. The error's text when that fails.
std::optional<QString> writeScriptFile(const QString &path, const QString &text);

// The file name the save panel proposes for a script's label: the label and ".js",
// with path separators and control characters replaced by "_" and leading dots and
// blanks dropped, so the name never leaves the chosen folder nor hides; "script.js"
// when nothing is left.
QString proposedFileName(const QString &label);

} // namespace scripteditor
