// Catches the lines written to the system log while it lives. Any thread writes;
// read the lines on the test's thread.
#pragma once

#include "SystemLog.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

class SystemLogCapture
{
public:
    SystemLogCapture()
    {
        platform::setSystemLogSink([this](const QString &line) {
            QMutexLocker locker(&m_mutex);
            m_lines.append(line);
        });
    }
    ~SystemLogCapture() { platform::setSystemLogSink({}); }

    QStringList lines() const
    {
        QMutexLocker locker(&m_mutex);
        return m_lines;
    }
    qsizetype count(const QString &line) const { return lines().count(line); }
    bool contains(const QString &line) const { return lines().contains(line); }
    void clear()
    {
        QMutexLocker locker(&m_mutex);
        m_lines.clear();
    }

private:
    mutable QMutex m_mutex;
    QStringList m_lines; // guarded by m_mutex
};
