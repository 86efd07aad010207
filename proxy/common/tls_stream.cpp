/*
 * A TLS client layered over another Stream through an OpenSSL BIO pair: OpenSSL reads and writes
 * the internal end, while pump moves ciphertext between the other end and the inner stream.
 * handshake, readSome and write each call the matching SSL function and, on WANT_READ or
 * WANT_WRITE, pump and retry. handshake is meant to complete before data is exchanged. All
 * instances share one SSL_CTX, which sets TLS 1.2 as the minimum and requires peer verification.
 */
#include "proxy/common/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "proxy/common/errors.h"

namespace kenvor::proxy {

namespace {

// Size of the buffer every pump transfer passes through.
constexpr std::size_t kChunk = 16 * 1024;

// One client context per process: trusted roots are loaded once.
SSL_CTX* clientContext() {
    // Built on first use and never freed; every TlsStream shares it.
    static SSL_CTX* context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
        SSL_CTX_set_default_verify_paths(made);
        SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
        return made;
    }();
    return context;
}

std::string lastError() {
    unsigned long code = ERR_get_error();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    // An empty error queue yields code 0, which gets a fixed message instead of OpenSSL's text.
    return code == 0 ? "unexpected failure" : text;
}

}  // namespace

TlsStream::TlsStream(std::unique_ptr<Stream> inner, const std::string& serverName)
    : _inner(std::move(inner)), _serverName(serverName), _buffer(kChunk) {
    _ssl = SSL_new(clientContext());
    BIO* network = nullptr;
    BIO* internal = nullptr;
    // Zero sizes give both ends of the pair the default buffer size.
    BIO_new_bio_pair(&internal, 0, &network, 0);
    // The SSL takes ownership of the internal end, which is why the destructor frees only _network
    // separately.
    SSL_set_bio(_ssl, internal, internal);
    _network = network;
    boost::system::error_code notAnAddress;
    asio::ip::make_address(serverName, notAnAddress);
    // A name that is not an IP literal is sent as SNI and matched against the certificate's names;
    // an IP literal is matched against its addresses and sends no SNI.
    if (notAnAddress) {
        SSL_set_tlsext_host_name(_ssl, serverName.c_str());
        SSL_set1_host(_ssl, serverName.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(_ssl), serverName.c_str());
    }
    SSL_set_connect_state(_ssl);
}

TlsStream::~TlsStream() {
    SSL_free(_ssl);
    BIO_free(_network);
}

void TlsStream::fail(const std::string& step) const {
    std::string detail = lastError();
    long verify = SSL_get_verify_result(_ssl);
    // A failed certificate check reports the verification reason rather than the error queue's
    // entry.
    if (verify != X509_V_OK) {
        detail = X509_verify_cert_error_string(verify);
    }
    throw NetError(step + ": " + detail, make_error_code(errc::protocol_error));
}

awaitable<bool> TlsStream::pump(bool wantRead) {
    // Pending ciphertext is flushed before reading, so a message OpenSSL produced reaches the peer
    // before waiting for its answer.
    while (BIO_ctrl_pending(_network) > 0) {
        int n = BIO_read(_network, _buffer.data(), static_cast<int>(_buffer.size()));
        if (n <= 0) {
            break;
        }
        co_await _inner->write(std::span(_buffer.data(), static_cast<std::size_t>(n)));
    }
    if (!wantRead) {
        co_return true;
    }
    // Reading no more than the BIO can accept lets the BIO_write below store all n bytes.
    std::size_t room = std::min(_buffer.size(), BIO_ctrl_get_write_guarantee(_network));
    std::size_t n = co_await _inner->readSome(std::span(_buffer.data(), room));
    if (n == 0) {
        co_return false;
    }
    BIO_write(_network, _buffer.data(), static_cast<int>(n));
    co_return true;
}

awaitable<void> TlsStream::handshake() {
    while (true) {
        int result = SSL_do_handshake(_ssl);
        if (result == 1) {
            // The last handshake flight may still sit in the BIO when SSL_do_handshake succeeds,
            // so it is sent before returning.
            co_await pump(false);
            co_return;
        }
        int error = SSL_get_error(_ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            fail("tls handshake");
        }
        if (!co_await pump(error == SSL_ERROR_WANT_READ)) {
            throw NetError("tls handshake: EOF", asio::error::eof);
        }
    }
}

awaitable<std::size_t> TlsStream::readSome(std::span<std::uint8_t> buffer) {
    while (true) {
        std::size_t n = 0;
        int result = SSL_read_ex(_ssl, buffer.data(), buffer.size(), &n);
        if (result == 1) {
            co_return n;
        }
        int error = SSL_get_error(_ssl, result);
        // A close_notify from the peer and an EOF from the inner stream both read as 0, end of
        // stream.
        if (error == SSL_ERROR_ZERO_RETURN) {
            co_return 0;
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            fail("tls read");
        }
        if (!co_await pump(error == SSL_ERROR_WANT_READ)) {
            co_return 0;
        }
    }
}

awaitable<void> TlsStream::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        std::size_t n = 0;
        int result = SSL_write_ex(_ssl, data.data(), data.size(), &n);
        if (result == 1) {
            data = data.subspan(n);
            // Records produced by SSL_write_ex stay in the BIO until pumped out to the inner
            // stream.
            co_await pump(false);
            continue;
        }
        int error = SSL_get_error(_ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            fail("tls write");
        }
        if (!co_await pump(error == SSL_ERROR_WANT_READ)) {
            throw NetError("tls write: EOF", asio::error::eof);
        }
    }
}

}  // namespace kenvor::proxy
