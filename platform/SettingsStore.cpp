/*
 * Keeps the settings as one map in memory, guarded by a mutex, and mirrors it to a JSON file
 * through encode and decode. These tag integers, byte arrays and maps so that their types survive
 * a round trip. Each change updates the map, marks the key as changed or removed, and queues one
 * sync on the thread pool. A sync takes the cross-process lock file, reads the file again when its
 * stamp differs from the last one seen, lays this process's pending changes over what it read, and
 * replaces the whole file. Troubles are collected as notices under the mutex and reported only
 * after the mutex is released.
 */
#include "SettingsStore.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDateTime>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// JSON numbers are doubles, so integers, dictionaries and data carry a tag object.
const QString kInt = QStringLiteral("$int");
const QString kDict = QStringLiteral("$dict");
const QString kData = QStringLiteral("$data");

// Turns a setting into JSON. Booleans, doubles and strings map directly. Integers go in as decimal
// text under the $int tag, so 9007199254740993 keeps its last digit, which a double would round
// away. Bytes go in as base64 under $data, and maps under $dict.
QJsonValue encode(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        // Every signed kind, and UInt, fits in toLongLong; only the unsigned 64-bit kinds take the
        // branch below, so values above the signed maximum keep their digits.
        return QJsonObject{{kInt, QString::number(value.toLongLong())}};
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return QJsonObject{{kInt, QString::number(value.toULongLong())}};
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QByteArray:
        return QJsonObject{{kData, QString::fromLatin1(value.toByteArray().toBase64())}};
    case QMetaType::QStringList:
    // A string list is written as a plain array, so it reads back as a QVariantList of strings.
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant &element : value.toList())
            array.append(encode(element));
        return array;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object.insert(it.key(), encode(it.value()));
        // Wrapped, so that a map whose only key is $int or $data is not read back as a tag.
        return QJsonObject{{kDict, object}};
    }
    default:
        // Anything else is stored as its text, the way a property list would refuse it
        // but without losing the write.
        return value.toString();
    }
}

// Reverses encode. Plain JSON numbers come back as doubles and tagged objects as integers or
// bytes. Any other object, with or without $dict, comes back as a QVariantMap; null and undefined
// give an invalid QVariant.
QVariant decode(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        return value.toDouble();
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue &element : value.toArray())
            list.append(decode(element));
        return list;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        if (object.size() == 1 && object.contains(kInt)) {
            const QString text = object.value(kInt).toString();
            bool ok = false;
            const qlonglong number = text.toLongLong(&ok);
            if (ok)
                return number;
            // Text too large for a signed integer, such as "18446744073709551615", is read as
            // unsigned; text that is neither gives 0.
            return QVariant(text.toULongLong());
        }
        if (object.size() == 1 && object.contains(kData))
            return QByteArray::fromBase64(object.value(kData).toString().toLatin1());
        // An untagged object, as a file edited by hand may hold, is read as a map just the same.
        const QJsonObject dict = object.size() == 1 && object.contains(kDict)
                                     ? object.value(kDict).toObject()
                                     : object;
        QVariantMap map;
        for (auto it = dict.constBegin(); it != dict.constEnd(); ++it)
            map.insert(it.key(), decode(it.value()));
        return map;
    }
    default:
        return {};
    }
}

// Parses one settings document. false with the reason when it does not parse; an
// empty or blank document holds no settings.
bool parseJson(const QByteArray &bytes, QSettings::SettingsMap &map, QString *reason)
{
    // A file holding only white space parses as no settings, so it is not moved aside.
    if (bytes.trimmed().isEmpty())
        return true;
    // The parser refuses nesting deeper than a thousand levels itself, so a hostile
    // file costs neither the stack nor time.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        *reason = QStringLiteral("%1 at byte %2").arg(error.errorString()).arg(error.offset);
        return false;
    }
    // Valid JSON that is an array or a scalar is refused, and readSettingsFile then reports it as
    // not parsing.
    if (!document.isObject()) {
        *reason = QStringLiteral("it holds no JSON object");
        return false;
    }
    const QJsonObject root = document.object();
    for (auto it = root.constBegin(); it != root.constEnd(); ++it)
        map.insert(it.key(), decode(it.value()));
    return true;
}

// Keys come out in QMap order, so the file is sorted by key.
QByteArray renderJson(const QSettings::SettingsMap &map)
{
    QJsonObject root;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        root.insert(it.key(), encode(it.value()));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// The callbacks for the QSettings format. QSettings takes only a success flag, so the reason is
// dropped.
bool readJson(QIODevice &device, QSettings::SettingsMap &map)
{
    QString reason;
    return parseJson(device.readAll(), map, &reason);
}

bool writeJson(QIODevice &device, const QSettings::SettingsMap &map)
{
    return device.write(renderJson(map)) >= 0;
}

// Absent and Read both lead to a merge, CannotOpen leaves the file in place, and DoesNotParse
// moves it aside; see refreshLocked.
enum class ReadOutcome { Read, Absent, CannotOpen, DoesNotParse };

struct ReadResult
{
    ReadOutcome outcome = ReadOutcome::Absent;
    QSettings::SettingsMap values;
    QString reason;
};

ReadResult readSettingsFile(const QString &path)
{
    QFile file(path);
    // Checked first, so a missing file gives empty settings instead of an open error.
    if (!file.exists())
        return {ReadOutcome::Absent, {}, {}};
    if (!file.open(QIODevice::ReadOnly))
        return {ReadOutcome::CannotOpen, {}, file.errorString()};
    // One byte past the bound, so a size the file system does not tell is caught too.
    const QByteArray bytes = file.read(SettingsStore::kMaxFileBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return {ReadOutcome::CannotOpen, {}, file.errorString()};
    // A 70 MB file gives 64 MB + 1 bytes here and is reported as larger than 64 MB.
    if (bytes.size() > SettingsStore::kMaxFileBytes)
        return {ReadOutcome::DoesNotParse, {},
                QStringLiteral("it is larger than %1 MB").arg(SettingsStore::kMaxFileBytes / (1024 * 1024))};
    ReadResult result{ReadOutcome::Read, {}, {}};
    if (!parseJson(bytes, result.values, &result.reason))
        result.outcome = ReadOutcome::DoesNotParse;
    return result;
}

// A rename lasts through a power cut only once its folder is on the disk too.
void syncFolder(const QString &path)
{
    // Opens the folder holding the file and fsyncs it. A folder that cannot be opened is passed
    // over without a notice.
    const int fd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Narrows an existing file to its owner; new files are written with those rights.
void makeFilePrivate(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat status {};
    // Only a regular file with a group or other bit set is changed: 0644 becomes 0600. fchmod acts
    // on the descriptor that was checked, not on a name looked up again.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) != 0
        && ::fchmod(fd, status.st_mode & 0700) != 0)
        qWarning("settings: cannot make %s private: %s", name.constData(), std::strerror(errno));
    ::close(fd);
}

QString defaultPath()
{
    // The environment variable, when set and not empty, overrides the path under the user's
    // configuration folder.
    const QByteArray fromEnvironment = qgetenv("OSTRAX_SETTINGS_FILE");
    if (!fromEnvironment.isEmpty())
        return QString::fromLocal8Bit(fromEnvironment);
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/OSTRAX/OSTRAX-Dashboard/settings.json");
}

// How long a read-merge-write waits for another instance's.
constexpr int kLockWaitMs = 3000;

} // namespace

QSettings::Format SettingsStore::jsonFormat()
{
    // Registered on the first call only; later calls return the same format id.
    static const QSettings::Format format =
        QSettings::registerFormat(QStringLiteral("json"), readJson, writeJson);
    return format;
}

SettingsStore &SettingsStore::instance()
{
    // Never destroyed: framework and pool threads may still read settings at exit.
    static SettingsStore *store = new SettingsStore(defaultPath());
    return *store;
}

SettingsStore::SettingsStore(const QString &path) : m_path(path)
{
    // The folder must exist before the lock file beside the settings file can be made.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Rights left wider by an earlier run are narrowed before the first read.
    makeFilePrivate(path);
    std::vector<Notice> notices;
    {
        std::lock_guard lock(m_mutex);
        QLockFile fileLock(m_path + QStringLiteral(".lock"));
        // The result is not checked: after the wait, the first read goes ahead with or without the
        // lock.
        fileLock.tryLock(kLockWaitMs);
        refreshLocked(notices);
        // Set after the first refresh, so a file moved aside during it is reported as going on
        // with default settings.
        m_started = true;
    }
    // Told outside the mutex. With no reporter yet, the notices wait in m_untold.
    tell(std::move(notices));
}

SettingsStore::FileStamp SettingsStore::stampOfFile() const
{
    struct stat status {};
    if (::stat(QFile::encodeName(m_path).constData(), &status) != 0)
        return {};
    // Size, modification time in nanoseconds, and inode. A replacement by rename changes the inode
    // even when size and time match. A failed stat gives the default stamp, with exists false.
    return {true, qint64(status.st_size), qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
            quint64(status.st_ino)};
}

SettingsStore::Refresh SettingsStore::refreshLocked(std::vector<Notice> &notices)
{
    const FileStamp now = stampOfFile();
    // Same stamp as last read or written here: nothing changed on disk, so there is nothing to
    // read.
    if (now == m_known)
        return Refresh::Current;
    if (m_unreadable && now == *m_unreadable)
        return Refresh::Unreadable; // told already; still not to be written over
    ReadResult read = readSettingsFile(m_path);
    switch (read.outcome) {
    case ReadOutcome::CannotOpen:
        // Remembered, so the same unopenable file is reported once; a new stamp makes the next
        // sync try it again.
        m_unreadable = now;
        notices.push_back({QStringLiteral("The settings file %1 cannot be read (%2); it is left as it is and "
                                          "settings are not written until it can be read")
                               .arg(m_path, read.reason),
                           NoticeKind::Failure});
        return Refresh::Unreadable;
    case ReadOutcome::DoesNotParse:
        if (!moveAsideLocked(read.reason, notices))
            return Refresh::Unreadable;
        // The path is now absent, so the known stamp becomes the no-file stamp. m_values is kept,
        // so the settings held before stay in use and sync writes them to the path.
        m_known = stampOfFile();
        return Refresh::MovedAside;
    case ReadOutcome::Absent:
    case ReadOutcome::Read:
        break;
    }
    m_unreadable.reset();
    // What another program wrote, with this process's own changes on top.
    if (m_cleared)
        read.values.clear();
    for (const QString &key : std::as_const(m_removed))
        read.values.remove(key);
    for (const QString &key : std::as_const(m_changed))
        read.values.insert(key, m_values.value(key));
    m_values = std::move(read.values);
    m_known = now;
    return Refresh::Reread;
}

bool SettingsStore::moveAsideLocked(const QString &why, std::vector<Notice> &notices)
{
    const QByteArray from = QFile::encodeName(m_path);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside;
    int error = 0;
    // Tries path.unreadable-<time>, then the same name with -2 up to -100. EEXIST moves on to the
    // next name; any other error ends the loop.
    for (int n = 1; n <= 100; ++n) {
        aside = m_path + QStringLiteral(".unreadable-") + stamp + (n > 1 ? u'-' + QString::number(n) : QString());
        const QByteArray to = QFile::encodeName(aside);
        // Never over an earlier copy: two starts within a second keep both.
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
            error = 0;
            break;
        }
        error = errno;
        if (error == EEXIST)
            continue;
        // The existence check keeps the plain rename from replacing a copy that is already there.
        if ((error == EINVAL || error == ENOSYS) && !QFileInfo::exists(aside)) {
            // A file system without the no-replace rename.
            error = ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
        }
        // If all 100 names exist, error stays EEXIST and the file stays where it is.
        break;
    }
    // m_started tells a bad file found at start from one found later in the run.
    const QString goesOnWith = m_started ? QStringLiteral("the settings it had") : QStringLiteral("default settings");
    if (error != 0) {
        // Later syncs then skip all writing for the rest of the run, leaving the file in place.
        m_holdWrites = true;
        notices.push_back({QStringLiteral("The settings file %1 cannot be read (%2) nor moved aside (%3); the "
                                          "program goes on with %4 and leaves the file as it is")
                               .arg(m_path, why, QString::fromLocal8Bit(std::strerror(error)), goesOnWith),
                           NoticeKind::Failure});
        return false;
    }
    // The copy may hold the access token.
    ::chmod(QFile::encodeName(aside).constData(), S_IRUSR | S_IWUSR);
    notices.push_back({QStringLiteral("The settings file %1 cannot be read (%2); it was moved to %3 and the "
                                      "program goes on with %4")
                           .arg(m_path, why, aside, goesOnWith),
                       NoticeKind::Failure});
    return true;
}

void SettingsStore::writeLocked(std::vector<Notice> &notices)
{
    QString failure;
    // QSaveFile writes a temporary file beside the target, and commit renames it over the target.
    QSaveFile file(m_path);
    // Whole file or nothing: never write into the file itself when no temporary file
    // can be made beside it.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        failure = file.errorString();
    } else {
        // Before any content is in it: the temporary file becomes the settings file.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const QByteArray bytes = renderJson(m_values);
        // A short write counts as a failure, as does an error.
        if (file.write(bytes) != bytes.size() || !file.flush())
            failure = file.errorString();
        else if (::fsync(file.handle()) != 0)
            failure = QString::fromLocal8Bit(std::strerror(errno));
        else if (!file.commit())
            failure = file.errorString();
        if (!failure.isEmpty())
            file.cancelWriting();
    }
    if (!failure.isEmpty()) {
        // Told once per run of failures, not at every change.
        if (!m_writeFailing)
            notices.push_back({QStringLiteral("Settings cannot be written to %1 (%2); the file keeps what it held, "
                                              "and changes are kept until a write succeeds")
                                   .arg(m_path, failure),
                               NoticeKind::Failure});
        m_writeFailing = true;
        return;
    }
    // Only after a successful commit are the folder synced and the pending-change records cleared.
    syncFolder(m_path);
    m_changed.clear();
    m_removed.clear();
    m_cleared = false;
    // The stamp of this process's own write becomes the known one, so the next refresh does not
    // read it back.
    m_known = stampOfFile();
    if (m_writeFailing)
        notices.push_back({QStringLiteral("Settings are written to %1 again").arg(m_path), NoticeKind::Recovery});
    m_writeFailing = false;
}

void SettingsStore::queueSyncLocked()
{
    // Many changes made before the pool thread runs lead to one sync, because sync clears the flag
    // only when it starts.
    if (m_syncQueued)
        return;
    m_syncQueued = true;
    // Off the calling thread: a write waits for the disk, and the caller may be the
    // main thread laying out a workspace.
    QThreadPool::globalInstance()->start([this] { sync(); });
}

void SettingsStore::tell(std::vector<Notice> notices)
{
    if (notices.empty())
        return;
    // Every notice goes to the warning log at once, whether or not a reporter is set.
    for (const Notice &notice : notices)
        qWarning("settings: %s", qPrintable(notice.text));
    Reporter report;
    {
        std::lock_guard lock(m_mutex);
        // The reporter is copied under the lock and called after the lock is released, so a
        // reporter may call back into the store.
        report = m_report;
        if (!report)
            m_untold.insert(m_untold.end(), notices.begin(), notices.end());
    }
    if (!report)
        return;
    for (const Notice &notice : notices)
        report(notice.text, notice.kind);
}

void SettingsStore::setProblemReporter(Reporter report)
{
    std::vector<Notice> untold;
    {
        std::lock_guard lock(m_mutex);
        m_report = report;
        // The backlog is taken even when report is empty; in that case it has reached only the
        // warning log.
        untold.swap(m_untold);
    }
    if (!report)
        return;
    for (const Notice &notice : untold)
        report(notice.text, notice.kind);
}

QVariant SettingsStore::value(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.value(key);
}

void SettingsStore::setValue(const QString &key, const QVariant &value)
{
    std::lock_guard lock(m_mutex);
    m_values.insert(key, value);
    m_changed.insert(key);
    // A key set after a removal loses its removed mark, so the merge in refreshLocked writes it
    // rather than deletes it.
    m_removed.remove(key);
    queueSyncLocked();
}

void SettingsStore::remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    m_values.remove(key);
    // A removed key stops counting as changed, so the next merge deletes it even if another
    // program set it.
    m_changed.remove(key);
    m_removed.insert(key);
    queueSyncLocked();
}

bool SettingsStore::contains(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.contains(key);
}

QStringList SettingsStore::allKeys() const
{
    std::lock_guard lock(m_mutex);
    // QMap keeps its keys sorted, so the list comes out sorted.
    return m_values.keys();
}

void SettingsStore::clear()
{
    std::lock_guard lock(m_mutex);
    m_values.clear();
    m_changed.clear();
    m_removed.clear();
    // The next merge also drops what another program wrote; keys set after the clear still go in
    // through m_changed.
    m_cleared = true;
    queueSyncLocked();
}

void SettingsStore::sync()
{
    std::vector<Notice> notices;
    {
        std::lock_guard lock(m_mutex);
        // Cleared first, so a change made after this sync releases the mutex queues another sync.
        m_syncQueued = false;
        if (!m_holdWrites) {
            // Other instances write the same file: one read-merge-write at a time. A
            // lock that cannot be had (a read-only folder, a stuck instance) does not
            // stop the write, which replaces the file whole in any case.
            QLockFile fileLock(m_path + QStringLiteral(".lock"));
            fileLock.tryLock(kLockWaitMs);
            const Refresh refresh = refreshLocked(notices);
            const bool changed = m_cleared || !m_changed.isEmpty() || !m_removed.isEmpty();
            // A file moved aside is replaced even with no pending changes, so the path holds a
            // valid file again. An unreadable file is not written over. Otherwise a write happens
            // only when something changed here: a Reread with no local changes only updates
            // m_values.
            if (refresh == Refresh::MovedAside || (refresh != Refresh::Unreadable && changed))
                writeLocked(notices);
        }
    }
    tell(std::move(notices));
}

QString SettingsStore::fileName() const
{
    return m_path;
}

} // namespace platform
