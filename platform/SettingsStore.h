// The application's settings file: one JSON document that keeps value types across
// restarts (booleans stay booleans, integers stay integers), shared by every thread.
// The file holds the bus's access token, so only its owner may read it (mode 0600,
// also when it was made earlier with wider rights). Typed reads with fallbacks live in
// bus/Defaults.h; this is only the store.
#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>
#include <mutex>

namespace platform {

// Any thread: every access takes the store's mutex (QSettings is reentrant, not
// thread-safe). The instance is never destroyed: framework threads may read settings
// until the process exits.
class SettingsStore
{
public:
    // $OSTRAX_SETTINGS_FILE when set (tests), else
    // $XDG_CONFIG_HOME/OSTRAX/OSTRAX-Dashboard/settings.json.
    static SettingsStore &instance();
    // The registered JSON format, for opening a second, independent view of a file.
    static QSettings::Format jsonFormat();

    QVariant value(const QString &key) const; // invalid when absent
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);
    bool contains(const QString &key) const;
    QStringList allKeys() const;
    void clear();
    void sync(); // writes pending changes and reads changes made by other processes
    QString fileName() const;

private:
    explicit SettingsStore(const QString &path);
    // Makes the file exist with no rights for group and others. Rewrites keep the
    // rights of the file they replace, so a file that exists before each write is
    // never readable by others, not even for a moment.
    void makeFilePrivate() const;

    const QString m_path;
    mutable std::mutex m_mutex;
    std::unique_ptr<QSettings> m_settings; // guarded by m_mutex
};

} // namespace platform
