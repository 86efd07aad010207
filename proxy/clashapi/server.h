#pragma once

#include <memory>
#include <string>

#include "proxy/common/runtime.h"
#include "proxy/config/options.h"

namespace kenvor::proxy {

// The clash-compatible control API over HTTP: proxies and their selection,
// delay tests, open connections and traffic, behind the bearer secret.
class ClashApiServer {
public:
    ClashApiServer(Runtime& runtime, const ClashApiOptions& options);
    ~ClashApiServer();

    // Binds external_controller; throws NetError("listen tcp ...: bind: ...").
    void start();
    void close();

private:
    class Connection;
    awaitable<void> acceptLoop();

    Runtime& _runtime;
    ClashApiOptions _options;
    tcp::acceptor _acceptor;
};

}  // namespace kenvor::proxy
