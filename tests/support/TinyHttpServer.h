// A small HTTP/1.0 server on 127.0.0.1 with a thread of its own, so that a test may
// block its main thread on a request to it. Serves fixed bodies by path, 404 for the
// rest, and counts the requests for each path.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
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
    void serve(const QString &path, const QByteArray &body)
    {
        QMutexLocker locker(&m_mutex);
        m_bodies.insert(path, body);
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
        const QString path = first.size() > 1 ? QString::fromUtf8(first[1]) : QString();
        QByteArray body;
        bool found = false;
        {
            QMutexLocker locker(&m_mutex);
            ++m_requests[path];
            found = m_bodies.contains(path);
            body = m_bodies.value(path);
        }
        QByteArray reply = found ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 404 Not Found\r\n";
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
    QHash<QString, QByteArray> m_bodies; // guarded by m_mutex
    QHash<QString, int> m_requests;      // guarded by m_mutex
};
