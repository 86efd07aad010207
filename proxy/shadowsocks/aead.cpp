/*
 * Implements the Shadowsocks AEAD ciphers: a password key built by chained MD5, a per-salt subkey
 * by HKDF-SHA1, one-shot sealing and opening of datagrams, and a Stream wrapper that frames data
 * as length-prefixed sealed chunks. Each AeadCipher keys an OpenSSL context once and advances its
 * nonce after every seal or open, so calls on one cipher must follow the peer's order. AeadStream
 * creates its encrypting cipher on the first write, which sends a fresh salt first. It creates its
 * decrypting cipher on the first read, from the peer's salt; a server adds that salt to the shared
 * replay filter once a chunk authenticates.
 */
#include "proxy/shadowsocks/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "proxy/common/errors.h"
#include "proxy/common/timeout.h"
#include "proxy/shadowsocks/salt_filter.h"

namespace kenvor::proxy::shadowsocks {

namespace {

// Each entry holds the configured name, the OpenSSL cipher name, and the key and salt sizes in
// bytes, which are equal in every entry. findMethod and fetchedCipher search this table.
const std::array<Method, 4> kMethods = {{
    {"aes-128-gcm", "AES-128-GCM", 16, 16},
    {"aes-192-gcm", "AES-192-GCM", 24, 24},
    {"aes-256-gcm", "AES-256-GCM", 32, 32},
    {"chacha20-ietf-poly1305", "ChaCha20-Poly1305", 32, 32},
}};

// OpenSSL 3 looks an algorithm up in its provider tables whenever it is named
// by a built-in handle; fetching each once keeps that off every connection.
const EVP_CIPHER* fetchedCipher(const Method& method) {
    // Fetched once on the first call; function-local static initialization is thread-safe. A
    // failed fetch stays null for the life of the process.
    static const auto ciphers = [] {
        std::array<EVP_CIPHER*, kMethods.size()> fetched{};
        for (std::size_t i = 0; i < kMethods.size(); ++i) {
            fetched[i] = EVP_CIPHER_fetch(nullptr, kMethods[i].cipherName, nullptr);
        }
        return fetched;
    }();
    // Matched by cipher name rather than by address, so a copied Method still finds its cipher. A
    // name that is not in the table yields null.
    for (std::size_t i = 0; i < kMethods.size(); ++i) {
        if (std::strcmp(kMethods[i].cipherName, method.cipherName) == 0) {
            return ciphers[i];
        }
    }
    return nullptr;
}

[[noreturn]] void fatalCrypto(const char* what) {
    throw std::runtime_error(std::string("shadowsocks: ") + what + " failed");
}

const EVP_MD* fetchedSha1() {
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return sha1;
}

constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kSha1BlockSize = 64;
using Sha1Digest = std::array<std::uint8_t, kSha1Size>;

// One digest context per thread, initialized again for every digest: making
// and freeing one each time cost a connection more than the hashing did.
EVP_MD_CTX* sha1Context() {
    // Each thread frees its own context when it exits. If EVP_MD_CTX_new returned null, every
    // digest on that thread fails in sha1Of.
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
        EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return context.get();
}

// SHA-1 of `first` followed by `rest`.
Sha1Digest sha1Of(std::span<const std::uint8_t> first,
                  std::initializer_list<std::span<const std::uint8_t>> rest = {}) {
    EVP_MD_CTX* context = sha1Context();
    Sha1Digest digest;
    // Each step runs only if the one before succeeded. Any failure, including a missing context,
    // throws through fatalCrypto.
    bool ok = context != nullptr && EVP_DigestInit_ex2(context, fetchedSha1(), nullptr) > 0 &&
              EVP_DigestUpdate(context, first.data(), first.size()) > 0;
    for (auto part : rest) {
        ok = ok && EVP_DigestUpdate(context, part.data(), part.size()) > 0;
    }
    ok = ok && EVP_DigestFinal_ex(context, digest.data(), nullptr) > 0;
    if (!ok) {
        fatalCrypto("key derivation");
    }
    return digest;
}

// HMAC-SHA1 (RFC 2104) of the concatenated `message` parts.
Sha1Digest hmacSha1(std::span<const std::uint8_t> key,
                    std::initializer_list<std::span<const std::uint8_t>> message) {
    std::array<std::uint8_t, kSha1BlockSize> padded{};
    // A key longer than one SHA-1 block is first hashed down to 20 bytes. A shorter key is
    // zero-padded to 64 bytes, because padded starts zeroed.
    if (key.size() > kSha1BlockSize) {
        const Sha1Digest hashed = sha1Of(key);
        std::copy(hashed.begin(), hashed.end(), padded.begin());
    } else {
        std::copy(key.begin(), key.end(), padded.begin());
    }
    std::array<std::uint8_t, kSha1BlockSize> innerPad;
    std::array<std::uint8_t, kSha1BlockSize> outerPad;
    // 0x36 and 0x5C are HMAC's inner and outer pad bytes.
    for (std::size_t i = 0; i < kSha1BlockSize; ++i) {
        innerPad[i] = padded[i] ^ 0x36;
        outerPad[i] = padded[i] ^ 0x5C;
    }
    // SHA1(K^opad | SHA1(K^ipad | message)). The message parts are hashed in order and never
    // joined in memory.
    const Sha1Digest inner = sha1Of(innerPad, message);
    const Sha1Digest result = sha1Of(outerPad, {inner});
    // The key-derived pads are wiped before returning.
    OPENSSL_cleanse(padded.data(), padded.size());
    OPENSSL_cleanse(innerPad.data(), innerPad.size());
    OPENSSL_cleanse(outerPad.data(), outerPad.size());
    return result;
}

constexpr std::size_t kReadChunk = 64 * 1024;
// A read's worth beyond the largest chunk, so that one always fits.
constexpr std::size_t kInSize = kReadChunk + kMaxPayload + 64;

constexpr const char* kAuthenticationFailed = "authentication failed (wrong password or method?)";

// Reads into `buffer` until the peer finishes sending. (The read is not in
// the loop's condition: g++ 12 resumes such a co_await twice.)
awaitable<void> discardUntilClosed(Stream& stream, std::span<std::uint8_t> buffer) {
    while (true) {
        std::size_t n = co_await stream.readSome(buffer);
        if (n == 0) {
            co_return;
        }
    }
}

// Bumped in a forked child, whose copy of a thread's reserve of salts the
// parent hands out too.
std::atomic<unsigned> forkGeneration{0};

}  // namespace

// Salts come from a reserve per thread, filled from OpenSSL's generator a few
// KiB at a time: asking it for every salt cost each connection and datagram a
// lock and a fork check (a system call).
void randomSalt(std::span<std::uint8_t> salt) {
    // Registered once per process. The child handler bumps the generation, so the child refills
    // its reserve before handing out its next salt.
    static const bool forkWatched = [] {
        return ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }) == 0;
    }();
    // Without the handler, a reserve cannot be told apart from the parent's, so each salt comes
    // straight from RAND_bytes.
    if (!forkWatched) {
        if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
            fatalCrypto("random salt");
        }
        return;
    }
    constexpr std::size_t kReserveSize = 4096;
    thread_local std::array<std::uint8_t, kReserveSize> reserve;
    // used starts at the end, so the first call on each thread fills the reserve.
    thread_local std::size_t used = kReserveSize;
    thread_local unsigned generation = 0;
    const unsigned current = forkGeneration.load(std::memory_order_relaxed);
    // Refills when the request does not fit in what is left, or after a fork. For example, with
    // 4090 bytes used, a 16-byte salt triggers a refill and the 6 spare bytes are dropped.
    if (used + salt.size() > kReserveSize || generation != current) {
        if (RAND_bytes(reserve.data(), static_cast<int>(kReserveSize)) != 1) {
            fatalCrypto("random salt");
        }
        used = 0;
        generation = current;
    }
    // used only grows until the next refill, so no reserve byte is handed out twice.
    std::copy_n(reserve.begin() + static_cast<std::ptrdiff_t>(used), salt.size(), salt.begin());
    used += salt.size();
}

// Linear search by configured name; an unknown name throws runtime_error.
const Method& findMethod(const std::string& name) {
    for (const auto& method : kMethods) {
        if (method.name == name) {
            return method;
        }
    }
    throw std::runtime_error("shadowsocks: unsupported method: " + name);
}

std::vector<std::uint8_t> passwordKey(const std::string& password, std::size_t keySize) {
    if (password.empty()) {
        // Anyone could derive the key of an empty password.
        throw std::runtime_error("shadowsocks: missing password");
    }
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> previous;
    // D1 = MD5(password), D2 = MD5(D1 | password), and so on, until keySize bytes are collected.
    // For a 24-byte key, two digests give 32 bytes, which are then trimmed to 24.
    while (key.size() < keySize) {
        std::vector<std::uint8_t> input = previous;
        input.insert(input.end(), password.begin(), password.end());
        std::uint8_t digest[16];
        unsigned int length = 0;
        EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr);
        previous.assign(digest, digest + 16);
        key.insert(key.end(), digest, digest + 16);
    }
    key.resize(keySize);
    return key;
}

void hkdfSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> output) {
    // The block counter is one byte, so the output is capped at 255 blocks: 255 * 20 = 5100 bytes.
    if (output.size() > 255 * kSha1Size) {
        throw std::invalid_argument("hkdf: output too long");
    }
    // Extract, then expand: T(i) = HMAC(PRK, T(i-1) | info | i).
    Sha1Digest pseudorandomKey = hmacSha1(salt, {key});
    Sha1Digest block{};
    std::span<const std::uint8_t> previous;
    // previous is empty for T(1). A 32-byte subkey takes two blocks: all 20 bytes of T(1) and the
    // first 12 bytes of T(2).
    for (std::size_t done = 0, counter = 1; done < output.size(); ++counter) {
        const std::uint8_t counterByte = static_cast<std::uint8_t>(counter);
        block = hmacSha1(pseudorandomKey, {previous, info, std::span(&counterByte, 1)});
        const std::size_t take = std::min(block.size(), output.size() - done);
        std::copy_n(block.begin(), take, output.begin() + static_cast<std::ptrdiff_t>(done));
        done += take;
        // previous views block itself; the next hmacSha1 call reads it before its result
        // overwrites block.
        previous = block;
    }
    OPENSSL_cleanse(pseudorandomKey.data(), pseudorandomKey.size());
    OPENSSL_cleanse(block.data(), block.size());
    // The context's state after the last digest is the last block; starting
    // it afresh leaves no key material in it.
    EVP_DigestInit_ex2(sha1Context(), fetchedSha1(), nullptr);
}

AeadCipher::AeadCipher(const Method& method, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> salt, bool encrypt)
    : _context(EVP_CIPHER_CTX_new()) {
    if (_context == nullptr) {
        fatalCrypto("cipher setup");
    }
    // 32 bytes is the largest keySize in kMethods; subkey covers only the method's keySize of it.
    std::array<std::uint8_t, 32> subkeyBytes;
    const std::span<std::uint8_t> subkey(subkeyBytes.data(), method.keySize);
    // sizeof counts the terminating NUL, hence the - 1 below.
    static constexpr char kInfo[] = "ss-subkey";
    hkdfSha1(key, salt, std::span(reinterpret_cast<const std::uint8_t*>(kInfo), sizeof kInfo - 1),
             subkey);
    // The cipher and the key in one step; the nonce, set for every chunk, has
    // the ciphers' usual length, so that it needs setting only if it had not.
    const EVP_CIPHER* cipher = fetchedCipher(method);
    // A null IV here keys the context once. seal and open later pass only the nonce and keep this
    // key.
    int initialized =
        EVP_CipherInit_ex(_context, cipher, nullptr, subkey.data(), nullptr, encrypt ? 1 : 0) > 0 &&
        (EVP_CIPHER_get_iv_length(cipher) == static_cast<int>(kNonceSize) ||
         EVP_CIPHER_CTX_ctrl(_context, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceSize),
                             nullptr) > 0);
    // Wiped whether or not setup succeeded.
    OPENSSL_cleanse(subkeyBytes.data(), subkeyBytes.size());
    if (!initialized) {
        // Freed here because the destructor does not run when a constructor throws.
        EVP_CIPHER_CTX_free(_context);
        fatalCrypto("cipher setup");
    }
}

AeadCipher::~AeadCipher() {
    EVP_CIPHER_CTX_free(_context);
}

void AeadCipher::advance() {
    // Little-endian increment: a byte that wraps to zero carries into the next one, so ff 00 …
    // becomes 00 01 ….
    for (auto& byte : _nonce) {
        if (++byte != 0) {
            break;
        }
    }
}

void AeadCipher::seal(std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
    int length = 0;
    int finalLength = 0;
    // out receives the ciphertext followed by the tag, so it must hold plaintext.size() + kTagSize
    // bytes. The nonce is set again on each call.
    if (EVP_EncryptInit_ex(_context, nullptr, nullptr, nullptr, _nonce) <= 0 ||
        EVP_EncryptUpdate(_context, out, &length, plaintext.data(),
                          static_cast<int>(plaintext.size())) <= 0 ||
        EVP_EncryptFinal_ex(_context, out + length, &finalLength) <= 0 ||
        EVP_CIPHER_CTX_ctrl(_context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                            out + plaintext.size()) <= 0) {
        fatalCrypto("encryption");
    }
    advance();
}

bool AeadCipher::open(std::span<const std::uint8_t> sealed, std::uint8_t* out) {
    // The caller must pass at least kTagSize bytes. openPacket checks this first, and openChunk
    // always passes size + kTagSize.
    std::size_t size = sealed.size() - kTagSize;
    int length = 0;
    int finalLength = 0;
    // The tag is copied first: `out` may overlap the input.
    std::uint8_t tag[kTagSize];
    std::memcpy(tag, sealed.data() + size, kTagSize);
    bool ok =
        EVP_DecryptInit_ex(_context, nullptr, nullptr, nullptr, _nonce) > 0 &&
        EVP_DecryptUpdate(_context, out, &length, sealed.data(), static_cast<int>(size)) > 0 &&
        EVP_CIPHER_CTX_ctrl(_context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) > 0 &&
        EVP_DecryptFinal_ex(_context, out + length, &finalLength) > 0;
    // Advances even when authentication fails, so the nonce count always equals the number of
    // opens tried.
    advance();
    return ok;
}

std::vector<std::uint8_t> sealPacket(const Method& method, std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> payload) {
    // Layout: salt, sealed payload, tag. Each datagram has its own salt, so it gets its own subkey
    // and uses the cipher's first nonce.
    std::vector<std::uint8_t> datagram(method.saltSize + payload.size() + kTagSize);
    randomSalt(std::span(datagram).first(method.saltSize));
    AeadCipher cipher(method, key, std::span(datagram).first(method.saltSize), true);
    cipher.seal(payload, datagram.data() + method.saltSize);
    return datagram;
}

std::optional<std::vector<std::uint8_t>> openPacket(const Method& method,
                                                    std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> datagram) {
    // A datagram too short to hold a salt and a tag is rejected the same way as a failed tag: no
    // error is raised.
    if (datagram.size() < method.saltSize + kTagSize) {
        return std::nullopt;
    }
    AeadCipher cipher(method, key, datagram.first(method.saltSize), false);
    auto sealed = datagram.subspan(method.saltSize);
    // A datagram of exactly salt plus tag opens to an empty payload.
    std::vector<std::uint8_t> payload(sealed.size() - kTagSize);
    if (!cipher.open(sealed, payload.data())) {
        return std::nullopt;
    }
    return payload;
}

// An empty header marks the server side; only the client sends an address ahead of its data.
AeadStream::AeadStream(std::unique_ptr<Stream> inner, const Method& method,
                       std::vector<std::uint8_t> key, std::vector<std::uint8_t> header,
                       std::chrono::milliseconds probeTimeout)
    : _server(header.empty()),
      _probeTimeout(probeTimeout),
      _inner(std::move(inner)),
      _method(method),
      _key(std::move(key)),
      _header(std::move(header)),
      _inStorage(std::make_unique_for_overwrite<std::uint8_t[]>(kInSize)),
      _in(_inStorage.get(), kInSize) {}

AeadStream::~AeadStream() = default;

void AeadStream::appendSealed(std::span<const std::uint8_t> plaintext) {
    while (!plaintext.empty()) {
        // Each chunk is a 2-byte big-endian length sealed with its own tag, then the payload
        // sealed with another; each chunk uses two nonces. For example, 100 bytes take 2 +
        // kTagSize + 100 + kTagSize bytes.
        std::size_t size = std::min(plaintext.size(), kMaxPayload);
        std::size_t at = _out.size();
        _out.resize(at + 2 + kTagSize + size + kTagSize);
        std::uint8_t length[2] = {static_cast<std::uint8_t>(size >> 8),
                                  static_cast<std::uint8_t>(size & 0xFF)};
        _encrypt->seal(length, _out.data() + at);
        _encrypt->seal(plaintext.first(size), _out.data() + at + 2 + kTagSize);
        plaintext = plaintext.subspan(size);
    }
}

awaitable<void> AeadStream::write(std::span<const std::uint8_t> data) {
    // _out is reused between writes. The reserve covers the salt, header, data and per-chunk
    // overhead.
    _out.clear();
    _out.reserve(_method.saltSize + _header.size() + data.size() +
                 (data.size() / kMaxPayload + 2) * (2 + 2 * kTagSize));
    // The first write sends a fresh salt and creates the encrypting cipher; later writes only
    // append chunks.
    if (!_encrypt) {
        std::vector<std::uint8_t> salt(_method.saltSize);
        randomSalt(salt);
        _encrypt = std::make_unique<AeadCipher>(_method, _key, salt, true);
        _out.insert(_out.end(), salt.begin(), salt.end());
    }
    if (!_header.empty()) {
        // The address and the first data travel in one chunk where they fit.
        std::vector<std::uint8_t> first = std::move(_header);
        // A moved-from vector's state is unspecified; clearing it makes sure the header goes out
        // only once.
        _header.clear();
        // The inner min keeps the subtraction from wrapping when the header alone exceeds
        // kMaxPayload. In that case no data joins it, and appendSealed splits the header into
        // chunks.
        std::size_t take = std::min(data.size(), kMaxPayload - std::min(kMaxPayload, first.size()));
        first.insert(first.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        appendSealed(first);
        data = data.subspan(take);
    }
    appendSealed(data);
    // _out is empty only when the salt and header were already sent and data is empty.
    if (!_out.empty()) {
        co_await _inner->write(_out);
    }
}

awaitable<void> AeadStream::shutdownWrite() {
    // A client that never wrote still sends its salt and address before closing its side.
    if (!_header.empty()) {
        const std::span<const std::uint8_t> nothing;
        co_await write(nothing);
    }
    co_await _inner->shutdownWrite();
}

awaitable<bool> AeadStream::fill(std::size_t count) {
    // Ensures count bytes are buffered from _inStart. Leftover bytes are moved to the front only
    // when the tail lacks room.
    while (_inEnd - _inStart < count) {
        if (_in.size() - _inStart < count) {
            std::memmove(_in.data(), _in.data() + _inStart, _inEnd - _inStart);
            _inEnd -= _inStart;
            _inStart = 0;
        }
        std::size_t n = co_await _inner->readSome(std::span(_in).subspan(_inEnd));
        if (n == 0) {
            // An end of input between chunks is a clean end; an end partway through a chunk
            // throws.
            if (_inEnd == _inStart) {
                co_return false;
            }
            throw NetError("shadowsocks: unexpected EOF", asio::error::eof);
        }
        _inEnd += n;
    }
    co_return true;
}

awaitable<void> AeadStream::failAuthentication(const char* why) {
    // Only a server drains. It reads until the peer closes or _probeTimeout passes, and only then
    // throws, so the close does not follow the bad bytes directly.
    if (_server) {
        try {
            auto discarding = discardUntilClosed(*_inner, _in);
            co_await withTimeout(std::move(discarding), _probeTimeout);
        } catch (const std::exception&) {
            // A reset or the time limit: the read fails either way.
        }
    }
    // Always throws, so co_await failAuthentication never returns to its caller.
    throw NetError(std::string("shadowsocks: ") + why, make_error_code(errc::bad_message));
}

bool AeadStream::openChunk(std::size_t size, std::uint8_t* out) {
    // Moves past the chunk only when it authenticates.
    if (!_decrypt->open(std::span(_in).subspan(_inStart, size + kTagSize), out)) {
        return false;
    }
    _inStart += size + kTagSize;
    return true;
}

awaitable<std::size_t> AeadStream::readSome(std::span<std::uint8_t> buffer) {
    // Plaintext left over from a chunk too large for an earlier buffer is served before any new
    // chunk is opened.
    if (_plainStart < _plain.size()) {
        std::size_t n = std::min(buffer.size(), _plain.size() - _plainStart);
        std::memcpy(buffer.data(), _plain.data() + _plainStart, n);
        _plainStart += n;
        co_return n;
    }
    if (!_decrypt) {
        // The peer closing before sending a salt reads as a clean end.
        if (!co_await fill(_method.saltSize)) {
            co_return 0;
        }
        auto salt = std::span(_in).subspan(_inStart, _method.saltSize);
        _decrypt = std::make_unique<AeadCipher>(_method, _key, salt, false);
        if (_server) {
            // Kept until the first chunk authenticates; see below.
            _peerSalt.assign(salt.begin(), salt.end());
        }
        _inStart += _method.saltSize;
    }
    std::size_t written = 0;
    // Open chunks until the caller's buffer is full or no further chunk
    // header is already here; at least one chunk with data.
    while (written == 0 || (written < buffer.size() && _inEnd - _inStart >= 2 + kTagSize &&
                            _plainStart >= _plain.size())) {
        if (!co_await fill(2 + kTagSize)) {
            // Only the first pass can get here with written at zero. On later passes the loop
            // condition already holds a full chunk header, so this fill succeeds.
            co_return written;
        }
        std::uint8_t lengthBytes[2];
        if (!openChunk(2, lengthBytes)) {
            co_await failAuthentication(kAuthenticationFailed);
        }
        // Only a salt that opened a chunk is remembered: bytes that fail
        // authentication cannot fill the filter.
        if (!_peerSalt.empty()) {
            bool fresh = acceptedSalts().add(_peerSalt);
            _peerSalt.clear();
            if (!fresh) {
                co_await failAuthentication("replayed session (its salt was seen before)");
            }
        }
        // Big-endian. Any value above kMaxPayload is refused, for example 0xFFFF.
        std::size_t size = static_cast<std::size_t>(lengthBytes[0] << 8 | lengthBytes[1]);
        if (size > kMaxPayload) {
            throw NetError(
                "shadowsocks: chunk length " + std::to_string(size) + " has reserved bits set",
                make_error_code(errc::bad_message));
        }
        if (!co_await fill(size + kTagSize)) {
            throw NetError("shadowsocks: unexpected EOF", asio::error::eof);
        }
        // A chunk that fits is opened straight into the caller's buffer. Otherwise it is opened
        // into _plain, and its rest is served by later reads.
        if (buffer.size() - written >= size) {
            if (!openChunk(size, buffer.data() + written)) {
                co_await failAuthentication(kAuthenticationFailed);
            }
            written += size;
        } else {
            _plain.resize(size);
            if (!openChunk(size, _plain.data())) {
                co_await failAuthentication(kAuthenticationFailed);
            }
            std::size_t n = buffer.size() - written;
            std::memcpy(buffer.data() + written, _plain.data(), n);
            // written now equals buffer.size(), so the loop ends.
            _plainStart = n;
            written += n;
        }
    }
    co_return written;
}

}  // namespace kenvor::proxy::shadowsocks
