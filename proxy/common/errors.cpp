/*
 * Turns error codes into short lower-case texts in the style errors.h quotes. Timeouts, EOF,
 * cancellation and unknown hosts get fixed words; other system messages are lower-cased. NetError
 * and host:port texts are built from these.
 */
#include "proxy/common/errors.h"

#include <boost/asio/error.hpp>
#include <cctype>

namespace kenvor::proxy {

namespace asio = boost::asio;

std::string errorText(const ErrorCode& code) {
    // Matches both asio's and the generic timed_out codes.
    if (code == asio::error::timed_out || code == errc::timed_out) {
        return "i/o timeout";
    }
    if (code == asio::error::eof) {
        return "EOF";
    }
    if (code == asio::error::operation_aborted) {
        return "operation was canceled";
    }
    if (code == asio::error::host_not_found || code == asio::error::host_not_found_try_again) {
        return "no such host";
    }
    std::string text = code.message();
    // Lowers only the first letter, and only when the second is not upper case: "Connection
    // refused" becomes "connection refused", while a message starting with an acronym keeps it.
    if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
        !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::string errnoText(int error) {
    return errorText(ErrorCode(error, boost::system::generic_category()));
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
    std::string out;
    // A colon can only mean IPv6 here: ("::1", 443) gives "[::1]:443".
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    return out + ":" + std::to_string(port);
}

ErrorCode timeoutError() {
    return asio::error::timed_out;
}

void throwIf(const ErrorCode& code, std::string_view op) {
    if (code) {
        throw NetError(std::string(op) + ": " + errorText(code), code);
    }
}

}  // namespace kenvor::proxy
