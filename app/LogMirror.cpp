// The mirror file: choosing a private folder, cleaning the files of ended instances,
// making and removing this instance's file.
//
// Everything inside the folder goes through a descriptor of the folder (openat,
// unlinkat), so a folder checked once cannot be swapped for a link afterwards. Whether
// an instance still runs is told by its file's lock (flock, held on the open file for
// the instance's life) and, for files of this machine's processes, by its process id.
#include "LogMirror.h"

#include <QDir>
#include <QRegularExpression>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace app {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A folder opened for openat, closed with the object.
class Folder
{
public:
    Folder() = default;
    Folder(int fd, QString path) : m_fd(fd), m_path(std::move(path)) {}
    Folder(Folder &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}
    Folder &operator=(Folder &&other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        std::swap(m_path, other.m_path);
        return *this;
    }
    ~Folder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    const QString &path() const { return m_path; }

private:
    int m_fd = -1;
    QString m_path;
};

// Opens path as a folder of this user's that nobody else may enter; a link is never
// followed. With repair, a folder of ours that others may enter is closed to them.
Folder openPrivateFolder(const QString &path, bool repair, QString *why)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = path + QStringLiteral(": ") + systemError(errno);
        return {};
    }
    Folder folder(fd, path);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        *why = path + QStringLiteral(": ") + systemError(errno);
        return {};
    }
    if (status.st_uid != ::geteuid()) {
        *why = path + QStringLiteral(" belongs to another user");
        return {};
    }
    if ((status.st_mode & 077) != 0) {
        if (!repair) {
            *why = path + QStringLiteral(" is open to other users");
            return {};
        }
        if (::fchmod(fd, 0700) != 0) {
            *why = path + QStringLiteral(": ") + systemError(errno);
            return {};
        }
    }
    return folder;
}

// $XDG_RUNTIME_DIR when it is usable; else <temp>/<product>-<uid>, made when missing;
// else, when someone else holds that name, a new folder of this instance's alone
// (ownFolder tells which).
Folder chooseFolder(const QString &product, QString *ownFolder, QString *why)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString runtimeWhy;
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
        // Made by the session for this user alone; not ours to repair.
        Folder folder = openPrivateFolder(runtime, false, &runtimeWhy);
        if (folder.isOpen())
            return folder;
        qWarning("messages: not using $XDG_RUNTIME_DIR for the mirror file: %s", qPrintable(runtimeWhy));
    }
    const QString temp = QDir::tempPath();
    const QString shared = QDir(temp).filePath(product + u'-' + QString::number(::geteuid()));
    if (::mkdir(QFile::encodeName(shared).constData(), 0700) != 0 && errno != EEXIST) {
        *why = shared + QStringLiteral(": ") + systemError(errno);
        return {};
    }
    QString sharedWhy;
    Folder folder = openPrivateFolder(shared, true, &sharedWhy);
    if (folder.isOpen())
        return folder;
    // Someone put a folder or link of that name in the shared temporary folder.
    QByteArray pattern = QFile::encodeName(shared + QStringLiteral("-XXXXXX"));
    if (!::mkdtemp(pattern.data())) {
        *why = sharedWhy + QStringLiteral("; ") + QFile::decodeName(pattern) + QStringLiteral(": ") + systemError(errno);
        return {};
    }
    qWarning("messages: %s; the mirror file goes into a folder of its own", qPrintable(sharedWhy));
    *ownFolder = QFile::decodeName(pattern);
    return openPrivateFolder(*ownFolder, false, why);
}

bool isRunning(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Removes the file name in folder when no instance holds it: nobody has it locked and
// (unless it is this process's own name, left by an earlier process of this id) its
// process is gone. A process that has just made its file holds the lock a moment
// later; its running process keeps the file until then.
void removeIfEnded(const Folder &folder, const QString &name, bool ownName)
{
    const QByteArray encoded = QFile::encodeName(name);
    struct stat entry {};
    if (ownName && ::fstatat(folder.fd(), encoded.constData(), &entry, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISLNK(entry.st_mode)) {
        // A link where this process's file goes: taken away, never followed.
        ::unlinkat(folder.fd(), encoded.constData(), 0);
        return;
    }
    const int fd = ::openat(folder.fd(), encoded.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat opened {};
    const bool ours = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid();
    QString id = name.mid(name.lastIndexOf(u'-') + 1);
    if (id.endsWith(QStringLiteral(".1")))
        id.chop(2);
    const pid_t pid = pid_t(id.toLong());
    if (ours && (ownName || !isRunning(pid)) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Still the file that was checked, not one made under that name meanwhile.
        struct stat named {};
        if (::fstatat(folder.fd(), encoded.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev)
            ::unlinkat(folder.fd(), encoded.constData(), 0);
    }
    ::close(fd);
}

void removeEnded(const Folder &folder, const QString &product)
{
    const int listFd = ::dup(folder.fd());
    DIR *list = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!list) {
        if (listFd >= 0)
            ::close(listFd);
        return;
    }
    // The current files and the second files (".1") of capped logs.
    const QRegularExpression mirrorName(u'^' + QRegularExpression::escape(product)
                                        + QStringLiteral("-[1-9][0-9]*(\\.1)?$"));
    QStringList names;
    while (const dirent *entry = ::readdir(list)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (mirrorName.match(name).hasMatch())
            names.append(name);
    }
    ::closedir(list);
    const QString own = LogMirror::fileName(product);
    for (const QString &name : std::as_const(names)) {
        // A second file under this process's name was left by an earlier process of
        // this id.
        if (name != own)
            removeIfEnded(folder, name, name == own + QStringLiteral(".1"));
    }
}

} // namespace

QString LogMirror::fileName(const QString &product)
{
    return product + u'-' + QString::number(::getpid());
}

LogMirror::LogMirror(const QString &product)
{
    QString why;
    const Folder folder = chooseFolder(product, &m_ownFolder, &why);
    if (!folder.isOpen()) {
        qWarning("messages: no mirror file: %s", qPrintable(why));
        return;
    }
    removeEnded(folder, product);
    const QString name = fileName(product);
    const QByteArray encoded = QFile::encodeName(name);
    const auto create = [&] {
        return ::openat(folder.fd(), encoded.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    };
    int fd = create();
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier process that had this id.
        removeIfEnded(folder, name, true);
        fd = create();
    }
    const QString path = QDir(folder.path()).filePath(name);
    if (fd < 0) {
        qWarning("messages: no mirror file, cannot create %s: %s", qPrintable(path), std::strerror(errno));
        return;
    }
    // Held until the descriptor closes: it tells other instances that this file is in use.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        qWarning("messages: cannot lock %s: %s", qPrintable(path), std::strerror(errno));
    if (!m_file.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        ::unlinkat(folder.fd(), encoded.constData(), 0);
        qWarning("messages: no mirror file, cannot open %s", qPrintable(path));
        return;
    }
    m_path = path;
    m_name = encoded;
    m_folderFd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
}

LogMirror::~LogMirror()
{
    remove();
    if (m_folderFd >= 0)
        ::close(m_folderFd);
}

bool LogMirror::write(const QByteArray &bytes)
{
    if (!m_file.isOpen())
        return false;
    if (m_written > 0 && m_written + bytes.size() > m_sizeCap && !m_rotationFailed)
        m_rotationFailed = !rotate();
    if (m_file.write(bytes) == bytes.size() && m_file.flush()) {
        m_written += bytes.size();
        return true;
    }
    qWarning("messages: writing the mirror file failed: %s", qPrintable(m_file.errorString()));
    return false;
}

bool LogMirror::rotate()
{
    if (m_folderFd < 0) {
        qWarning("messages: the mirror file grows past its cap: its folder is not open");
        return false;
    }
    m_file.flush();
    const QByteArray previous = m_name + ".1";
    // Replaces an older second file in one step; the renamed file keeps its lock.
    if (::renameat(m_folderFd, m_name.constData(), m_folderFd, previous.constData()) != 0) {
        qWarning("messages: the mirror file grows past its cap: cannot rename it: %s", std::strerror(errno));
        return false;
    }
    const int fd =
        ::openat(m_folderFd, m_name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int held = fd >= 0 ? ::fcntl(m_file.handle(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0 || held < 0) {
        const int error = errno;
        if (fd >= 0) {
            ::unlinkat(m_folderFd, m_name.constData(), 0);
            ::close(fd);
        }
        // The file goes on under its own name; the older second file is lost.
        ::renameat(m_folderFd, previous.constData(), m_folderFd, m_name.constData());
        if (m_previousFd >= 0) {
            ::close(m_previousFd);
            m_previousFd = -1;
        }
        qWarning("messages: the mirror file grows past its cap: cannot start a new one: %s", std::strerror(error));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        qWarning("messages: cannot lock %s: %s", qPrintable(m_path), std::strerror(errno));
    if (m_previousFd >= 0)
        ::close(m_previousFd);
    m_previousFd = held; // the same open file as before: its lock stays held
    m_file.close();
    if (!m_file.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        qWarning("messages: cannot open the new mirror file %s", qPrintable(m_path));
        return false;
    }
    m_written = 0;
    return true;
}

bool LogMirror::copyTo(const QString &destination, QString *why)
{
    if (!m_file.isOpen()) {
        *why = QStringLiteral("there is no mirror file");
        return false;
    }
    m_file.flush();
    QFile out(destination);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *why = out.errorString();
        return false;
    }
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    for (const int fd : {m_previousFd, int(m_file.handle())}) {
        if (fd < 0)
            continue;
        off_t offset = 0;
        while (true) {
            const ssize_t got = ::pread(fd, chunk.data(), size_t(chunk.size()), offset);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                *why = systemError(errno);
                return false;
            }
            if (got == 0)
                break;
            if (out.write(chunk.constData(), got) != got) {
                *why = out.errorString();
                return false;
            }
            offset += got;
        }
    }
    if (!out.flush()) {
        *why = out.errorString();
        return false;
    }
    return true;
}

void LogMirror::remove()
{
    if (!m_file.isOpen())
        return;
    // Removed while still locked, so no other instance takes it for an ended one's.
    if (m_folderFd >= 0) {
        ::unlinkat(m_folderFd, m_name.constData(), 0);
        if (m_previousFd >= 0)
            ::unlinkat(m_folderFd, (m_name + ".1").constData(), 0);
    } else {
        ::unlink(QFile::encodeName(m_path).constData());
    }
    m_file.close();
    if (m_previousFd >= 0) {
        ::close(m_previousFd);
        m_previousFd = -1;
    }
    if (!m_ownFolder.isEmpty())
        ::rmdir(QFile::encodeName(m_ownFolder).constData());
}

} // namespace app
