// LogMirror: the message log's mirror file, one per running instance, so two instances
// (or two users) never share, remove or replace each other's. The file lives in a
// folder of this user's alone: $XDG_RUNTIME_DIR, else a folder made for this user in
// the temporary folder. It is named after the product and the process id, made
// exclusively, locked for as long as it is open, and removed when the instance quits.
// Files that no running instance holds are cleaned away at the start; a running
// instance's file is never changed. It does not decide what is written.
// Lives on the main thread.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace app {

class LogMirror
{
public:
    // Makes this process's file, cleaning the files of ended instances first. When no
    // file can be made, isOpen() is false and a warning says why.
    explicit LogMirror(const QString &product);
    // Removes the file.
    ~LogMirror();
    LogMirror(const LogMirror &) = delete;
    LogMirror &operator=(const LogMirror &) = delete;

    bool isOpen() const { return m_file.isOpen(); }
    // The file's full path; empty when none was made.
    QString path() const { return m_path; }
    // Appends bytes and flushes them. False (with a warning) when they were not all written.
    bool write(const QByteArray &bytes);
    // Flushes what was written, so a copy of the file holds it.
    void flush() { m_file.flush(); }
    // Closes and removes the file (and the folder, when it was made for this instance
    // alone). Later writes do nothing.
    void remove();

    // The name of this process's file: the product, "-" and the process id.
    static QString fileName(const QString &product);

private:
    QFile m_file;
    QString m_path;
    QString m_ownFolder; // a folder made for this instance alone, removed with the file
};

} // namespace app
