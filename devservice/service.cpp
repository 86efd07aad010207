/*
 * Runs the reference service's HTTP side on an httplib::Server. install registers every route
 * through `on`, which wraps each handler in `handle`. handle first consults the fault registry,
 * which can delay, drop or answer a request in the handler's place. It then runs the handler and
 * turns a thrown ServiceError, or any other exception as a 500, into an error response. Handlers
 * parse JSON bodies, call authenticate or entitledCaller where a signed-in caller or an active
 * plan is needed, and leave state to the store and the bulletin. Routes cover sign-in, the
 * account, content, tunnel configuration, browser pages, a demo site and development hooks under
 * /dev.
 */
#include "devservice/service.h"

#include "devservice/pages.h"
#include "devservice/routing_catalog.h"
#include "devservice/service_errors.h"
#include "devservice/text_rules.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

namespace kenvor::devservice {
namespace {

constexpr const char* kApi = "/api/v1";
// Milliseconds in an hour, used to back-date the seeded messages and announcements; 1000LL keeps
// the product in 64-bit arithmetic.
constexpr int64_t kHourMs = 3600 * 1000LL;

// The body must carry a "device" object. Its name and platform are read as required text, and a
// missing deviceId becomes an empty string.
DeviceInfo deviceFrom(const JsonBody& body) {
    JsonBody device = body.object("device");
    return DeviceInfo{device.text("name"), device.text("platform"),
                      device.optionalText("deviceId").value_or("")};
}

// Converts seconds to milliseconds in 64-bit arithmetic; for example, 3600 s becomes 3600000 ms.
// refreshTokenTtlSeconds is not passed on here.
StoreSettings storeSettings(const ServiceOptions& options) {
    StoreSettings settings;
    settings.accessTokenTtlMs = options.accessTokenTtlSeconds * 1000LL;
    settings.codeTtlMs = options.codeTtlSeconds * 1000LL;
    settings.pbkdf2Iterations = options.pbkdf2Iterations;
    settings.dataFile = options.dataFile;
    return settings;
}

// A missing key yields `fallback`. A present key must be one of the four state names, or the
// request fails with 400 naming the key.
PlanState planStateField(const JsonBody& body, const char* key, PlanState fallback) {
    auto text = body.optionalText(key);
    if (!text) {
        return fallback;
    }
    auto state = planStateFromText(*text);
    if (!state) {
        throw badRequest(std::string("\"") + key +
                         "\" must be \"active\", \"grace\", \"expired\" or \"none\".");
    }
    return *state;
}

// A missing parameter and an empty one both give an empty string, so every caller treats them
// alike.
std::string queryParam(const httplib::Request& req, const char* key) {
    return req.has_param(key) ? req.get_param_value(key) : std::string();
}

// With no --rules-dir, the folder "rules" beside the executable, resolved once in the constructor.
std::filesystem::path rulesDirectory(const ServiceOptions& options) {
    if (!options.rulesDir.empty()) {
        return options.rulesDir;
    }
    return executableDirectory() / "rules";
}

// A plain file name: letters, digits, ".", "_" and "-", no leading dot, no "..".
bool isRuleSetFileName(const std::string& name) {
    // Allows 1 to 129 of the listed characters, so no slash can occur and the name cannot leave
    // the rules folder. The extra checks refuse hidden names such as ".x" and any "..", for
    // example "a..b".
    static const std::regex pattern("[A-Za-z0-9._-]{1,129}");
    return std::regex_match(name, pattern) && name[0] != '.' &&
           name.find("..") == std::string::npos;
}

// Returns nullopt when the path cannot be opened or is not a regular file, such as a directory.
// Otherwise it returns the whole content, read in binary mode so bytes pass through unchanged.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in || !std::filesystem::is_regular_file(path)) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Splits the Cookie header at ';', trims each part and returns the value of the first part that
// starts with "name=". With "a=1; s=xyz" and name "s" the result is "xyz". Because the prefix
// includes '=', a cookie named "sx" does not match. No match gives an empty string, which callers
// read as no session.
std::string cookie(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    const std::string prefix = name + "=";
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(';', start);
        std::string part = trimmed(header.substr(start, end - start));
        if (part.rfind(prefix, 0) == 0) {
            return part.substr(prefix.size());
        }
        // The last part has no ';' after it, so the scan ends here instead of looping on npos.
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return {};
}

constexpr const char* kWebSessionCookie = "kenvor_web";

constexpr const char* kDemoGreeting = "Hello from the Kenvor demo site.\n";
constexpr size_t kDemoBlobDefaultSize = 1024 * 1024;
// Upper bound for one blob: 1 GiB, 1073741824 bytes.
constexpr size_t kDemoBlobMaxSize = size_t{1} << 30;
constexpr size_t kDemoBlobPatternPeriod = 251;  // byte i of a blob is i % 251
// One write is at most 64 KiB; the pattern buffer is sized from this.
constexpr size_t kDemoBlobChunk = 64 * 1024;

// A missing size gives 1 MiB. Otherwise the text must be all digits and at most 1 GiB, or the
// request fails with 400. Unsigned from_chars rejects a sign, so "-5" fails too.
size_t demoBlobSize(const httplib::Request& req) {
    const std::string text = queryParam(req, "size");
    if (text.empty()) {
        return kDemoBlobDefaultSize;
    }
    size_t size = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (ec != std::errc() || end != text.data() + text.size() || size > kDemoBlobMaxSize) {
        throw badRequest("\"size\" must be a whole number of bytes up to " +
                         std::to_string(kDemoBlobMaxSize) + ".");
    }
    return size;
}

// Writes the blob bytes from `offset` on, one chunk at most.
bool writeDemoBlob(size_t offset, size_t length, httplib::DataSink& sink) {
    // The pattern holds one chunk plus one period, so starting at offset % 251 still leaves a full
    // chunk to copy. Because byte i equals i % 251, blob byte offset+k equals pattern byte
    // offset%251+k. For example, offset 65536 starts at index 25. httplib calls this again with
    // the remaining length until the declared size is written.
    static const std::string pattern = [] {
        std::string bytes(kDemoBlobChunk + kDemoBlobPatternPeriod, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i % kDemoBlobPatternPeriod);
        }
        return bytes;
    }();
    return sink.write(pattern.data() + offset % kDemoBlobPatternPeriod,
                      std::min(length, kDemoBlobChunk));
}

}  // namespace

// Members initialize in declaration order, not in this list's order. _store and _rulesDir read
// `_options` after it is moved in, so `_options` must stay declared before them.
DevService::DevService(ServiceOptions options, std::string origin, std::vector<NodeEndpoint> nodes,
                       int dnsPort)
    : _options(std::move(options)),
      _origin(std::move(origin)),
      _store(storeSettings(_options)),
      _bulletin(_origin),
      _nodes(std::move(nodes)),
      _dnsPort(dnsPort),
      _rulesDir(rulesDirectory(_options)) {}

// The constructor does not read stored state; this call does, through the store.
void DevService::load() {
    _store.load();
}

// Every route is wrapped so that it passes through handle. The closure holds `this`, so the
// service must outlive the server's use of its routes, and `_server` must already be set, as
// install does first. Any method other than the five named registers as OPTIONS.
void DevService::on(const std::string& method, const std::string& pattern, Handler handler) {
    auto wrapped = [this, handler = std::move(handler)](const httplib::Request& req,
                                                        httplib::Response& res) {
        handle(req, res, handler);
    };
    if (method == "GET") {
        _server->Get(pattern, wrapped);
    } else if (method == "POST") {
        _server->Post(pattern, wrapped);
    } else if (method == "PUT") {
        _server->Put(pattern, wrapped);
    } else if (method == "PATCH") {
        _server->Patch(pattern, wrapped);
    } else if (method == "DELETE") {
        _server->Delete(pattern, wrapped);
    } else {
        _server->Options(pattern, wrapped);
    }
}

void DevService::handle(const httplib::Request& req, httplib::Response& res,
                        const Handler& handler) {
    // A matching fault may be consulted even for unknown paths, since the catch-all routes pass
    // through here too.
    if (auto fault = _faults.onRequest(req.method, req.path)) {
        if (fault->delayMs > 0) {
            // Only this connection's thread waits; the pool serves the others meanwhile.
            _faults.delay(fault->delayMs);
        }
        if (fault->drop) {
            // Closes the connection identified by both endpoints without writing any response, so
            // the client sees the connection end mid-request.
            dropConnection(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
            return;
        }
        // A fault with a status replaces the handler completely. A fault with only a delay falls
        // through, and the handler then answers late.
        if (fault->status) {
            res.status = *fault->status;
            res.set_content(fault->body, fault->contentType);
            return;
        }
    }
    // A ServiceError carries its own status and code. Anything else is logged with method and path
    // and answered as a generic 500, so the exception text stays in the log.
    try {
        handler(req, res);
    } catch (const ServiceError& error) {
        sendError(res, error);
    } catch (const std::exception& error) {
        std::cerr << "[devservice] " << req.method << " " << req.path << " failed: " << error.what()
                  << std::endl;
        sendError(res, ServiceError(500, "internal_error", "The service failed to answer."));
    }
}

// An unknown token is sorted out after the switch: an empty or missing bearer token gives 401
// "unauthorized", and any other unrecognised text gives the invalid-token error. Expired and
// revoked tokens have their own codes, so a client can tell a refresh case from a revoked device.
Caller DevService::authenticate(const httplib::Request& req) {
    const std::string token = bearerToken(req);
    TokenCheck check = _store.checkAccessToken(token);
    switch (check.state) {
        case TokenState::valid:
            return check.caller;
        case TokenState::expired:
            throw ServiceError(401, "token_expired", "The access token has expired.");
        case TokenState::deviceRevoked:
            throw deviceRevoked();
        case TokenState::unknown:
            break;
    }
    if (token.empty()) {
        throw ServiceError(401, "unauthorized", "Sign in first.");
    }
    throw invalidToken("The access token is not valid.");
}

// Authentication runs first, so a bad token yields its 401 before the plan check can give 403.
Caller DevService::entitledCaller(const httplib::Request& req) {
    Caller caller = authenticate(req);
    if (!_store.entitled(caller)) {
        throw ServiceError(403, "entitlement_inactive",
                           "Your plan is not active. Renew it to use the nodes.");
    }
    return caller;
}

// Ends fault delays first, then stops the server if install has set one; before install, only the
// faults are touched.
void DevService::stop() {
    _faults.stopDelays();
    if (_server) {
        _server->stop();
    }
}

// Stores the server, then registers all route groups. The catch-all "(.*)" routes come last for
// every method, so they answer with 404 only for requests no earlier route claimed. /generate_204
// answers 204 with no body.
void DevService::install(httplib::Server& server) {
    _server = &server;
    installAuth();
    installAccount();
    installContent();
    installTunnel();
    installPages();
    installDemoSite();
    installDevHooks();
    on("GET", "/generate_204", [](const auto&, auto& res) { res.status = 204; });
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
        on(method, "(.*)", [](const httplib::Request& req, httplib::Response&) {
            throw notFound("Nothing is served at " + req.method + " " + req.path + ".");
        });
    }
}

void DevService::installAuth() {
    const std::string auth = std::string(kApi) + "/auth";
    on("POST", auth + "/login", [this](const auto& req, auto& res) {
        JsonBody body = JsonBody::parse(req.body);
        const std::string account = body.text("account");
        const std::string password = body.text("password");
        // The caller's remote address goes to the store along with the device information.
        sendJson(res, 200, _store.login(account, password, deviceFrom(body), req.remote_addr));
    });
    on("POST", auth + "/login-or-register", [this](const auto& req, auto& res) {
        JsonBody body = JsonBody::parse(req.body);
        const std::string email = body.text("email");
        const std::string password = body.text("password");
        const DeviceInfo device = deviceFrom(body);
        // A missing invite code becomes an empty string before it reaches the store.
        const std::string invite = body.optionalText("inviteCode").value_or("");
        sendJson(res, 200,
                 _store.loginOrRegister(email, password, invite, device, req.remote_addr));
    });
    on("POST", auth + "/register", [this](const auto& req, auto& res) {
        JsonBody body = JsonBody::parse(req.body);
        const std::string password = body.text("password");
        const DeviceInfo device = deviceFrom(body);
        const std::string email = body.text("email");
        const std::string nickname = body.optionalText("nickname").value_or("");
        const std::string invite = body.optionalText("inviteCode").value_or("");
        const std::string code = body.text("code");
        sendJson(res, 200,
                 _store.registerAccount(email, password, nickname, invite, code, device,
                                        req.remote_addr));
    });
    on("POST", auth + "/send-code", [this](const auto& req, auto& res) {
        JsonBody body = JsonBody::parse(req.body);
        const std::string channel = body.text("channel");
        const std::string target = body.text("target");
        const std::string purpose = body.text("purpose");
        // Only e-mail is accepted. The reply's expiresIn echoes the configured code lifetime in
        // seconds, 600 by default.
        if (channel != "email") {
            throw ServiceError(400, "unsupported_channel", "Codes are sent by e-mail only.");
        }
        _store.sendCode(target, purpose);
        sendJson(res, 200, Json{{"ok", true}, {"expiresIn", _options.codeTtlSeconds}});
    });
    on("POST", auth + "/reset", [this](const auto& req, auto& res) {
        JsonBody body = JsonBody::parse(req.body);
        const std::string account = body.text("account");
        const std::string code = body.text("code");
        const std::string newPassword = body.text("newPassword");
        _store.resetPassword(account, code, newPassword);
        sendJson(res, 200, Json{{"ok", true}});
    });
    on("POST", auth + "/refresh", [this](const auto& req, auto& res) {
        JsonBody body = JsonBody::parse(req.body);
        sendJson(res, 200, _store.refresh(body.text("refreshToken"), req.remote_addr));
    });
    // The access token is checked before the body is parsed, so an unauthenticated call fails with
    // 401 even when its body is malformed.
    on("POST", auth + "/logout", [this](const auto& req, auto& res) {
        Caller caller = authenticate(req);
        JsonBody body = JsonBody::parse(req.body);
        _store.logout(caller, body.text("refreshToken"));
        sendJson(res, 200, Json{{"ok", true}});
    });
    on("GET", auth + "/options", [this](const auto&, auto& res) {
        sendJson(res, 200, Json{{"unifiedLogin", _store.unifiedLogin()}});
    });
    // Issues a short-lived ticket that /auth/handoff exchanges for a browser session cookie. The
    // reply's expiresIn is the fixed number 120 and is not read from the store.
    on("POST", auth + "/web-ticket", [this](const auto& req, auto& res) {
        Caller caller = authenticate(req);
        sendJson(res, 200, Json{{"ticket", _store.createWebTicket(caller)}, {"expiresIn", 120}});
    });
}

void DevService::installAccount() {
    const std::string api = kApi;
    on("GET", api + "/me",
       [this](const auto& req, auto& res) { sendJson(res, 200, _store.me(authenticate(req))); });
    on("DELETE", api + "/me", [this](const auto& req, auto& res) {
        _store.deleteAccount(authenticate(req));
        res.status = 204;
    });
    on("POST", api + "/account/change-password", [this](const auto& req, auto& res) {
        Caller caller = authenticate(req);
        JsonBody body = JsonBody::parse(req.body);
        const std::string code = body.text("code");
        const std::string newPassword = body.text("newPassword");
        _store.changePassword(caller, code, newPassword);
        sendJson(res, 200, Json{{"ok", true}});
    });
    on("GET", api + "/subscription", [this](const auto& req, auto& res) {
        sendJson(res, 200, _store.subscription(authenticate(req)));
    });
    on("GET", api + "/usage",
       [this](const auto& req, auto& res) { sendJson(res, 200, _store.usage(authenticate(req))); });
    // A revoked device gets 200 with ok false instead of the 401 that authenticate would throw, so
    // a polling client learns why its session ended. On the normal path the token is checked
    // twice, here and again inside authenticate.
    on("GET", api + "/session/check", [this](const auto& req, auto& res) {
        TokenCheck check = _store.checkAccessToken(bearerToken(req));
        if (check.state == TokenState::deviceRevoked) {
            sendJson(res, 200,
                     Json{{"ok", false}, {"reason", "device_revoked"}, {"expiresAt", nullptr}});
            return;
        }
        sendJson(res, 200, _store.sessionCheck(authenticate(req), req.remote_addr));
    });
    on("GET", api + "/devices", [this](const auto& req, auto& res) {
        sendJson(res, 200, _store.devices(authenticate(req)));
    });
    // matches[1] is the single path segment after /devices/; the pattern cannot match a '/'.
    on("DELETE", api + "/devices/([^/]+)", [this](const auto& req, auto& res) {
        _store.deleteDevice(authenticate(req), req.matches[1]);
        res.status = 204;
    });
    on("GET", api + "/messages", [this](const auto& req, auto& res) {
        sendJson(res, 200, _store.messages(authenticate(req)));
    });
    on("POST", api + "/messages/read", [this](const auto& req, auto& res) {
        Caller caller = authenticate(req);
        JsonBody body = JsonBody::parse(req.body);
        // The id is optional and passed on as such; what an absent id means is up to the store.
        _store.readMessage(caller, body.optionalText("id"));
        sendJson(res, 200, Json{{"ok", true}});
    });
}

void DevService::installContent() {
    const std::string api = kApi;
    on("GET", api + "/announcements", [this](const auto& req, auto& res) {
        // An absent target parameter reaches the bulletin as an empty string.
        sendJson(res, 200, _bulletin.announcements(queryParam(req, "target")));
    });
    on("GET", api + "/app/versions",
       [this](const auto&, auto& res) { sendJson(res, 200, _bulletin.releases()); });
    on("GET", "/downloads/([^/]+)", [this](const auto& req, auto& res) {
        // matches[1] is one path segment, so the name cannot contain '/'.
        auto bytes = _bulletin.installer(req.matches[1]);
        if (!bytes) {
            throw notFound("No installer " + std::string(req.matches[1]) + ".");
        }
        res.status = 200;
        res.set_content(*bytes, "application/octet-stream");
    });
}

void DevService::installTunnel() {
    const std::string api = kApi;
    // entitledCaller runs only for its check; its result is not needed. With mixedPort 0, each
    // request looks up a fresh free loopback port, so two calls can return different ports.
    on("GET", api + "/config", [this](const auto& req, auto& res) {
        entitledCaller(req);
        const int port = _options.mixedPort != 0 ? _options.mixedPort : freePort("127.0.0.1");
        sendJson(res, 200,
                 buildConfigDocument(_origin, _options.listenHost, port, _nodes, _dnsPort,
                                     _options.tun));
    });
    on("GET", api + "/routing/rule-groups", [this](const auto& req, auto& res) {
        entitledCaller(req);
        sendJson(res, 200, ruleGroups());
    });
    on("GET", api + "/routing/categories", [this](const auto& req, auto& res) {
        entitledCaller(req);
        // Only a demo lists its site's category: tests rely on the plain list.
        const bool demoSite = _options.demo || _options.nodes > 0;
        sendJson(
            res, 200,
            routeCategories(_origin, demoSite ? std::optional(_options.listenHost) : std::nullopt));
    });
    // Needs no sign-in. "(.*)" can capture slashes, and the name check refuses those and any
    // dot-dot before the filesystem is touched.
    on("GET", api + "/rules/(.*)", [this](const auto& req, auto& res) {
        const std::string name = req.matches[1];
        if (!isRuleSetFileName(name)) {
            throw badRequest("\"" + name + "\" is not a rule-set file name.");
        }
        auto bytes = readFile(_rulesDir / name);
        if (!bytes) {
            throw notFound("No rule set " + name + ".");
        }
        res.status = 200;
        res.set_content(*bytes, "application/octet-stream");
    });
}

void DevService::installPages() {
    on("GET", "/legal/terms", [](const auto&, auto& res) { sendHtml(res, 200, termsPage()); });
    on("GET", "/legal/privacy", [](const auto&, auto& res) { sendHtml(res, 200, privacyPage()); });
    on("GET", "/help", [](const auto&, auto& res) { sendHtml(res, 200, helpPage()); });
    // Without the cookie the store is not asked. Otherwise an empty result from the store shows
    // the page as signed out.
    on("GET", "/console/purchase", [this](const auto& req, auto& res) {
        const std::string session = cookie(req, kWebSessionCookie);
        auto email = session.empty() ? std::nullopt : _store.webSessionEmail(session);
        sendHtml(res, 200, purchasePage(email));
    });
    on("GET", "/console/sign-in", [](const auto&, auto& res) { sendHtml(res, 200, signInPage()); });
    // A ticket the store cannot redeem sends the browser to the sign-in notice. Otherwise the
    // session becomes an HttpOnly, Lax cookie for the whole site, and the browser goes to `next`
    // only when it is a local path.
    on("GET", "/auth/handoff", [this](const auto& req, auto& res) {
        auto session = _store.redeemWebTicket(queryParam(req, "ticket"));
        if (!session) {
            res.set_redirect("/console/sign-in", 302);
            return;
        }
        res.set_header("Set-Cookie", std::string(kWebSessionCookie) + "=" + *session +
                                         "; Path=/; HttpOnly; SameSite=Lax");
        res.set_redirect(safeRedirectTarget(queryParam(req, "next")), 302);
    });
}

void DevService::installDemoSite() {
    on("GET", "/demo/hello",
       [](const auto&, auto& res) { res.set_content(kDemoGreeting, "text/plain; charset=utf-8"); });
    on("GET", "/demo/blob", [](const auto& req, auto& res) {
        const size_t size = demoBlobSize(req);
        if (size == 0) {
            // httplib waits for a provider of no bytes forever.
            res.set_content(std::string(), "application/octet-stream");
            return;
        }
        // httplib pulls the body in pieces through writeDemoBlob, so even a 1 GiB blob is never
        // held in memory.
        res.set_content_provider(size, "application/octet-stream", writeDemoBlob);
    });
    // The address the request came from, as a site that shows visitors their address does:
    // through a node it is the node's.
    on("GET", "/demo/ip", [](const auto& req, auto& res) {
        res.set_content(req.remote_addr + "\n", "text/plain; charset=utf-8");
    });
}

void DevService::installDevHooks() {
    // Lists the codes the store recorded for one address, with send times in ISO form; there is no
    // listing for every recipient.
    on("GET", "/dev/outbox", [this](const auto& req, auto& res) {
        const std::string to = queryParam(req, "to");
        if (to.empty()) {
            throw badRequest("The query parameter \"to\" is missing.");
        }
        Json messages = Json::array();
        for (const SentCode& sent : _store.outbox(to)) {
            messages.push_back({{"to", sent.to},
                                {"purpose", sent.purpose},
                                {"code", sent.code},
                                {"sentAt", isoTime(sent.sentAt)}});
        }
        sendJson(res, 200, Json{{"messages", messages}});
    });
    // Defaults are an active plan and three devices. The reply reads the invite code back from the
    // store by e-mail, so it also has one when the body gave none.
    on("POST", "/dev/accounts", [this](const auto& req, auto& res) {
        JsonBody body = JsonBody::parse(req.body);
        NewAccount account;
        account.email = body.text("email");
        account.password = body.text("password");
        account.nickname = body.optionalText("nickname").value_or("");
        account.plan = planStateField(body, "plan", PlanState::active);
        account.deviceLimit = static_cast<int>(body.optionalInteger("deviceLimit").value_or(3));
        account.inviteCode = body.optionalText("inviteCode").value_or("");
        const std::string id = _store.createAccount(account);
        sendJson(res, 201, Json{{"id", id}, {"inviteCode", _store.inviteCodeOf(account.email)}});
    });
    on("POST", "/dev/plan", [this](const auto& req, auto& res) {
        JsonBody body = JsonBody::parse(req.body);
        const std::string email = body.text("email");
        // Here "state" is required even though planStateField has a fallback. The whole body goes
        // on to setPlan along with the parsed state.
        if (!body.has("state")) {
            throw badRequest("\"state\" is missing.");
        }
        _store.setPlan(email, planStateField(body, "state", PlanState::none), body);
        sendJson(res, 200, Json{{"ok", true}});
    });
    on("POST", "/dev/revoke-device", [this](const auto& req, auto& res) {
        JsonBody body = JsonBody::parse(req.body);
        const std::string email = body.text("email");
        _store.revokeDevice(email, body.text("deviceId"));
        sendJson(res, 200, Json{{"ok", true}});
    });
    on("POST", "/dev/expire-tokens", [this](const auto& req, auto& res) {
        _store.expireAccessTokens(JsonBody::parse(req.body).text("email"));
        sendJson(res, 200, Json{{"ok", true}});
    });
    on("POST", "/dev/expire-codes", [this](const auto& req, auto& res) {
        _store.expireCodes(JsonBody::parse(req.body).text("email"));
        sendJson(res, 200, Json{{"ok", true}});
    });
    on("POST", "/dev/faults", [this](const auto& req, auto& res) {
        JsonBody body = JsonBody::parse(req.body);
        Fault fault;
        fault.path = body.text("path");
        fault.method = body.optionalText("method").value_or("");
        // Uppercasing lets "get" match GET requests; an empty method stays empty.
        for (char& c : fault.method) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // A missing count means the fault fires once.
        fault.remaining = static_cast<int>(body.optionalInteger("count").value_or(1));
        if (auto status = body.optionalInteger("status")) {
            if (*status < 100 || *status > 599) {
                throw badRequest("\"status\" must be an HTTP status from 100 to 599.");
            }
            fault.status = static_cast<int>(*status);
        }
        if (body.has("body")) {
            const Json& value = body.json()["body"];
            // A non-string value is stored as its serialized JSON; for example, {"a":1} becomes
            // the text {"a":1}.
            fault.body = value.is_string() ? value.get<std::string>() : value.dump();
        }
        // A missing contentType keeps the default that Fault itself holds.
        fault.contentType = body.optionalText("contentType").value_or(fault.contentType);
        fault.delayMs = static_cast<int>(body.optionalInteger("delayMs").value_or(0));
        fault.drop = body.flag("drop", false);
        if (fault.remaining < 1 || fault.delayMs < 0) {
            throw badRequest("\"count\" must be at least 1 and \"delayMs\" not negative.");
        }
        // A fault must do something, so one with neither a status, a delay nor a drop is refused.
        if (!fault.status && fault.delayMs == 0 && !fault.drop) {
            throw badRequest("A fault needs \"status\", \"delayMs\" or \"drop\".");
        }
        _faults.add(std::move(fault));
        sendJson(res, 200, Json{{"ok", true}});
    });
    on("DELETE", "/dev/faults", [this](const auto&, auto& res) {
        _faults.clear();
        res.status = 204;
    });
    on("GET", "/dev/requests", [this](const auto& req, auto& res) {
        const std::string path = queryParam(req, "path");
        if (path.empty()) {
            throw badRequest("The query parameter \"path\" is missing.");
        }
        // Counts are looked up by exact path, as recorded by the fault registry.
        sendJson(res, 200, Json{{"count", _faults.requestCount(path)}});
    });
    on("DELETE", "/dev/requests", [this](const auto&, auto& res) {
        _faults.resetCounts();
        res.status = 204;
    });
    on("POST", "/dev/releases", [this](const auto& req, auto& res) {
        sendJson(res, 201, _bulletin.addRelease(JsonBody::parse(req.body)));
    });
    on("POST", "/dev/messages", [this](const auto& req, auto& res) {
        JsonBody body = JsonBody::parse(req.body);
        const std::string email = body.text("email");
        const std::string title = body.text("title");
        const std::string text = body.optionalText("body").value_or("");
        const bool read = body.flag("read", false);
        // The message is stamped with the current time, and the store's new id is returned.
        sendJson(res, 201, Json{{"id", _store.addMessage(email, title, text, read, nowMs())}});
    });
    on("POST", "/dev/announcements", [this](const auto& req, auto& res) {
        JsonBody body = JsonBody::parse(req.body);
        Announcement announcement;
        announcement.title = body.text("title");
        announcement.body = body.optionalText("body").value_or("");
        announcement.pinned = body.flag("pinned", false);
        // A missing target gives the announcement to "all".
        announcement.targets = {body.optionalText("target").value_or("all")};
        announcement.publishedAt = nowMs();
        _bulletin.addAnnouncement(announcement);
        sendJson(res, 201, Json{{"ok", true}});
    });
    on("POST", "/dev/usage", [this](const auto& req, auto& res) {
        JsonBody body = JsonBody::parse(req.body);
        const std::string email = body.text("email");
        // Missing totals are set to 0.
        _store.setUsage(email, body.optionalInteger("uploadBytes").value_or(0),
                        body.optionalInteger("downloadBytes").value_or(0));
        sendJson(res, 200, Json{{"ok", true}});
    });
    on("POST", "/dev/options", [this](const auto& req, auto& res) {
        JsonBody body = JsonBody::parse(req.body);
        // A missing flag switches unified login on.
        _store.setUnifiedLogin(body.flag("unifiedLogin", true));
        sendJson(res, 200, Json{{"ok", true}});
    });
}

// Seeds the demo account, then three announcements back-dated by 5, 48 and 30 hours, then three
// releases. The announcements and releases are added again on every call.
void DevService::seedDemo() {
    seedDemoAccount();
    const int64_t now = nowMs();
    _bulletin.addAnnouncement({"",
                               "Scheduled maintenance on Sunday",
                               "Some nodes restart between 02:00 and 03:00 (UTC+8).",
                               true,
                               now - 5 * kHourMs,
                               {"all"}});
    _bulletin.addAnnouncement({"",
                               "Kenvor for Windows 1.0",
                               "The new desktop client is here: one window, a tray icon, and "
                               "three languages.",
                               false,
                               now - 48 * kHourMs,
                               {"windows"}});
    _bulletin.addAnnouncement({"",
                               "Kenvor for macOS beta",
                               "Try the macOS beta from the web site.",
                               false,
                               now - 30 * kHourMs,
                               {"macos"}});
    // Releases go through the same JsonBody path as /dev/releases, so they are checked the same
    // way.
    for (auto [platform, version, notes] :
         {std::tuple{"windows", "0.9.0", "First public preview."},
          std::tuple{"windows", "1.0.0", "The first stable release."},
          std::tuple{"macos", "1.1.0", "Menu-bar mode and faster node tests."}}) {
        Json fields{{"platform", platform}, {"version", version}, {"notes", notes}};
        _bulletin.addRelease(JsonBody::parse(fields.dump()));
    }
}

void DevService::seedDemoAccount() {
    const std::string email = "demo@kenvor.dev";
    if (_store.hasAccount(email)) {
        // A kept data file: the password given now is the one that works.
        _store.setPassword(email, _options.demoPassword);
        return;
    }
    // A new demo account gets an active plan, three devices, fixed usage totals and three
    // back-dated messages, the oldest already marked read.
    NewAccount demo;
    demo.email = email;
    demo.password = _options.demoPassword;
    demo.nickname = "Demo";
    demo.plan = PlanState::active;
    demo.deviceLimit = 3;
    demo.inviteCode = "KENVOR-DEMO";
    _store.createAccount(demo);
    _store.setUsage(email, 1288490189, 19971597926);
    const int64_t now = nowMs();
    _store.addMessage(email, "Welcome to Kenvor",
                      "Your account is ready. Pick a node and the apps to accelerate, then press "
                      "connect.",
                      true, now - 72 * kHourMs);
    _store.addMessage(email, "New nodes in Tokyo and Singapore",
                      "Two new nodes are online for faster access from Asia.", false,
                      now - 20 * kHourMs);
    _store.addMessage(email, "Your plan renews in 30 days",
                      "Your Pro plan renews automatically. Nothing to do.", false,
                      now - 2 * kHourMs);
}

}  // namespace kenvor::devservice
