// Addresses written out for log lines and the control API's connection list
// read exactly as Asio's own conversion writes them.
#include <gtest/gtest.h>

#include <string>

#include "proxy/common/address.h"

namespace kenvor::proxy::test {
namespace {

TEST(AddressText, ReadsAsTheSystemWritesIt) {
    for (const char* text :
         {"0.0.0.0", "1.2.3.4", "10.0.0.1", "100.64.9.99", "127.0.0.1", "192.168.100.200",
          "255.255.255.255", "::", "::1", "2001:db8::8a2e:370:7334", "::ffff:1.2.3.4", "fe80::1"}) {
        const auto address = asio::ip::make_address(text);
        EXPECT_EQ(addressText(address), address.to_string()) << text;
        EXPECT_EQ(addressText(address), text);
    }
}

TEST(AddressText, DestinationsWriteTheirHostAndPort) {
    EXPECT_EQ(Destination::fromHost("9.8.7.6", 443).text(), "9.8.7.6:443");
    EXPECT_EQ(Destination::fromHost("::1", 53).text(), "[::1]:53");
    EXPECT_EQ(Destination::fromHost("example.com", 80).text(), "example.com:80");
}

}  // namespace
}  // namespace kenvor::proxy::test
