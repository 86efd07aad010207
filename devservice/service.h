#pragma once

#include "devservice/bulletin.h"
#include "devservice/config_document.h"
#include "devservice/faults.h"
#include "devservice/http_support.h"
#include "devservice/options.h"
#include "devservice/store.h"

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kenvor::devservice {

// The reference service: the API under /api/v1, the browser pages, and the /dev/ test hooks,
// all routed through one wrapper that counts requests and applies injected faults.
class DevService {
public:
    // `nodes` are the nodes /config lists; `dnsPort` is the port of its DNS servers, on the
    // service's address.
    DevService(ServiceOptions options, std::string origin, std::vector<NodeEndpoint> nodes,
               int dnsPort);

    void install(httplib::Server& server);
    // Loads the data file, if any.
    void load();
    // The demo account with its plan, messages and usage, announcements and releases.
    void seedDemo();
    // Ends pending fault delays and stops the server.
    void stop();

private:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    void on(const std::string& method, const std::string& pattern, Handler handler);
    void handle(const httplib::Request& req, httplib::Response& res, const Handler& handler);
    Caller authenticate(const httplib::Request& req);
    Caller entitledCaller(const httplib::Request& req);

    void installAuth();
    void installAccount();
    void installContent();
    void installTunnel();
    void installPages();
    // The demo site (reached as media.kenvor.test through a node): a greeting, blobs and the
    // caller's address.
    void installDemoSite();
    void installDevHooks();
    void seedDemoAccount();

    ServiceOptions _options;
    std::string _origin;
    Store _store;
    Bulletin _bulletin;
    FaultTable _faults;
    std::vector<NodeEndpoint> _nodes;
    int _dnsPort;
    std::filesystem::path _rulesDir;
    httplib::Server* _server = nullptr;
};

}  // namespace kenvor::devservice
