// A small HTTP/1.0 server on 127.0.0.1 with a thread of its own, so that a test may
// block its main thread on a request to it. Serves fixed bodies by path (a body served
// for a path without query answers that path with any query), 404 for the rest, counts
// the requests for each path and keeps the last request line's target. A held path is
// never answered.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

class TinyHttpServer
{
public:
    TinyHttpServer()
    {
        m_thread.setObjectName(QStringLiteral("http"));
        m_context.moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(
            &m_context,
            [this] {
                m_server = new QTcpServer(&m_context);
                QObject::connect(m_server, &QTcpServer::newConnection, &m_context, [this] { accept(); });
                m_server->listen(QHostAddress::LocalHost, 0);
                m_port = m_server->serverPort();
            },
            Qt::BlockingQueuedConnection);
    }
    ~TinyHttpServer()
    {
        QMetaObject::invokeMethod(&m_context, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    // Any thread.
    void serve(const QString &path, const QByteArray &body, const QByteArray &status = "200 OK")
    {
        QMutexLocker locker(&m_mutex);
        m_bodies.insert(path, body);
        m_statuses.insert(path, status);
        m_held.remove(path);
    }
    // Requests for path are read and never answered.
    void hold(const QString &path)
    {
        QMutexLocker locker(&m_mutex);
        m_held.insert(path);
    }
    // The target (path and query, as sent) of the last request for path.
    QString lastTarget(const QString &path) const
    {
        QMutexLocker locker(&m_mutex);
        return m_targets.value(path);
    }
    int requests(const QString &path) const
    {
        QMutexLocker locker(&m_mutex);
        return m_requests.value(path);
    }
    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path); }

private:
    void accept()
    {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void answer(QTcpSocket *socket)
    {
        QByteArray &request = m_pending[socket];
        request += socket->readAll();
        if (!request.contains("\r\n\r\n"))
            return;
        const QList<QByteArray> first = request.left(request.indexOf("\r\n")).split(' ');
        m_pending.remove(socket);
        const QString target = first.size() > 1 ? QString::fromUtf8(first[1]) : QString();
        QString path = target;
        QByteArray body, status;
        bool found = false;
        {
            QMutexLocker locker(&m_mutex);
            if (!m_bodies.contains(path) && !m_held.contains(path))
                path = target.section(u'?', 0, 0);
            ++m_requests[path];
            m_targets.insert(path, target);
            if (m_held.contains(path))
                return; // the socket stays open, unanswered
            found = m_bodies.contains(path);
            body = m_bodies.value(path);
            status = m_statuses.value(path, "200 OK");
        }
        QByteArray reply = found ? "HTTP/1.0 " + status + "\r\n" : "HTTP/1.0 404 Not Found\r\n";
        reply += "Content-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(body.size())
                 + "\r\nConnection: close\r\n\r\n" + body;
        socket->write(reply);
        socket->disconnectFromHost();
    }

    QThread m_thread;
    QObject m_context; // lives on m_thread
    QTcpServer *m_server = nullptr;
    quint16 m_port = 0;
    QHash<QTcpSocket *, QByteArray> m_pending; // http thread only
    mutable QMutex m_mutex;
    QHash<QString, QByteArray> m_bodies;   // guarded by m_mutex
    QHash<QString, QByteArray> m_statuses; // guarded by m_mutex
    QSet<QString> m_held;                  // guarded by m_mutex
    QHash<QString, QString> m_targets;     // guarded by m_mutex
    QHash<QString, int> m_requests;        // guarded by m_mutex
};
