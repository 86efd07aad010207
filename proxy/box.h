#pragma once

#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace kenvor::proxy {

// The version the proxy core reports (kenvor-proxy version, the control
// API's /version and the core library's CoreVersion).
inline constexpr std::string_view kVersion = "1.13.14";

// The decoded configuration document.
struct Options;

// The document could not be decoded. For a JSON syntax error the message ends
// with ": row R, column C"; for a wrong value it names the JSON path.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes the configuration document: JSON that may carry comments.
std::shared_ptr<const Options> decodeOptions(std::string_view text);

// One running proxy core: every inbound, outbound, the router, DNS, the cache
// file and the control API of one configuration document.
class Box {
public:
    // Builds the instance without opening anything. Throws std::runtime_error
    // when the options cannot be used. A stop request on `cancel` makes the
    // running instance shut down, as close() does.
    static std::unique_ptr<Box> create(std::stop_token cancel, std::shared_ptr<const Options> options);

    virtual ~Box() = default;

    // Opens listeners and starts serving on the instance's own threads.
    // Throws std::runtime_error; a failed start has closed whatever it opened.
    virtual void start() = 0;

    // Closes every listener and connection and joins the instance's threads.
    // Throws std::runtime_error when closing fails.
    virtual void close() = 0;
};

}  // namespace kenvor::proxy
