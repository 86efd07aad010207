#pragma once

#include <memory>
#include <string>

#include "proxy/common/stream.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace kenvor::proxy {

// A TLS client over any Stream (a direct socket or a proxied one), with the
// server's certificate checked against the system's trusted authorities
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and the host name.
class TlsStream : public Stream {
public:
    TlsStream(std::unique_ptr<Stream> inner, const std::string& serverName);
    ~TlsStream() override;

    // Completes the handshake; throws NetError("tls handshake: ...").
    awaitable<void> handshake();

    awaitable<std::size_t> readSome(std::span<std::uint8_t> buffer) override;
    awaitable<void> write(std::span<const std::uint8_t> data) override;
    awaitable<void> shutdownWrite() override { return _inner->shutdownWrite(); }
    void close() override { _inner->close(); }

private:
    // Sends what TLS wants sent; then, when `wantRead`, feeds it what arrived.
    // Returns false when the peer closed.
    awaitable<bool> pump(bool wantRead);
    [[noreturn]] void fail(const std::string& step) const;

    std::unique_ptr<Stream> _inner;
    std::string _serverName;
    SSL* _ssl = nullptr;
    BIO* _network = nullptr;  // our end of the BIO pair whose other end TLS uses
    std::vector<std::uint8_t> _buffer;
};

}  // namespace kenvor::proxy
