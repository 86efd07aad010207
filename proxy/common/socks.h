#pragma once

#include <cstdint>

// The numbers of the SOCKS protocols (SOCKS4 and 4a, SOCKS5 with its
// user/password login), shared by the server and the client.
namespace kenvor::proxy::socks {

inline constexpr std::uint8_t kVersion4 = 4;
inline constexpr std::uint8_t kVersion5 = 5;
// The reserved byte of SOCKS5 requests and replies.
inline constexpr std::uint8_t kReserved = 0;

// SOCKS5 authentication methods.
inline constexpr std::uint8_t kMethodNoAuthentication = 0;
inline constexpr std::uint8_t kMethodUserPassword = 2;
inline constexpr std::uint8_t kMethodNoneAcceptable = 0xFF;

// The user/password login: its version and its status bytes.
inline constexpr std::uint8_t kLoginVersion = 1;
inline constexpr std::uint8_t kLoginSucceeded = 0;
inline constexpr std::uint8_t kLoginFailed = 1;

// Commands: CONNECT in both versions, UDP ASSOCIATE in SOCKS5 (BIND is not
// carried).
inline constexpr std::uint8_t kCommandConnect = 1;
inline constexpr std::uint8_t kCommandUdpAssociate = 3;

// Address types of SOCKS5 and of the address form shadowsocks shares.
inline constexpr std::uint8_t kAddressIpv4 = 1;
inline constexpr std::uint8_t kAddressDomain = 3;
inline constexpr std::uint8_t kAddressIpv6 = 4;

// SOCKS5 reply codes.
inline constexpr std::uint8_t kReplySucceeded = 0;
inline constexpr std::uint8_t kReplyGeneralFailure = 1;
inline constexpr std::uint8_t kReplyNotAllowed = 2;
inline constexpr std::uint8_t kReplyNetworkUnreachable = 3;
inline constexpr std::uint8_t kReplyHostUnreachable = 4;
inline constexpr std::uint8_t kReplyConnectionRefused = 5;
inline constexpr std::uint8_t kReplyTtlExpired = 6;
inline constexpr std::uint8_t kReplyCommandNotSupported = 7;
inline constexpr std::uint8_t kReplyAddressTypeNotSupported = 8;

// SOCKS4 reply codes; a SOCKS4 reply starts with version byte 0.
inline constexpr std::uint8_t kVersion4Reply = 0;
inline constexpr std::uint8_t kReply4Granted = 0x5A;
inline constexpr std::uint8_t kReply4Rejected = 0x5B;

}  // namespace kenvor::proxy::socks
