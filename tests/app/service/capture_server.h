/*
 * Stands in for an HTTP service on the loopback address, at a port the system picks, and records
 * each request it receives before answering it with a canned reply. A newly accepted socket's
 * bytes build up in a per-socket buffer until the header block and the body of the declared length
 * have both arrived. Then the request is parsed, appended to the list that requests() returns,
 * answered with the status and body last set by reply(), and the connection is closed.
 */
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>

namespace kenvor::test {

// An HTTP peer on 127.0.0.1 that records each request exactly as it arrives
// and answers every one with the same reply: for checking what the client
// puts on the wire.
class CaptureServer : public QObject {
public:
    // One entry per fully received request, filled by _read once its body is complete.
    struct Request {
        QByteArray method;
        QByteArray target;                     // path and query as sent
        QMap<QByteArray, QByteArray> headers;  // names in lower case
        QByteArray body;
    };

    CaptureServer() {
        // Port 0 lets the system choose a free port; origin() reads back the one it got.
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // The loop takes every pending connection, since one signal can stand for several.
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString origin() const {
        return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort());
    }
    // Only requests completed after this call get the new status and body; earlier ones have
    // already been answered.
    void reply(int status, QByteArray body) {
        _status = status;
        _body = std::move(body);
    }
    const QList<Request>& requests() const { return _requests; }

private:
    void _read(QTcpSocket* socket) {
        // operator[] gives an empty buffer on a socket's first read; the entry is removed only
        // once a request completes.
        QByteArray& buffer = _buffers[socket];
        buffer += socket->readAll();
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            return;
        }
        Request request;
        // Splitting on '\n' leaves the '\r' at each line end, which trimmed() strips; "POST /a?b=1
        // HTTP/1.1" gives method "POST" and target "/a?b=1".
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> first = lines.front().trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        // Map assignment means a repeated header name keeps its last value.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            request.headers[lines[i].left(colon).trimmed().toLower()] =
                lines[i].mid(colon + 1).trimmed();
        }
        // With no content-length the body is empty; e.g. headerEnd 100 and length 5 need at least
        // 109 buffered bytes, the 4 being the blank-line separator.
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        if (buffer.size() < headerEnd + 4 + length) {
            return;
        }
        request.body = buffer.mid(headerEnd + 4, length);
        _buffers.remove(socket);
        _requests.append(request);
        // Connection: close together with the disconnect below means each socket carries one
        // request, and deleteLater frees it on disconnect.
        socket->write("HTTP/1.1 " + QByteArray::number(_status) +
                      " X\r\nContent-Type: application/json\r\nConnection: close\r\n"
                      "Content-Length: " +
                      QByteArray::number(_body.size()) + "\r\n\r\n" + _body);
        socket->disconnectFromHost();
    }

    QTcpServer _server;
    QMap<QTcpSocket*, QByteArray> _buffers;
    QList<Request> _requests;
    int _status = 200;
    QByteArray _body = "{}";
};

}  // namespace kenvor::test
