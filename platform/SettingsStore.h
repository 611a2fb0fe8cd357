// The application's settings file: one JSON document that keeps value types across
// restarts (booleans stay booleans, integers stay integers), shared by every thread.
// The file holds the bus's access token, so only its owner may read it (mode 0600,
// also when it was made earlier with wider rights, and for a copy moved aside).
// Typed reads with fallbacks live in bus/Defaults.h; this is only the store.
//
// Nothing stored is lost quietly: a file that does not parse is moved aside with a time
// stamp (never overwritten with defaults), every write replaces the whole file at once
// (a crash or a full disk leaves the earlier file, never half of one), and each of these
// troubles is told to the problem reporter, which the application points at its log.
#pragma once

#include <QMap>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

// Any thread: every access takes the store's mutex. The instance is never destroyed:
// framework threads may read settings until the process exits.
class SettingsStore
{
public:
    enum class NoticeKind {
        Failure,  // the file could not be read or written
        Recovery, // writing works again after a failure
    };
    using Reporter = std::function<void(const QString &text, NoticeKind kind)>;

    // A file larger than this is not read: no settings file of ours comes near it, and
    // reading it would hold up the start.
    static constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;

    // $OSTRAX_SETTINGS_FILE when set (tests), else
    // $XDG_CONFIG_HOME/OSTRAX/OSTRAX-Dashboard/settings.json.
    static SettingsStore &instance();
    // The JSON format as a QSettings format, for a second, independent view of a file.
    static QSettings::Format jsonFormat();

    QVariant value(const QString &key) const; // invalid when absent
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);
    bool contains(const QString &key) const;
    QStringList allKeys() const; // sorted
    void clear();
    // Writes pending changes and reads changes made by other processes. Changes are
    // also written soon after they are made, on a pool thread. A failed write keeps
    // the changes for the next one.
    void sync();
    QString fileName() const;

    // Any thread. Troubles met before this call (a file moved aside at start) are told
    // at once, in order, on the calling thread; later ones on the thread that meets
    // them. report is never called with the store's lock held. Until a reporter is
    // set, troubles go to standard error only.
    void setProblemReporter(Reporter report);

private:
    struct Notice
    {
        QString text;
        NoticeKind kind;
    };
    // What identifies one version of the file, to notice another program's writes.
    struct FileStamp
    {
        bool exists = false;
        qint64 size = 0;
        qint64 modified = 0; // ns
        quint64 inode = 0;
        bool operator==(const FileStamp &) const = default;
    };

    explicit SettingsStore(const QString &path);

    enum class Refresh {
        Current,    // the file is as last read or written here
        Reread,     // another program changed it: read again
        MovedAside, // it did not parse and was moved aside
        Unreadable, // it cannot be read and stays: never to be written over
    };

    // The rest: m_mutex held. Notices are collected and told after unlocking.
    FileStamp stampOfFile() const;
    // Reads the file again when another program changed it, keeping this process's
    // own changes on top.
    Refresh refreshLocked(std::vector<Notice> &notices);
    void writeLocked(std::vector<Notice> &notices);
    // false: it could not be moved, and writes are held for the rest of the run.
    bool moveAsideLocked(const QString &why, std::vector<Notice> &notices);
    void queueSyncLocked();
    void tell(std::vector<Notice> notices);

    const QString m_path;
    mutable std::mutex m_mutex;
    // Guarded by m_mutex.
    QMap<QString, QVariant> m_values;
    QSet<QString> m_changed; // set here since the last write
    QSet<QString> m_removed; // removed here since the last write
    bool m_cleared = false;  // cleared here since the last write
    FileStamp m_known;       // the file as last read or written here
    bool m_syncQueued = false;
    bool m_writeFailing = false;
    bool m_holdWrites = false; // an unreadable file stayed in place: never write over it
    std::optional<FileStamp> m_unreadable; // a file that could not be opened, as it was
    bool m_started = false;    // the first read is done
    Reporter m_report;
    std::vector<Notice> m_untold; // met before a reporter was set
};

} // namespace platform
