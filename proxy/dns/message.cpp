/*
 * Encodes and decodes the part of the DNS wire format the proxy uses: one-question queries, and
 * the A and AAAA records of responses. Multi-byte fields are big-endian. get16 checks bounds and
 * throws std::runtime_error, which parseQuery turns into nullopt and parseResponse passes on.
 * buildResponse re-parses the original query to echo its id and question, and points every
 * answer's name back at that question.
 */
#include "proxy/dns/message.h"

#include <stdexcept>

namespace kenvor::proxy::dns {

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

std::uint16_t get16(std::span<const std::uint8_t> data, std::size_t at) {
    // Written as at + 2 > size so that a size below 2 cannot wrap around in a subtraction.
    if (at + 2 > data.size()) {
        throw std::runtime_error("dns: message too short");
    }
    return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> data, std::size_t at) {
    // Made of two bounded 16-bit reads, so a 32-bit field that runs past the end also throws.
    return static_cast<std::uint32_t>(get16(data, at)) << 16 | get16(data, at + 2);
}

void putName(std::vector<std::uint8_t>& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        std::size_t length = std::min<std::size_t>(dot - start, 63);
        out.push_back(static_cast<std::uint8_t>(length));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                   name.begin() + static_cast<std::ptrdiff_t>(start + length));
        start = dot + 1;
    }
    out.push_back(0);
}

// Reads a possibly compressed name at `at`; returns the offset after it.
std::size_t readName(std::span<const std::uint8_t> data, std::size_t at, std::string* name) {
    // end records where the name stops in the message, taken at the first pointer; later jumps do
    // not change it.
    std::size_t end = 0;
    int jumps = 0;
    while (true) {
        if (at >= data.size()) {
            throw std::runtime_error("dns: truncated name");
        }
        std::uint8_t length = data[at];
        if ((length & 0xC0) == 0xC0) {
            // More than 16 pointers is treated as a loop, which bounds the work on a
            // self-referencing name.
            if (++jumps > 16) {
                throw std::runtime_error("dns: name pointer loop");
            }
            if (end == 0) {
                end = at + 2;
            }
            // The low 14 bits of the two pointer bytes give the offset; 0xC0 0x0C jumps to offset
            // 12, the first question's name.
            at = get16(data, at) & 0x3FFF;
            continue;
        }
        if (length == 0) {
            // Without a pointer the name ends after its zero byte; with one it ends after the
            // first pointer's two bytes.
            return end == 0 ? at + 1 : end;
        }
        if (at + 1 + length > data.size()) {
            throw std::runtime_error("dns: truncated label");
        }
        if (name != nullptr) {
            if (!name->empty()) {
                name->push_back('.');
            }
            name->append(reinterpret_cast<const char*>(data.data() + at + 1), length);
        }
        at += 1 + length;
    }
}

}  // namespace

std::vector<std::uint8_t> buildQuery(std::uint16_t id, const Question& question) {
    std::vector<std::uint8_t> out;
    put16(out, id);
    // The flags 0x0100 set only RD. They are followed by one question and zero answer, authority
    // and additional records.
    put16(out, 0x0100);  // recursion desired
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    putName(out, question.name);
    put16(out, question.type);
    put16(out, 1);  // IN
    return out;
}

std::optional<std::pair<std::uint16_t, Question>> parseQuery(
    std::span<const std::uint8_t> message) {
    try {
        // Requires the 12-byte header and at least one question; only the first question is read.
        if (message.size() < 12 || get16(message, 4) == 0) {
            return std::nullopt;
        }
        Question question;
        std::size_t at = readName(message, 12, &question.name);
        // The class after the type is not read.
        question.type = get16(message, at);
        return std::make_pair(get16(message, 0), question);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

Response parseResponse(std::span<const std::uint8_t> message) {
    if (message.size() < 12) {
        throw std::runtime_error("dns: message too short");
    }
    Response response;
    // The rcode is the low four bits of the fourth header byte.
    response.rcode = message[3] & 0x0F;
    std::uint16_t questions = get16(message, 4);
    std::uint16_t answers = get16(message, 6);
    std::size_t at = 12;
    for (int i = 0; i < questions; ++i) {
        // Each question is a name followed by four bytes of type and class, which are skipped.
        at = readName(message, at, nullptr) + 4;
    }
    bool first = true;
    for (int i = 0; i < answers; ++i) {
        at = readName(message, at, nullptr);
        std::uint16_t type = get16(message, at);
        std::uint32_t ttl = get32(message, at + 4);
        std::uint16_t length = get16(message, at + 8);
        at += 10;
        // Every record must fit inside the message; otherwise the whole response is rejected.
        if (at + length > message.size()) {
            throw std::runtime_error("dns: truncated record");
        }
        // Only 4-byte A records and 16-byte AAAA records are kept; other records, such as CNAME,
        // are stepped over by their length.
        if ((type == kTypeA && length == 4) || (type == kTypeAAAA && length == 16)) {
            if (type == kTypeA) {
                asio::ip::address_v4::bytes_type bytes;
                std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(at), 4, bytes.begin());
                response.addresses.push_back(asio::ip::make_address_v4(bytes));
            } else {
                asio::ip::address_v6::bytes_type bytes;
                std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(at), 16, bytes.begin());
                response.addresses.push_back(asio::ip::make_address_v6(bytes));
            }
            // The TTL becomes the smallest among the kept records; with no address records it
            // stays 0.
            response.ttl = first ? ttl : std::min(response.ttl, ttl);
            first = false;
        }
        at += length;
    }
    return response;
}

std::vector<std::uint8_t> buildResponse(std::span<const std::uint8_t> query, std::uint8_t rcode,
                                        const std::vector<asio::ip::address>& addresses,
                                        std::uint32_t ttl) {
    auto parsed = parseQuery(query);
    std::vector<std::uint8_t> out;
    // A query shorter than two bytes gets id 0.
    std::uint16_t id = query.size() >= 2 ? get16(query, 0) : 0;
    put16(out, id);
    // 0x8180 sets QR, RD and RA, and the rcode fills the low bits; Refused gives 0x8185.
    put16(out, static_cast<std::uint16_t>(0x8180 | rcode));  // response, RD, RA
    // An unparsable query gets a bare header with no question and no answers.
    put16(out, parsed ? 1 : 0);
    std::vector<asio::ip::address> answers;
    if (parsed) {
        for (const auto& address : addresses) {
            // Addresses of the other family are dropped, so an A question never carries IPv6
            // answers.
            if ((parsed->second.type == kTypeA && address.is_v4()) ||
                (parsed->second.type == kTypeAAAA && address.is_v6())) {
                answers.push_back(address);
            }
        }
    }
    put16(out, static_cast<std::uint16_t>(answers.size()));
    put16(out, 0);
    put16(out, 0);
    if (!parsed) {
        return out;
    }
    putName(out, parsed->second.name);
    put16(out, parsed->second.type);
    put16(out, 1);
    for (const auto& address : answers) {
        // 0xC00C is a compression pointer to offset 12, where the question name starts right after
        // the header.
        put16(out, 0xC00C);  // the question's name
        put16(out, address.is_v4() ? kTypeA : kTypeAAAA);
        put16(out, 1);
        // The 32-bit TTL is written as two big-endian halves.
        put16(out, static_cast<std::uint16_t>(ttl >> 16));
        put16(out, static_cast<std::uint16_t>(ttl & 0xFFFF));
        if (address.is_v4()) {
            auto bytes = address.to_v4().to_bytes();
            put16(out, 4);
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else {
            auto bytes = address.to_v6().to_bytes();
            put16(out, 16);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    }
    return out;
}

}  // namespace kenvor::proxy::dns
