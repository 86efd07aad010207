#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxy/common/stream.h"

namespace kenvor::proxy::shadowsocks {

// One AEAD method of the shadowsocks protocol.
struct Method {
    std::string name;
    const char* cipherName;  // OpenSSL's name of the cipher
    std::size_t keySize;
    std::size_t saltSize;
};

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kMaxPayload = 0x3FFF;

// The method named `name`; throws std::runtime_error naming an unsupported one.
const Method& findMethod(const std::string& name);

// The master key: EVP_BytesToKey with MD5 over the password.
std::vector<std::uint8_t> passwordKey(const std::string& password, std::size_t keySize);

// HKDF (RFC 5869) with SHA-1: `output.size()` bytes (at most 5100) from
// `key`, `salt` and `info`.
void hkdfSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> output);

// Fills `salt` with bytes from OpenSSL's generator that no other salt of
// this process, or of a process forked from it, gets.
void randomSalt(std::span<std::uint8_t> salt);

// One direction of a session: the subkey HKDF-SHA1(key, salt, "ss-subkey")
// and a little-endian nonce counter that every seal or open advances.
class AeadCipher {
public:
    AeadCipher(const Method& method, std::span<const std::uint8_t> key,
               std::span<const std::uint8_t> salt, bool encrypt);
    ~AeadCipher();
    AeadCipher(const AeadCipher&) = delete;
    AeadCipher& operator=(const AeadCipher&) = delete;

    // Writes plaintext.size() + kTagSize bytes to `out` (may equal the input).
    void seal(std::span<const std::uint8_t> plaintext, std::uint8_t* out);
    // Reads ciphertext with its tag; writes size - kTagSize bytes to `out`.
    // Returns false when authentication fails.
    bool open(std::span<const std::uint8_t> sealed, std::uint8_t* out);

private:
    void advance();

    EVP_CIPHER_CTX* _context;
    std::uint8_t _nonce[kNonceSize] = {};
};

// One UDP datagram of the AEAD methods: a fresh salt, then `payload` (the
// target address and the data) sealed under the salt's subkey with a zero
// nonce, then the tag.
std::vector<std::uint8_t> sealPacket(const Method& method, std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> payload);

// The payload of such a datagram; nullopt when it is too short or fails
// authentication (a wrong key, a forged or damaged datagram).
std::optional<std::vector<std::uint8_t>> openPacket(const Method& method,
                                                    std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> datagram);

// How long a server keeps reading from a peer that failed authentication:
// as long as a client has to finish its request.
inline constexpr std::chrono::milliseconds kProbeTimeout{60'000};

// A shadowsocks AEAD stream over `inner`: writes start with a fresh salt and
// are cut into sealed chunks of at most 0x3FFF bytes; reads open the peer's,
// and a length with any of the reserved bits above 0x3FFF fails the read.
// A client stream sends `header` (the target address) with its first write.
// A stream made without a header is a server's: it refuses a salt that
// acceptedSalts() has seen (a replayed session), and when the peer fails
// authentication it reads and discards until the peer closes or
// `probeTimeout` passes before the read fails, so that a probe cannot tell
// from the moment the connection ends what the server made of its bytes.
class AeadStream : public Stream {
public:
    AeadStream(std::unique_ptr<Stream> inner, const Method& method, std::vector<std::uint8_t> key,
               std::vector<std::uint8_t> header = {},
               std::chrono::milliseconds probeTimeout = kProbeTimeout);
    ~AeadStream() override;

    awaitable<std::size_t> readSome(std::span<std::uint8_t> buffer) override;
    awaitable<void> write(std::span<const std::uint8_t> data) override;
    // A client that ends before it wrote anything still sends its header.
    awaitable<void> shutdownWrite() override;
    void close() override { _inner->close(); }
    void reset() override { _inner->reset(); }

private:
    // Makes at least `count` unread bytes available in the receive buffer;
    // false when the peer finished exactly at a chunk boundary.
    awaitable<bool> fill(std::size_t count);
    void appendSealed(std::span<const std::uint8_t> plaintext);
    // Opens the chunk of `size` bytes and its tag at the read position into
    // `out` and moves past it; false when authentication fails.
    bool openChunk(std::size_t size, std::uint8_t* out);
    // Fails the read with `why`; a server first waits out the peer (see the
    // class comment), a client fails at once.
    awaitable<void> failAuthentication(const char* why);

    const bool _server;
    const std::chrono::milliseconds _probeTimeout;

    std::unique_ptr<Stream> _inner;
    const Method& _method;
    std::vector<std::uint8_t> _key;
    std::vector<std::uint8_t> _header;
    std::unique_ptr<AeadCipher> _encrypt;
    std::unique_ptr<AeadCipher> _decrypt;
    // The peer's salt, until its first chunk proves it is no replay.
    std::vector<std::uint8_t> _peerSalt;
    std::vector<std::uint8_t> _out;
    // Received bytes not yet opened. Not zero-filled: an idle connection
    // holds only the pages its reads touched.
    std::unique_ptr<std::uint8_t[]> _inStorage;
    std::span<std::uint8_t> _in;
    std::size_t _inStart = 0;
    std::size_t _inEnd = 0;
    // An opened chunk that did not fit the caller's buffer.
    std::vector<std::uint8_t> _plain;
    std::size_t _plainStart = 0;
};

}  // namespace kenvor::proxy::shadowsocks
