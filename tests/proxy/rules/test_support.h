#pragma once

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "proxy/box.h"
#include "proxy/rules/metadata.h"

namespace kenvor::proxy::test {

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

}  // namespace kenvor::proxy::test
