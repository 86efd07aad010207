// SOCKS4/4a/5 and HTTP proxy requests as the mixed, socks and http inbounds
// read them from a client. The first byte picks the protocol and whether
// users are configured.

#include <memory>

#include "proxy/inbound/protocols.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kenvor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    bool http = data[0] & 1;
    std::vector<proxy::UserOptions> users;
    if (data[0] & 2) {
        users.push_back({"user", "pass"});
    }
    std::span<const std::uint8_t> request(data + 1, size - 1);
    fuzz::runToEnd([=]() -> proxy::awaitable<void> {
        auto client = std::make_unique<fuzz::MemoryStream>(request);
        std::vector<std::uint8_t> buffered;
        if (http) {
            co_await proxy::httpHandshake(std::move(client), std::move(buffered), users);
        } else {
            co_await proxy::socksHandshake(std::move(client), std::move(buffered), users);
        }
    });
    return 0;
}
