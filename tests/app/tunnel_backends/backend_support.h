#pragma once

// Folders, configurations, traffic and process checks for the tests of the
// tunnel backends.

#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/tunnel/clash_api_client.h"
#include "app/tunnel/tunnel_backend.h"
#include "tests/app/wait_until.h"
#include "tests/support/loopback.h"

namespace kenvor::test {

// A folder of its own that plays the app's folder, holding copies of the
// files of this build that a test asks for.
class AppFolder {
public:
    AppFolder();
    QString path() const { return _dir.path(); }
    // Copies build/bin/`name` (or `source` when given) into the folder as `name`.
    void add(const QString& name, const QString& source = {}) const;
    // Writes `content` to a file of that name in the folder; its path.
    QString write(const QString& name, const QByteArray& content) const;
    QString filePath(const QString& name) const { return _dir.filePath(name); }

private:
    QTemporaryDir _dir;
};

QString binDir();

// The ports of one proxy-core configuration: a mixed inbound "in" whose
// traffic leaves through the SOCKS outbound "relay" to a second mixed inbound
// "relay-in", which sends it direct; and the control API.
struct CoreConfig {
    uint16_t mixedPort = freePort();
    uint16_t relayPort = freePort();
    uint16_t apiPort = freePort();
    QString secret = "0123456789abcdef0123456789abcdef";

    QByteArray json(bool withControlApi = true) const;
    ClashApiEndpoint endpoint() const { return {"127.0.0.1", apiPort, secret}; }
    QList<uint16_t> ports() const { return {mixedPort, relayPort, apiPort}; }
};

// A connection through the proxy on `mixedPort` to a loopback listener that
// has moved `upBytes` out and `downBytes` back, and stays open.
class ProxiedConnection {
public:
    ProxiedConnection(uint16_t mixedPort, std::size_t upBytes, std::size_t downBytes);
    bool ok() const { return _ok; }

private:
    Socket _target;
    Socket _client;
    Socket _accepted;
    bool _ok = false;
};

// Runs the event loop for `period`.
void pump(std::chrono::milliseconds period);

// Process ids of the running (not yet ended) children of this process whose
// executable is `executablePath`.
QList<qint64> runningChildren(const QString& executablePath);
// Whether the process runs the executable at `executablePath`.
bool runs(qint64 pid, const QString& executablePath);

// Collects what a backend's streams deliver.
struct StreamLog {
    explicit StreamLog(TunnelBackend& backend);
    QList<ConnectionStats> stats;
    QList<QString> faults;
};

}  // namespace kenvor::test
