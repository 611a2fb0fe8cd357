// LogMirror: the message log's mirror file, one per running instance, so two instances
// (or two users) never share, remove or replace each other's. The file lives in a
// folder of this user's alone: $XDG_RUNTIME_DIR, else a folder made for this user in
// the temporary folder. It is named after the product and the process id, made
// exclusively, locked for as long as it is open, and removed when the instance quits.
// Files that no running instance holds are cleaned away at the start; a running
// instance's file is never changed. It does not decide what is written.
//
// A log flooded for hours (a peer refused thousands of times a second, a driver
// repeating one error) must not fill the disk: the file is capped. When a write would
// take it past the cap, it becomes the second file (the same name with ".1", replacing
// an older one, still locked) and a fresh file goes on, so the newest entries, between
// one and two caps of them, are always kept. Saving copies both, oldest first.
// Lives on the main thread.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace app {

class LogMirror
{
public:
    static constexpr qint64 kDefaultSizeCap = 10 * 1024 * 1024;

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
    // The second file, holding what came before the current one; empty until the
    // first file reached the cap.
    QString previousPath() const { return m_previousFd >= 0 ? m_path + QStringLiteral(".1") : QString(); }
    // Tests use a small cap; bytes > 0.
    void setSizeCap(qint64 bytes) { m_sizeCap = bytes; }
    // Appends bytes and flushes them, moving on to a fresh file first when they would
    // take the current one past the cap. False (with a warning) when they were not all
    // written.
    bool write(const QByteArray &bytes);
    // Flushes what was written, so a copy of the file holds it.
    void flush() { m_file.flush(); }
    // Writes the second file and then the current one to destination, which must not
    // exist. False with the reason when that fails (destination may then be partial).
    bool copyTo(const QString &destination, QString *why);
    // Closes and removes both files (and the folder, when it was made for this
    // instance alone). Later writes do nothing.
    void remove();

    // The name of this process's file: the product, "-" and the process id.
    static QString fileName(const QString &product);

private:
    // Renames the current file to the second one and opens a fresh current file.
    bool rotate();

    QFile m_file;
    QString m_path;
    QByteArray m_name;     // the current file's name in the folder, encoded
    QString m_ownFolder;   // a folder made for this instance alone, removed with the file
    int m_folderFd = -1;   // the folder, for renaming and removing inside it
    int m_previousFd = -1; // the second file, kept open (and locked) while it exists
    qint64 m_sizeCap = kDefaultSizeCap;
    qint64 m_written = 0;  // bytes in the current file
    bool m_rotationFailed = false; // warned once; the current file then grows on
};

} // namespace app
