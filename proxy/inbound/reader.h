#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proxy/common/stream.h"

namespace kenvor::proxy {

// Reads a client's request piece by piece, keeping whatever arrived beyond it.
class Reader {
public:
    explicit Reader(Stream& stream, std::vector<std::uint8_t> buffered = {})
        : _stream(stream), _buffer(std::move(buffered)) {}

    awaitable<std::uint8_t> byte();
    awaitable<std::span<const std::uint8_t>> bytes(std::size_t count);
    // Bytes up to a zero byte (not included), at most `limit`.
    awaitable<std::string> untilZero(std::size_t limit);
    // What arrived after the bytes read so far.
    std::vector<std::uint8_t> rest() const;

private:
    awaitable<void> need(std::size_t count);

    Stream& _stream;
    std::vector<std::uint8_t> _buffer;
    std::size_t _offset = 0;
};

}  // namespace kenvor::proxy
