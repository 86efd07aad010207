#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxy/common/asio.h"

namespace kenvor::proxy::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeServerFailure = 2;
inline constexpr std::uint8_t kRcodeNameError = 3;
inline constexpr std::uint8_t kRcodeRefused = 5;

struct Question {
    std::string name;  // without the trailing dot
    std::uint16_t type = kTypeA;
};

struct Response {
    std::uint8_t rcode = kRcodeNoError;
    std::vector<asio::ip::address> addresses;  // A and AAAA answers in message order
    std::uint32_t ttl = 0;                     // the smallest TTL among them
};

// A recursive query for one name and type.
std::vector<std::uint8_t> buildQuery(std::uint16_t id, const Question& question);

// The id and first question of a query; nullopt when malformed.
std::optional<std::pair<std::uint16_t, Question>> parseQuery(std::span<const std::uint8_t> message);

// Reads the rcode and address answers of a response; throws std::runtime_error
// when the message is malformed.
Response parseResponse(std::span<const std::uint8_t> message);

// A response to `query` with the given rcode and addresses (those of the
// question's type).
std::vector<std::uint8_t> buildResponse(std::span<const std::uint8_t> query, std::uint8_t rcode,
                                        const std::vector<asio::ip::address>& addresses,
                                        std::uint32_t ttl);

}  // namespace kenvor::proxy::dns
