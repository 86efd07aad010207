#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace kenvor::proxy {

using ErrorCode = boost::system::error_code;
namespace errc = boost::system::errc;

// A network failure with a text in the style every proxy platform uses, e.g.
// "dial tcp 127.0.0.1:9: connect: connection refused", and the error code that
// caused it (for protocol replies such as a SOCKS status).
class NetError : public std::runtime_error {
public:
    NetError(std::string text, ErrorCode code) : std::runtime_error(std::move(text)), _code(code) {}

    const ErrorCode& code() const { return _code; }

private:
    ErrorCode _code;
};

// The short text of an error code: "connection refused", "i/o timeout", "EOF".
std::string errorText(const ErrorCode& code);

// The text of an errno value in the same style: "no such file or directory".
std::string errnoText(int error);

// "host:port", with brackets around an IPv6 address.
std::string joinHostPort(std::string_view host, std::uint16_t port);

// The error for a time limit that passed.
ErrorCode timeoutError();

// Throws NetError("<op>: <errorText>") when `code` is set.
void throwIf(const ErrorCode& code, std::string_view op);

}  // namespace kenvor::proxy
