#pragma once

// Peers for the proxy core's tests: an HTTP origin on loopback, curl, and a
// client of the control API.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/loopback.h"

namespace kenvor::test {

// `size` bytes of a fixed pattern, so that a transfer can be compared.
std::string payload(std::size_t size);

// The SOCKS5 greeting with no authentication and its answer.
bool socks5Greet(const Socket& socket);
// A SOCKS5 CONNECT to 127.0.0.1:port; true when the proxy answers success.
bool socks5Connect(const Socket& socket, std::uint16_t port);

// A name server's answer to the query `datagram`: "svc.test" is 127.0.0.1,
// every other name does not exist.
std::string answerDns(const std::string& datagram);

// An HTTP/1.1 origin on 127.0.0.1: GET /bytes/N answers N pattern bytes;
// GET /hold answers its head and then waits until release() before the body;
// any other path answers a file set with serve() or 404. Every request's Host
// header is recorded.
class Origin {
public:
    Origin();
    ~Origin();

    std::uint16_t port() const { return _port; }
    void serve(const std::string& path, const std::string& body);
    void release();
    // The next /hold requests wait again, counted from zero.
    void holdAgain();
    std::vector<std::string> hosts() const;
    // Waits until `count` /hold requests are waiting.
    bool waitForHolds(int count);

private:
    void acceptLoop();
    void handle(Socket client);

    Socket _listener;
    std::uint16_t _port = 0;
    std::thread _thread;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::map<std::string, std::string> _files;
    std::vector<std::string> _hosts;
    std::vector<std::thread> _workers;
    int _holding = 0;
    bool _released = false;
    std::atomic<bool> _stopping{false};
};

// An HTTPS origin on 127.0.0.1 whose certificate names only "localhost",
// issued by a certificate authority of its own (ca.pem in its directory).
// Every request is answered 200 "ok".
class TlsOrigin {
public:
    TlsOrigin();
    ~TlsOrigin();
    std::uint16_t port() const { return _port; }
    std::string caFile() const { return (_dir.path() / "ca.pem").string(); }

private:
    void serve();

    TempDir _dir;
    void* _context = nullptr;  // SSL_CTX
    Socket _listener;
    std::uint16_t _port = 0;
    std::thread _thread;
};

struct CurlResult {
    int exitCode = -1;
    std::string body;
};

// Runs curl with `args` plus the URL; the body is what it wrote.
CurlResult curl(const std::vector<std::string>& args, const std::string& url);

struct ApiReply {
    int status = 0;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// One request to the control API on 127.0.0.1:port; with a secret it sends
// "Authorization: Bearer <secret>".
ApiReply apiRequest(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& secret = "", const std::string& body = "");

// The kenvor-proxy program of this build.
std::string proxyProgram();

// `kenvor-proxy ARGS...` as a child whose output goes to `logPath`.
Process runProxy(const std::vector<std::string>& args, const std::filesystem::path& logPath);

}  // namespace kenvor::test
