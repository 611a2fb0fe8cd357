#include "SettingsStore.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <cerrno>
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
        return QJsonObject{{kDict, object}};
    }
    default:
        // Anything else is stored as its text, the way a property list would refuse it
        // but without losing the write.
        return value.toString();
    }
}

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
            return QVariant(text.toULongLong());
        }
        if (object.size() == 1 && object.contains(kData))
            return QByteArray::fromBase64(object.value(kData).toString().toLatin1());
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

bool readJson(QIODevice &device, QSettings::SettingsMap &map)
{
    const QByteArray bytes = device.readAll();
    if (bytes.trimmed().isEmpty())
        return true;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject root = document.object();
    for (auto it = root.constBegin(); it != root.constEnd(); ++it)
        map.insert(it.key(), decode(it.value()));
    return true;
}

bool writeJson(QIODevice &device, const QSettings::SettingsMap &map)
{
    QJsonObject root;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        root.insert(it.key(), encode(it.value()));
    return device.write(QJsonDocument(root).toJson(QJsonDocument::Indented)) >= 0;
}

QString defaultPath()
{
    const QByteArray fromEnvironment = qgetenv("OSTRAX_SETTINGS_FILE");
    if (!fromEnvironment.isEmpty())
        return QString::fromLocal8Bit(fromEnvironment);
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/OSTRAX/OSTRAX-Dashboard/settings.json");
}

} // namespace

QSettings::Format SettingsStore::jsonFormat()
{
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
    QDir().mkpath(QFileInfo(path).absolutePath());
    makeFilePrivate();
    m_settings = std::make_unique<QSettings>(path, jsonFormat());
}

void SettingsStore::makeFilePrivate() const
{
    const QByteArray path = QFile::encodeName(m_path);
    // O_CREAT without O_TRUNC: an existing file keeps its content. An empty new file
    // reads as no settings.
    const int fd = ::open(path.constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        qWarning("settings: cannot open %s: %s", path.constData(), std::strerror(errno));
        return;
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) != 0
        && ::fchmod(fd, status.st_mode & 0700) != 0)
        qWarning("settings: cannot make %s private: %s", path.constData(), std::strerror(errno));
    ::close(fd);
}

QVariant SettingsStore::value(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_settings->value(key);
}

void SettingsStore::setValue(const QString &key, const QVariant &value)
{
    std::lock_guard lock(m_mutex);
    m_settings->setValue(key, value);
}

void SettingsStore::remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    m_settings->remove(key);
}

bool SettingsStore::contains(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_settings->contains(key);
}

QStringList SettingsStore::allKeys() const
{
    std::lock_guard lock(m_mutex);
    return m_settings->allKeys();
}

void SettingsStore::clear()
{
    std::lock_guard lock(m_mutex);
    m_settings->clear();
}

void SettingsStore::sync()
{
    std::lock_guard lock(m_mutex);
    // Before: a file removed behind our back would come back with the default rights.
    // After: in case it was replaced between the two.
    makeFilePrivate();
    m_settings->sync();
    makeFilePrivate();
}

QString SettingsStore::fileName() const
{
    std::lock_guard lock(m_mutex);
    return m_settings->fileName();
}

} // namespace platform
