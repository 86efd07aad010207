/*
 * Implements the helpers for the tunnel backend tests: copying build files into a throwaway app
 * folder, generating a proxy-core JSON configuration whose traffic loops through two local
 * inbounds, and pushing bytes through the proxy after a SOCKS5 handshake. It also spins the event
 * loop and finds this process's live children by reading /proc. Blocking accepts and reads get a
 * ten-second timeout, so a broken proxy fails a test instead of hanging it.
 */
#include "tests/app/tunnel_backends/backend_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <string>

namespace kenvor::test {

using Json = nlohmann::ordered_json;

QString binDir() {
    // Empty when the variable is unset, in which case add looks for the file relative to the
    // current directory.
    return qEnvironmentVariable("KENVOR_BIN_DIR");
}

AppFolder::AppFolder() = default;

void AppFolder::add(const QString& name, const QString& source) const {
    const QString from = source.isEmpty() ? QDir(binDir()).filePath(name) : source;
    // QFile::copy does not overwrite, so adding a name already present in the folder throws.
    if (!QFile::copy(from, filePath(name))) {
        throw std::runtime_error("cannot copy " + from.toStdString());
    }
}

QString AppFolder::write(const QString& name, const QByteArray& content) const {
    QFile file(filePath(name));
    // WriteOnly truncates an existing file; a short write throws as well.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        throw std::runtime_error("cannot write " + name.toStdString());
    }
    return file.fileName();
}

QByteArray CoreConfig::json(bool withControlApi) const {
    const auto mixed = [](const char* tag, uint16_t port) {
        return Json{
            {"type", "mixed"}, {"tag", tag}, {"listen", "127.0.0.1"}, {"listen_port", port}};
    };
    // What enters relay-in goes direct, and everything else, including traffic on in, takes the
    // final relay outbound, a SOCKS hop back into relay-in. So a byte entering in passes through
    // the core twice.
    Json config = {
        {"log", {{"level", "warn"}}},
        {"inbounds", {mixed("in", mixedPort), mixed("relay-in", relayPort)}},
        {"outbounds",
         {{{"type", "socks"},
           {"tag", "relay"},
           {"server", "127.0.0.1"},
           {"server_port", relayPort}},
          {{"type", "direct"}, {"tag", "direct"}}}},
        {"route",
         {{"rules", {{{"inbound", {"relay-in"}}, {"outbound", "direct"}}}}, {"final", "relay"}}},
    };
    if (withControlApi) {
        config["experimental"] = {{"clash_api",
                                   {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)},
                                    {"secret", secret.toStdString()}}}};
    }
    // ordered_json keeps keys in insertion order; the dump is indented by 2.
    return QByteArray::fromStdString(config.dump(2));
}

namespace {

void giveUpAfterTenSeconds(const Socket& socket) {
    timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Accepts one connection on `listener`; it and its reads give up after 10 seconds.
Socket acceptOne(const Socket& listener) {
    giveUpAfterTenSeconds(listener);
    Socket accepted(::accept(listener.fd(), nullptr, nullptr));
    giveUpAfterTenSeconds(accepted);
    return accepted;
}

// A SOCKS5 CONNECT to 127.0.0.1:`port` without authentication.
bool socksConnect(const Socket& client, uint16_t port) {
    if (!sendAll(client, std::string("\x05\x01\x00", 3)) ||
        receiveExactly(client, 2) != std::string("\x05\x00", 2)) {
        return false;
    }
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    // The port goes in network order: 40000 (0x9C40) appends 0x9C and then 0x40.
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    if (!sendAll(client, request)) {
        return false;
    }
    const std::string reply = receiveExactly(client, 10);
    // The reply must be the full 10 bytes with a zero second byte, the SOCKS5 success status.
    return reply.size() == 10 && reply[1] == 0;
}

}  // namespace

ProxiedConnection::ProxiedConnection(uint16_t mixedPort, std::size_t upBytes, std::size_t downBytes)
    : _target(listenOn(0)), _client(connectTo(mixedPort)) {
    // Port 0 lets the system pick the target's port. Any failure here leaves ok false.
    if (!_target.valid() || !_client.valid() || !socksConnect(_client, portOf(_target))) {
        return;
    }
    _accepted = acceptOne(_target);
    // Each step runs only if the one before it succeeded. The sockets stay members, so the
    // connection stays open as long as the object lives.
    _ok = _accepted.valid() && sendAll(_client, std::string(upBytes, 'u')) &&
          receiveExactly(_accepted, upBytes).size() == upBytes &&
          sendAll(_accepted, std::string(downBytes, 'd')) &&
          receiveExactly(_client, downBytes).size() == downBytes;
}

void pump(std::chrono::milliseconds period) {
    QEventLoop loop;
    // Quits the local loop after the period, so queued events and timers run in the meantime.
    QTimer::singleShot(period, &loop, &QEventLoop::quit);
    loop.exec();
}

bool runs(qint64 pid, const QString& executablePath) {
    // The exe link is empty for a process that is gone or unreadable, which counts as not running.
    const QString running = QFileInfo(QString("/proc/%1/exe").arg(pid)).symLinkTarget();
    return !running.isEmpty() && running == QFileInfo(executablePath).canonicalFilePath();
}

QList<qint64> runningChildren(const QString& executablePath) {
    QList<qint64> children;
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        QFile stat("/proc/" + entry + "/stat");
        if (!isPid || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        const QByteArray line = stat.readAll();
        // For "1234 (a (b) c) S 999 ...", skipping past the last ')' and its blank leaves
        // fields[0] as "S" (the state) and fields[1] as "999" (the parent id).
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // A zombie, state Z, has ended but not been reaped, so it is skipped.
        if (fields.size() > 1 && fields[0] != "Z" && fields[1] == self.toLatin1() &&
            runs(pid, executablePath)) {
            children.append(pid);
        }
    }
    return children;
}

StreamLog::StreamLog(TunnelBackend& backend) {
    // The backend is the connection context, so both connections end with the backend. Each
    // emission is appended in arrival order.
    QObject::connect(&backend, &TunnelBackend::stats, &backend,
                     [this](const ConnectionStats& figure) { stats.append(figure); });
    QObject::connect(&backend, &TunnelBackend::faults, &backend,
                     [this](const TunnelFault& fault) { faults.append(fault.message); });
}

}  // namespace kenvor::test
