#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <memory>

namespace kenvor::test {

// An HTTP server on 127.0.0.1 that serves fixed replies per request target,
// answers each request a moment after it arrives and records the targets in
// arrival order. Unknown targets get 404.
class RuleServer : public QObject {
public:
    RuleServer() {
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString url(const QString& target) const {
        return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()) + target;
    }

    void serve(const QByteArray& target, int status, const QByteArray& body) {
        _replies[target] = Reply{.status = status, .body = body};
    }
    void redirect(const QByteArray& target, const QByteArray& location) {
        _replies[target] = Reply{.status = 302, .location = location};
    }
    // Requests to `target` are read and never answered.
    void hang(const QByteArray& target) { _replies[target] = Reply{.hang = true}; }
    // Answers 200 with a body of `size` bytes sent one byte every 100 ms.
    void trickle(const QByteArray& target, int size) {
        _replies[target] = Reply{.body = QByteArray(size, 'x'), .trickle = true};
    }

    // Answers 200 with a body of `size` bytes, or one without end when `size`
    // is negative, sent as fast as the client takes it; the head declares
    // the length `declared` when it is not negative and none otherwise.
    void flood(const QByteArray& target, qint64 size, qint64 declared) {
        _replies[target] = Reply{.flood = true, .floodSize = size, .declared = declared};
    }
    // The bytes of flooded bodies that went out to clients.
    qint64 flooded() const { return _flooded; }

    const QList<QByteArray>& targets() const { return _targets; }
    // The largest number of requests that waited for their replies at the same time.
    int mostAtOnce() const { return _mostAtOnce; }

private:
    struct Reply {
        int status = 200;
        QByteArray body;
        QByteArray location;
        bool hang = false;
        bool trickle = false;
        bool flood = false;
        qint64 floodSize = 0;
        qint64 declared = -1;
    };

    void _read(QTcpSocket* socket) {
        QByteArray& buffer = _buffers[socket];
        buffer += socket->readAll();
        if (!buffer.contains("\r\n\r\n")) {
            return;
        }
        const QByteArray target = buffer.left(buffer.indexOf("\r\n")).split(' ').value(1);
        _buffers.remove(socket);
        _targets.append(target);
        const Reply reply = _replies.value(target, Reply{.status = 404});
        if (reply.hang) {
            return;
        }
        _mostAtOnce = std::max(_mostAtOnce, ++_waiting);
        // Later, so that requests sent side by side would overlap here.
        QTimer::singleShot(100, socket, [this, socket, reply] {
            --_waiting;
            _answer(socket, reply);
        });
    }

    void _answer(QTcpSocket* socket, const Reply& reply) {
        if (reply.flood) {
            _flood(socket, reply);
            return;
        }
        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(reply.status) +
            " X\r\nConnection: close\r\nContent-Length: " + QByteArray::number(reply.body.size()) +
            "\r\n";
        if (!reply.location.isEmpty()) {
            head += "Location: " + reply.location + "\r\n";
        }
        socket->write(head + "\r\n");
        if (!reply.trickle) {
            socket->write(reply.body);
            socket->disconnectFromHost();
            return;
        }
        auto* drip = new QTimer(socket);
        connect(drip, &QTimer::timeout, socket, [socket, body = reply.body, sent = 0]() mutable {
            socket->write(body.mid(sent++, 1));
        });
        drip->start(100);
    }

    void _flood(QTcpSocket* socket, const Reply& reply) {
        QByteArray head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
        if (reply.declared >= 0) {
            head += "Content-Length: " + QByteArray::number(reply.declared) + "\r\n";
        }
        socket->write(head + "\r\n");
        // Topped up whenever the client has taken most of what waits.
        const auto left = std::make_shared<qint64>(reply.floodSize);
        const auto topUp = [this, socket, left] {
            static const QByteArray chunk(1024 * 1024, 'f');
            while (socket->bytesToWrite() < chunk.size() && *left != 0) {
                const qint64 size =
                    *left < 0 ? chunk.size() : std::min<qint64>(*left, chunk.size());
                socket->write(chunk.constData(), size);
                _flooded += size;
                *left -= *left < 0 ? 0 : size;
            }
            if (*left == 0) {
                socket->disconnectFromHost();
            }
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
        topUp();
    }

    QTcpServer _server;
    QMap<QByteArray, Reply> _replies;
    QMap<QTcpSocket*, QByteArray> _buffers;
    QList<QByteArray> _targets;
    int _waiting = 0;
    int _mostAtOnce = 0;
    qint64 _flooded = 0;
};

}  // namespace kenvor::test
