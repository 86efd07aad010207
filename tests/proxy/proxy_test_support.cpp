/*
 * Shared helpers for the proxy tests: raw SOCKS5 handshakes, a deterministic payload, a canned DNS
 * answer, in-process plain HTTP and TLS origin servers, and wrappers that run curl, the proxy
 * program and HTTP API requests. Origin accepts on a kernel-chosen loopback port in a background
 * thread and serves each connection on its own worker thread. Its mutex guards the file table, the
 * recorded Host headers, and the hold state that release, holdAgain and waitForHolds share with
 * those workers. TlsOrigin creates its certificates with the openssl command before listening and
 * answers one connection at a time. Both servers stop when their listener is shut down, which ends
 * the accept loop.
 */
#include "tests/proxy/proxy_test_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "proxy/dns/message.h"

namespace kenvor::test {

namespace http = boost::beast::http;

// Offers SOCKS5 with a single method, no authentication, and succeeds only if the server picks
// that method by replying 05 00.
bool socks5Greet(const Socket& socket) {
    return sendAll(socket, std::string("\x05\x01\x00", 3)) &&
           receiveExactly(socket, 2) == std::string("\x05\x00", 2);
}

bool socks5Connect(const Socket& socket, std::uint16_t port) {
    // A CONNECT request to the IPv4 address 127.0.0.1. The port follows in network byte order, so
    // 8080 is sent as 0x1F 0x90.
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request.push_back(static_cast<char>(port >> 8));
    request.push_back(static_cast<char>(port & 0xFF));
    if (!socks5Greet(socket) || !sendAll(socket, request)) {
        return false;
    }
    // A reply with an IPv4 bound address is 10 bytes long; byte 1 is the reply code, and 0 means
    // the connection was made.
    std::string reply = receiveExactly(socket, 10);
    return reply.size() == 10 && reply[1] == 0;
}

std::string payload(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The byte at i is (31*i + i/251) mod 256. For example, i=1 gives 31, and i=251 gives
        // (7781+1) mod 256 = 102. The i/251 term keeps the pattern from repeating every 256 bytes.
        out[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
    }
    return out;
}

std::string answerDns(const std::string& datagram) {
    std::vector<std::uint8_t> query(datagram.begin(), datagram.end());
    auto parsed = proxy::dns::parseQuery(query);
    bool known = parsed && parsed->second.name == "svc.test";
    std::vector<boost::asio::ip::address> addresses;
    if (known) {
        addresses.push_back(boost::asio::ip::make_address("127.0.0.1"));
    }
    auto reply = proxy::dns::buildResponse(
        query, known ? proxy::dns::kRcodeNoError : proxy::dns::kRcodeNameError, addresses, 60);
    return std::string(reply.begin(), reply.end());
}

Origin::Origin() : _listener(listenOn(0)), _port(portOf(_listener)) {
    _thread = std::thread([this] { acceptLoop(); });
}

Origin::~Origin() {
    // _stopping is set first so the accept loop does not carry on once accept fails. release frees
    // any worker parked on /hold, so every worker can be joined.
    _stopping = true;
    release();
    ::shutdown(_listener.fd(), SHUT_RDWR);
    _thread.join();
    for (auto& worker : _workers) {
        worker.join();
    }
}

void Origin::serve(const std::string& path, const std::string& body) {
    std::lock_guard lock(_mutex);
    _files[path] = body;
}

void Origin::release() {
    std::lock_guard lock(_mutex);
    _released = true;
    _changed.notify_all();
}

void Origin::holdAgain() {
    std::lock_guard lock(_mutex);
    _released = false;
    // The hold count is cleared as well, so waitForHolds counts only holds made after this call.
    _holding = 0;
}

std::vector<std::string> Origin::hosts() const {
    std::lock_guard lock(_mutex);
    return _hosts;
}

bool Origin::waitForHolds(int count) {
    std::unique_lock lock(_mutex);
    // Returns false if fewer than count /hold requests have sent their heads within 20 seconds.
    return _changed.wait_for(lock, std::chrono::seconds(20), [&] { return _holding >= count; });
}

void Origin::acceptLoop() {
    while (!_stopping) {
        int fd = ::accept(_listener.fd(), nullptr, nullptr);
        if (fd < 0) {
            // accept fails once the destructor shuts the listener down, and that ends the loop.
            return;
        }
        // _workers is locked because the destructor walks it to join; each worker owns its client
        // socket.
        std::lock_guard lock(_mutex);
        _workers.emplace_back([this, fd] { handle(Socket(fd)); });
    }
}

void Origin::handle(Socket client) {
    // A 20-second receive timeout keeps a silent client from blocking its worker, and with it the
    // destructor's join, forever.
    timeval timeout{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string head;
    char c;
    // Bytes are read one at a time so that nothing past the blank line ending the head is
    // consumed.
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client.fd(), &c, 1, 0) == 1) {
        head.push_back(c);
    }
    std::istringstream lines(head);
    std::string method, path, line, host;
    lines >> method >> path;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        if (line.rfind("Host: ", 0) == 0) {
            // getline leaves the trailing \r, which is dropped along with the "Host: " prefix. For
            // example, "Host: a:1\r" has size 10 and yields substr(6, 3), which is "a:1".
            host = line.substr(6, line.size() - 7);
        }
    }
    std::string body;
    int status = 200;
    bool hold = path == "/hold";
    {
        std::lock_guard lock(_mutex);
        _hosts.push_back(host);
        if (path.rfind("/bytes/", 0) == 0) {
            // A path of /bytes/N is answered with payload(N), where N is parsed from the text
            // after the prefix.
            body = payload(std::stoul(path.substr(7)));
        } else if (hold) {
            body = "released";
        } else if (auto it = _files.find(path); it != _files.end()) {
            body = it->second;
        } else {
            status = 404;
        }
    }
    // Content-Length is known up front, so the head can be sent before a hold ends.
    std::string response =
        "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    sendAll(client, response);
    // A /hold request sends its head, counts itself, wakes waitForHolds, and then waits for
    // release before sending its body.
    if (hold) {
        std::unique_lock lock(_mutex);
        ++_holding;
        _changed.notify_all();
        _changed.wait(lock, [&] { return _released; });
    }
    sendAll(client, body);
    ::shutdown(client.fd(), SHUT_WR);
    while (::recv(client.fd(), &c, 1, 0) > 0) {
    }
}

TlsOrigin::TlsOrigin() {
    std::string dir = _dir.path().string();
    // The leaf certificate names localhost, so clients must reach this origin by that name for it
    // to verify against ca.pem.
    _dir.write("san.cnf", "subjectAltName=DNS:localhost\n");
    std::string script =
        "cd " + dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kenvor Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout server.key -out server.csr -subj /CN=localhost"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile san.cnf";
    Process openssl({"sh", "-c", script}, _dir.path() / "openssl.log");
    // A non-zero result from wait throws, carrying the openssl log.
    if (openssl.wait(std::chrono::seconds(60)) != 0) {
        throw std::runtime_error("cannot make test certificates: " + openssl.log());
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context, (_dir.path() / "server.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context, (_dir.path() / "server.key").c_str(), SSL_FILETYPE_PEM);
    _context = context;
    _listener = listenOn(0);
    _port = portOf(_listener);
    _thread = std::thread([this] { serve(); });
}

TlsOrigin::~TlsOrigin() {
    ::shutdown(_listener.fd(), SHUT_RDWR);
    _thread.join();
    SSL_CTX_free(static_cast<SSL_CTX*>(_context));
}

void TlsOrigin::serve() {
    while (true) {
        Socket client(::accept(_listener.fd(), nullptr, nullptr));
        if (!client.valid()) {
            return;
        }
        timeval timeout{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(_context));
        SSL_set_fd(ssl, client.fd());
        // After its request head, each client gets the same fixed 2-byte "ok" reply whatever it
        // asked for; a failed handshake just frees the session.
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) {
                head.push_back(c);
            }
            const std::string response =
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            SSL_write(ssl, response.data(), static_cast<int>(response.size()));
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
}

CurlResult curl(const std::vector<std::string>& args, const std::string& url) {
    TempDir dir;
    std::string output = (dir.path() / "body").string();
    // -s suppresses progress output, and --max-time 20 ends the transfer before the 30-second wait
    // below runs out. The body goes to a file so binary data arrives unchanged.
    std::vector<std::string> command = {"curl", "-s", "--max-time", "20", "-o", output};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(url);
    Process process(command, dir.path() / "log");
    CurlResult result;
    result.exitCode = process.wait(std::chrono::seconds(30));
    // If curl wrote no file, the body is left empty.
    std::ifstream in(output, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    result.body = body.str();
    return result;
}

ApiReply apiRequest(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& secret, const std::string& body) {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    // A single 20-second deadline covers the connect, the write and the read.
    stream.expires_after(std::chrono::seconds(20));
    stream.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // 11 means HTTP/1.1. Authorization and Content-Type are added only when secret or body is
    // non-empty, and prepare_payload then sets Content-Length.
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!secret.empty()) {
        request.set(http::field::authorization, "Bearer " + secret);
    }
    if (!body.empty()) {
        request.set(http::field::content_type, "application/json");
        request.body() = body;
    }
    request.prepare_payload();
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return {static_cast<int>(response.result_int()), response.body()};
}

std::string proxyProgram() {
    const char* dir = std::getenv("KENVOR_BIN_DIR");
    // Without KENVOR_BIN_DIR the program is looked up under bin, relative to the working
    // directory.
    return std::string(dir != nullptr ? dir : "bin") + "/kenvor-proxy";
}

Process runProxy(const std::vector<std::string>& args, const std::filesystem::path& logPath) {
    std::vector<std::string> all = {proxyProgram()};
    all.insert(all.end(), args.begin(), args.end());
    return Process(all, logPath);
}

}  // namespace kenvor::test
