/*
 * Recognizes TLS, HTTP and length-prefixed DNS in the first bytes of a TCP connection, and a DNS
 * query in a UDP datagram, reporting the protocol and, when known, the domain in lower case. Each
 * stream sniffer returns needMore while the bytes so far could still become its protocol, and no
 * once they cannot. sniff tries the wanted sniffers in a fixed order and keeps the first hit.
 * sniffDns strips the two-byte length and hands the message to sniffPacket.
 */
#include "proxy/router/sniff.h"

#include <algorithm>
#include <string_view>

#include "proxy/common/address.h"
#include "proxy/common/http_head.h"
#include "proxy/common/text.h"
#include "proxy/dns/message.h"

namespace kenvor::proxy {

namespace {

using State = SniffResult::State;

SniffResult result(State state, std::string protocol = {}, std::string domain = {}) {
    return {state, std::move(protocol), std::move(domain)};
}

// Big-endian 16-bit value from `at` and `at + 1`; every caller has already checked that both bytes
// exist.
std::size_t be16(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::size_t>(data[at] << 8 | data[at + 1]);
}

}  // namespace

SniffResult sniffTls(std::span<const std::uint8_t> data) {
    // Record: type 22 (handshake), version 3.x, length.
    if (data.empty()) {
        return result(State::needMore);
    }
    // The version byte is checked only once it has arrived, so a lone 22 still falls through to
    // needMore.
    if (data[0] != 22 || (data.size() >= 2 && data[1] != 3)) {
        return result(State::no);
    }
    if (data.size() < 5) {
        return result(State::needMore);
    }
    std::size_t recordLength = be16(data, 3);
    // A record length of 512 waits for 517 bytes; only this first record is parsed.
    if (data.size() < 5 + recordLength) {
        return result(State::needMore);
    }
    auto hello = data.subspan(5, recordLength);
    // Handshake: type 1 (ClientHello), 3-byte length, version, 32-byte random.
    if (hello.size() < 38 || hello[0] != 1) {
        return result(State::no);
    }
    // Skips the 4-byte handshake header, the 2-byte version and the 32-byte random, landing on the
    // session id length at offset 38.
    std::size_t at = 4 + 2 + 32;
    auto need = [&](std::size_t n) { return at + n <= hello.size(); };
    if (!need(1)) {
        return result(State::no);
    }
    at += 1 + hello[at];  // session id
    if (!need(2)) {
        return result(State::no);
    }
    at += 2 + be16(hello, at);  // cipher suites
    if (!need(1)) {
        return result(State::no);
    }
    at += 1 + hello[at];  // compression methods
    if (!need(2)) {
        // A hello that ends after its compression methods carries no extensions, so it is still
        // TLS but has no name.
        return result(State::found, "tls");
    }
    // The declared extensions length is clamped to the record, so an overstated length cannot lead
    // reads past `hello`.
    std::size_t extensionsEnd = std::min(hello.size(), at + 2 + be16(hello, at));
    at += 2;
    while (at + 4 <= extensionsEnd) {
        std::size_t type = be16(hello, at);
        std::size_t length = be16(hello, at + 2);
        at += 4;
        if (at + length > extensionsEnd) {
            break;
        }
        // Five bytes is the smallest useful body: a 2-byte list length, a 1-byte entry type and a
        // 2-byte name length. Only entries of type 0 (host_name) give the domain.
        if (type == 0 && length >= 5) {
            // server_name: list length, then entries of type, length, name.
            std::size_t entry = at + 2;
            while (entry + 3 <= at + length) {
                std::size_t nameLength = be16(hello, entry + 1);
                if (entry + 3 + nameLength > at + length) {
                    break;
                }
                if (hello[entry] == 0) {
                    std::string name(reinterpret_cast<const char*>(hello.data() + entry + 3),
                                     nameLength);
                    return result(State::found, "tls", toLower(name));
                }
                entry += 3 + nameLength;
            }
        }
        at += length;
    }
    return result(State::found, "tls");
}

SniffResult sniffHttp(std::span<const std::uint8_t> data) {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // A method token of capital letters, then a blank.
    std::size_t i = 0;
    while (i < text.size() && i < 16 && text[i] >= 'A' && text[i] <= 'Z') {
        ++i;
    }
    // Input made only of capitals might still be a method if it is shorter than 16 bytes, so "GE"
    // gives needMore and 16 capitals give no.
    if (i == text.size()) {
        return result(i < 16 ? State::needMore : State::no);
    }
    if (i == 0 || text[i] != ' ') {
        return result(State::no);
    }
    auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // A head without a blank line gives up after 64 KiB.
        return result(text.size() > 64 * 1024 ? State::no : State::needMore);
    }
    auto head = parseRequestHead(text.substr(0, end + 4));
    if (!head) {
        return result(State::no);
    }
    std::string host = head->header("Host");
    // "example.com:8080" becomes "example.com"; a Host that does not parse is kept as written.
    if (auto hostPort = parseHostPort(host, 80)) {
        host = hostPort->host();
    }
    return result(State::found, "http", toLower(host));
}

SniffResult sniffDns(std::span<const std::uint8_t> data) {
    if (data.size() < 2) {
        return result(State::needMore);
    }
    std::size_t length = be16(data, 0);
    if (length < 12) {
        return result(State::no);
    }
    if (data.size() < 2 + length) {
        // An unfinished message declaring more than 4096 bytes is refused rather than waited for.
        return result(length > 4096 ? State::no : State::needMore);
    }
    return sniffPacket(data.subspan(2, length), {});
}

SniffResult sniff(std::span<const std::uint8_t> data, const std::vector<std::string>& names) {
    bool waiting = false;
    auto wanted = [&](const char* name) {
        return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
    };
    // The order matters: the first sniffer to return found wins.
    for (auto [name, sniffer] : {std::pair{"tls", &sniffTls}, std::pair{"http", &sniffHttp},
                                 std::pair{"dns", &sniffDns}}) {
        if (!wanted(name)) {
            continue;
        }
        SniffResult found = sniffer(data);
        if (found.state == State::found) {
            return found;
        }
        // Any wanted sniffer that still needs bytes makes the overall answer needMore instead of
        // no.
        waiting = waiting || found.state == State::needMore;
    }
    return result(waiting ? State::needMore : State::no);
}

SniffResult sniffPacket(std::span<const std::uint8_t> datagram,
                        const std::vector<std::string>& names) {
    if (!names.empty() && std::find(names.begin(), names.end(), "dns") == names.end()) {
        return result(State::no);
    }
    auto query = dns::parseQuery(datagram);
    if (!query) {
        return result(State::no);
    }
    return result(State::found, "dns", toLower(query->second.name));
}

}  // namespace kenvor::proxy
