/*
 * Test helpers for rule-set decoding: they read fixture files, build an address or a Metadata with
 * one field set, capture a DecodeError's message, and stream a large repetitive .srs body through
 * zlib so only its compressed form is held in memory.
 */
#pragma once

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <zlib.h>

#include "proxy/box.h"
#include "proxy/rules/metadata.h"

namespace kenvor::proxy::test {

// The root comes from KENVOR_TESTDATA, else "tests/data"; a failed read adds a non-fatal test
// failure and returns whatever was read, possibly "".
inline std::string readFixture(const std::string& name) {
    const char* root = std::getenv("KENVOR_TESTDATA");
    const std::string path =
        std::string(root != nullptr ? root : "tests/data") + "/rule-sets/" + name;
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    EXPECT_TRUE(file.good()) << "cannot read " << path;
    return content.str();
}

inline boost::asio::ip::address ip(const std::string& text) {
    return boost::asio::ip::make_address(text);
}

inline Metadata domainMetadata(const std::string& domain) {
    Metadata metadata;
    metadata.domain = domain;
    return metadata;
}

inline Metadata ipMetadata(const boost::asio::ip::address& address) {
    Metadata metadata;
    metadata.destinationIp = address;
    return metadata;
}

// The message of the DecodeError that `call` throws, or "" when it throws none.
inline std::string decodeErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const DecodeError& error) {
        return error.what();
    }
    return "";
}

// An .srs file whose content is `head` and then `unit` `times` times over,
// deflated as it is produced: the content may be far larger than a test
// should hold, as a hostile file's is.
inline std::string srsOfRepeats(std::string_view head, std::string_view unit, std::size_t times) {
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, Z_BEST_COMPRESSION), Z_OK);
    // These four bytes stay uncompressed; only `head` and the repeats pass through deflate.
    std::string out = "SRS\x01";
    std::string block;
    // Whole copies of `unit` are added until the block reaches 64 KiB or holds `times` copies; a
    // 10-byte unit stops at 65540 bytes, 6554 copies.
    while (block.size() < (64 << 10) && block.size() / unit.size() < times) {
        block += unit;
    }
    const std::size_t perBlock = block.size() / unit.size();
    auto feed = [&](std::string_view input, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream.avail_in = static_cast<uInt>(input.size());
        // The output buffer is drained again whenever deflate filled it completely, since more
        // output may be pending.
        do {
            char buffer[64 << 10];
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    feed(head, Z_NO_FLUSH);
    // With 6554 copies per block and `times` 10000, this feeds 6554 copies and then 3446.
    for (std::size_t left = times; left > 0;) {
        const std::size_t now = std::min(left, perBlock);
        feed(std::string_view(block).substr(0, now * unit.size()), Z_NO_FLUSH);
        left -= now;
    }
    feed({}, Z_FINISH);
    deflateEnd(&stream);
    return out;
}

}  // namespace kenvor::proxy::test
