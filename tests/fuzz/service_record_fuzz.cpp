// The service's JSON replies as the client decodes them: the body parsed as
// the API client parses it, then read as each kind of record.

#include "app/models/models.h"

using namespace kenvor;

namespace {

template <typename Record>
void decode(const Json& value) {
    try {
        Record::fromJson(value);
    } catch (const DecodeError&) {
        // A reply of the wrong shape: the client reports it and goes on.
    }
    try {
        decodeList<Record>(value);
    } catch (const DecodeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Json value = Json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) {
        return 0;
    }
    decode<Tokens>(value);
    decode<User>(value);
    decode<EntitlementLimits>(value);
    decode<Entitlement>(value);
    decode<UsageSummary>(value);
    decode<Device>(value);
    decode<UserMessage>(value);
    decode<Announcement>(value);
    decode<AppVersionInfo>(value);
    decode<SessionCheck>(value);
    decode<AuthResult>(value);
    decode<RouteCategory>(value);
    decode<RuleGroup>(value);
    return 0;
}
