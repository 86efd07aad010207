#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "proxy/common/errors.h"
#include "proxy/common/stream.h"

namespace kenvor::fuzz {

using proxy::asio::awaitable;

// A peer that sends the fuzzer's bytes a few at a time (so that decoders see
// them split at every place), then finishes; what is written to it is
// dropped.
class MemoryStream : public proxy::Stream {
public:
    explicit MemoryStream(std::span<const std::uint8_t> input) : _input(input) {}

    awaitable<std::size_t> readSome(std::span<std::uint8_t> buffer) override {
        if (_closed) {
            throw proxy::NetError("closed", make_error_code(proxy::errc::not_connected));
        }
        std::size_t count = std::min({buffer.size(), _input.size(), _nextSize});
        std::copy_n(_input.begin(), count, buffer.begin());
        _input = _input.subspan(count);
        _nextSize = _nextSize % 7 + 1;
        co_return count;
    }
    awaitable<void> write(std::span<const std::uint8_t>) override {
        if (_closed) {
            throw proxy::NetError("closed", make_error_code(proxy::errc::not_connected));
        }
        co_return;
    }
    awaitable<void> shutdownWrite() override { co_return; }
    void close() override { _closed = true; }

private:
    std::span<const std::uint8_t> _input;
    std::size_t _nextSize = 1;
    bool _closed = false;
};

// Runs `work` to its end on a loop of its own. A decoder may refuse its
// input by throwing; anything else (a crash, a sanitizer report, a hang)
// is what the fuzzer looks for.
template <typename Work>
void runToEnd(Work work) {
    proxy::asio::io_context io;
    proxy::asio::co_spawn(io, std::move(work), [](std::exception_ptr) {});
    io.run();
}

}  // namespace kenvor::fuzz
