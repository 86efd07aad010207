// What a shadowsocks server or client reads from its peer: the AEAD stream
// (salt, sealed lengths, sealed payloads) and the target address inside it,
// and single sealed datagrams. Most random bytes fail authentication at
// once, so the input also describes well-sealed chunks whose lengths and
// contents the fuzzer chooses, reserved length bits included.
//
// Input: a byte picking the method and the form, then either raw bytes, or
// records [length: 2 bytes][payload: up to the length's low 14 bits] that are
// sealed under a fixed key.

#include <cstring>
#include <memory>

#include "proxy/common/address.h"
#include "proxy/common/socks_datagram.h"
#include "proxy/shadowsocks/aead.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kenvor;
namespace ss = proxy::shadowsocks;

namespace {

const char* const kMethods[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

std::vector<std::uint8_t> sealedStream(const ss::Method& method,
                                       const std::vector<std::uint8_t>& key,
                                       std::span<const std::uint8_t> records) {
    // A salt of its own per sealed stream: a server refuses a salt it saw.
    static std::uint64_t streams = 0;
    std::vector<std::uint8_t> salt(method.saltSize, 0x5a);
    std::uint64_t count = ++streams;
    std::memcpy(salt.data(), &count, sizeof count);
    std::vector<std::uint8_t> out(salt);
    ss::AeadCipher cipher(method, key, salt, true);
    auto seal = [&](std::span<const std::uint8_t> plaintext) {
        std::size_t at = out.size();
        out.resize(at + plaintext.size() + ss::kTagSize);
        cipher.seal(plaintext, out.data() + at);
    };
    while (records.size() >= 2) {
        std::size_t length = std::min<std::size_t>((records[0] << 8 | records[1]) & ss::kMaxPayload,
                                                   records.size() - 2);
        seal(records.first(2));
        seal(records.subspan(2, length));
        records = records.subspan(2 + length);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const ss::Method& method = ss::findMethod(kMethods[(data[0] & 0x7f) % 3]);
    std::vector<std::uint8_t> key = ss::passwordKey("fuzz", method.keySize);
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    std::vector<std::uint8_t> bytes = (data[0] & 0x80)
                                          ? sealedStream(method, key, rest)
                                          : std::vector<std::uint8_t>(rest.begin(), rest.end());

    fuzz::runToEnd([&]() -> proxy::awaitable<void> {
        ss::AeadStream stream(std::make_unique<fuzz::MemoryStream>(bytes), method, key);
        std::vector<std::uint8_t> plain(ss::kMaxPayload);
        std::vector<std::uint8_t> all;
        while (true) {
            std::size_t n = co_await stream.readSome(plain);
            if (n == 0) {
                break;
            }
            all.insert(all.end(), plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n));
        }
        proxy::Destination destination;
        proxy::parseSocksAddress(all, destination);
    });

    // A datagram: raw, and sealed whole around the fuzzer's payload.
    for (const auto& datagram :
         {std::vector<std::uint8_t>(rest.begin(), rest.end()), ss::sealPacket(method, key, rest)}) {
        if (auto payload = ss::openPacket(method, key, datagram)) {
            proxy::Destination destination;
            proxy::parseDatagramAddress(*payload, destination);
        }
    }
    return 0;
}
