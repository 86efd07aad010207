/*
 * Keeps one running instance per socket name. claim() first tries to connect to the named local
 * socket. If a server answers, it sends its arguments there as a QDataStream-encoded QStringList
 * and returns false. Otherwise it takes over the name and listens. Each incoming connection fills
 * its own buffer, capped at kMaxMessageBytes. When the peer hangs up, the buffer is decoded and
 * emitted through secondInstanceStarted.
 */
#include "app/main/single_instance.h"

#include <QDataStream>
#include <QDebug>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

namespace kenvor {

namespace {

// Also sets the hang-up deadline for incoming connections, which is five times this value (10 s).
constexpr int kConnectTimeoutMs = 2000;
// A later instance's arguments are small; anything longer is cut off.
constexpr qint64 kMaxMessageBytes = 64 * 1024;

}  // namespace

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), _name(std::move(name)) {
    // Connected once in the constructor, so connections that arrive at any time after a successful
    // listen are handled.
    connect(&_server, &QLocalServer::newConnection, this, &SingleInstance::_onConnection);
}

bool SingleInstance::claim(const QStringList& arguments) {
    QLocalSocket socket;
    socket.connectToServer(_name);
    if (socket.waitForConnected(kConnectTimeoutMs)) {
        QByteArray message;
        QDataStream stream(&message, QIODevice::WriteOnly);
        // Written with a default QDataStream, just as _onConnection reads it, so both sides use
        // the same stream version.
        stream << arguments;
        socket.write(message);
        socket.waitForBytesWritten(kConnectTimeoutMs);
        socket.disconnectFromServer();
        // False tells the caller that a running instance has taken the arguments, and that this
        // process should end.
        return false;
    }
    // Nobody answers: a socket left by an instance that crashed is stale.
    QLocalServer::removeServer(_name);
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    // A failed listen is only logged; claim still returns true, so this process runs on without
    // receiving later instances' arguments.
    if (!_server.listen(_name))
        qDebug().noquote() << "[shell] single-instance socket not open:" << _server.errorString();
    return true;
}

void SingleInstance::_onConnection() {
    while (QLocalSocket* connection = _server.nextPendingConnection()) {
        // The guard turns null once the socket is destroyed, and every lambda checks it before
        // use.
        QPointer<QLocalSocket> socket(connection);
        // Shared by the two lambdas below; it lives as long as either connection does.
        auto buffer = std::make_shared<QByteArray>();
        connect(connection, &QLocalSocket::readyRead, this, [socket, buffer] {
            // Reads only the room that is left: with 60 KiB buffered, at most 4 KiB more is read,
            // and once the buffer is full the rest stays unread.
            if (socket && buffer->size() < kMaxMessageBytes)
                buffer->append(socket->read(kMaxMessageBytes - buffer->size()));
        });
        connect(connection, &QLocalSocket::disconnected, this, [this, socket, buffer] {
            if (!socket)
                return;
            buffer->append(socket->readAll().left(kMaxMessageBytes));
            QStringList arguments;
            QDataStream stream(*buffer);
            // The arguments are emitted whatever the stream's status, so a message that was cut
            // off still yields whatever decoded.
            stream >> arguments;
            socket->deleteLater();
            emit secondInstanceStarted(arguments);
        });
        // A peer that connects and never hangs up is dropped.
        QTimer::singleShot(kConnectTimeoutMs * 5, connection, [socket] {
            if (socket)
                socket->abort();
        });
    }
}

}  // namespace kenvor
