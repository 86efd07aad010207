/*
 * Serves HTTP/1.1 on a loopback port the system picks, numbering each accepted connection from 1
 * and keeping it open. Bytes from each socket gather in a per-socket buffer. _read cuts every
 * complete request out of that buffer, appends it to the request log and only then asks the
 * current script for a reply, which it writes back on the same socket in arrival order. script,
 * answer and neverAnswer swap the script, and a swap applies to the requests parsed after it.
 */
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>

#include "tests/app/wait_until.h"

namespace kenvor::test {

// An HTTP/1.1 peer on 127.0.0.1 that keeps connections open, records every
// request as it arrived and answers each as the test's script says: a status
// and a body, or no answer at all.
class ScriptedServer : public QObject {
public:
    struct Request {
        int connection = 0;  // which TCP connection, counted from 1
        QByteArray method;
        QByteArray target;
        QMap<QByteArray, QByteArray> headers;  // names in lower case, values as sent
        QByteArray body;
    };
    // With answered false nothing is written and status and body are ignored, so the client keeps
    // waiting on an open connection.
    struct Reply {
        int status = 200;
        QByteArray body = "{}";
        bool answered = true;
    };
    using Script = std::function<Reply(const Request&)>;

    ScriptedServer() {
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several queued sockets, so the loop drains
            // them all.
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                const int connection = ++_connections;
                connect(socket, &QTcpSocket::readyRead, this,
                        [this, socket, connection] { _read(socket, connection); });
                // The buffer entry is dropped before deleteLater, so a later socket given the same
                // address starts with an empty buffer.
                connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                    _buffers.remove(socket);
                    socket->deleteLater();
                });
            }
        });
    }

    quint16 port() const { return _server.serverPort(); }
    void script(Script script) { _script = std::move(script); }
    void answer(int status, QByteArray body) {
        _script = [status, body](const Request&) { return Reply{status, body}; };
    }
    void neverAnswer() {
        _script = [](const Request&) { return Reply{0, {}, false}; };
    }
    const QList<Request>& requests() const { return _requests; }
    int connections() const { return _connections; }

private:
    void _read(QTcpSocket* socket, int connection) {
        // operator[] creates an empty buffer on a socket's first read.
        QByteArray& buffer = _buffers[socket];
        buffer += socket->readAll();
        // Loops so that several requests arriving in one read are each parsed and answered, in
        // order.
        for (;;) {
            const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
            if (headerEnd < 0) {
                return;
            }
            Request request;
            request.connection = connection;
            const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
            const QList<QByteArray> first = lines.front().trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                QByteArray line = lines[i];
                // Lines were split on '\n', so a trailing '\r' is cut here; lines ended by a bare
                // '\n' are accepted too.
                line.chop(line.endsWith('\r') ? 1 : 0);
                const qsizetype colon = line.indexOf(':');
                QByteArray value = line.mid(colon + 1);
                // Only leading blanks are stripped from a value; trailing ones are kept.
                while (value.startsWith(' ')) {
                    value.remove(0, 1);
                }
                // A repeated header name keeps its last value.
                request.headers[line.left(colon).trimmed().toLower()] = value;
            }
            // A missing or non-numeric Content-Length reads as 0, so such a request has no body.
            const qsizetype length = request.headers.value("content-length", "0").toLongLong();
            // The body has not fully arrived yet, so the buffer is left whole and the headers are
            // parsed again on the next read. With the blank line found at 40 and a length of 10,
            // the buffer needs 54 bytes.
            if (buffer.size() < headerEnd + 4 + length) {
                return;
            }
            request.body = buffer.mid(headerEnd + 4, length);
            buffer.remove(0, headerEnd + 4 + length);
            // The request is logged before the script runs, so unanswered requests show in
            // requests() too.
            _requests.append(request);
            const Reply reply = _script(request);
            if (!reply.answered) {
                continue;
            }
            QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n";
            // A 204 reply gets only the status line and the blank line, with no headers and no
            // body.
            if (reply.status == 204) {
                socket->write(head + "\r\n");
                continue;
            }
            socket->write(head + "Content-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(reply.body.size()) + "\r\n\r\n" + reply.body);
        }
    }

    QMap<QTcpSocket*, QByteArray> _buffers;
    QList<Request> _requests;
    // Until a script is set, every request gets 200 with the body {}.
    Script _script = [](const Request&) { return Reply{}; };
    int _connections = 0;
    // Last, so that its sockets go before the state their signals touch.
    QTcpServer _server;
};

}  // namespace kenvor::test
