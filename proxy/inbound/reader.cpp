/*
 * Reads a client's request from a stream in pieces, keeping every byte in one growing buffer and
 * marking with an offset how far it has been consumed. need() reads until enough unconsumed bytes
 * are present; byte, bytes and untilZero consume from the buffer, and rest returns what lies past
 * the offset.
 */
#include "proxy/inbound/reader.h"

#include <stdexcept>

#include "proxy/common/errors.h"

namespace kenvor::proxy {

awaitable<void> Reader::need(std::size_t count) {
    while (_buffer.size() - _offset < count) {
        std::size_t old = _buffer.size();
        // Grows by at least 512 bytes, so a one-byte need still reads a full chunk, and repeats
        // while a short read leaves too few bytes.
        _buffer.resize(old + std::max<std::size_t>(count, 512));
        std::size_t n = co_await _stream.readSome(std::span(_buffer).subspan(old));
        _buffer.resize(old + n);
        if (n == 0) {
            throw NetError("unexpected EOF", asio::error::eof);
        }
    }
}

// need() only when the bytes are not here yet: each coroutine called costs a
// frame, and most requests arrive whole.
awaitable<std::uint8_t> Reader::byte() {
    if (_offset == _buffer.size()) {
        co_await need(1);
    }
    co_return _buffer[_offset++];
}

awaitable<std::span<const std::uint8_t>> Reader::bytes(std::size_t count) {
    if (_buffer.size() - _offset < count) {
        co_await need(count);
    }
    // The span points into _buffer, so it stays valid only until the next read grows the buffer.
    auto out = std::span<const std::uint8_t>(_buffer).subspan(_offset, count);
    _offset += count;
    co_return out;
}

awaitable<std::string> Reader::untilZero(std::size_t limit) {
    std::string out;
    while (true) {
        std::uint8_t c = co_await byte();
        if (c == 0) {
            co_return out;
        }
        // Checked after the zero test, so a field of exactly `limit` bytes followed by its zero is
        // accepted; one byte more throws.
        if (out.size() >= limit) {
            throw std::runtime_error("field too long");
        }
        out.push_back(static_cast<char>(c));
    }
}

// A copy, e.g. the request's trailing bytes for the session's initial payload.
std::vector<std::uint8_t> Reader::rest() const {
    return {_buffer.begin() + static_cast<std::ptrdiff_t>(_offset), _buffer.end()};
}

}  // namespace kenvor::proxy
