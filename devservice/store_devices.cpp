// The devices of an account: their records, the device limit, and taking one offline.

#include "devservice/store_internal.h"

#include "devservice/crypto.h"
#include "devservice/text_rules.h"

#include <algorithm>

namespace kenvor::devservice {

// Matches a live device by record id, or by client deviceId when id is non-empty; that check keeps
// an empty id from matching every device that has no deviceId. Revoked devices are skipped.
Device* Store::findDevice(Account& account, const std::string& id) {
    for (Device& device : account.devices) {
        if (!device.revoked && (device.id == id || (!id.empty() && device.deviceId == id))) {
            return &device;
        }
    }
    return nullptr;
}

// A device counts as signed in while any unrevoked session of its record still has a refresh token
// in date; an expired access token alone does not end it.
bool Store::deviceSignedIn(const std::string& deviceRecordId, int64_t now) const {
    return std::any_of(_sessions.begin(), _sessions.end(), [&](const auto& entry) {
        const Session& s = entry.second;
        return s.deviceRecordId == deviceRecordId && !s.deviceRevoked && s.refreshExpires > now;
    });
}

// Reuses a live device matching the client deviceId or, when the client sends none, one with no
// deviceId and the same name and platform; otherwise a new record is added.
Device& Store::signInDevice(Account& account, const DeviceInfo& info, const std::string& ip,
                            int64_t now) {
    auto sameDevice = [&](const Device& d) {
        if (d.revoked) {
            return false;
        }
        if (!info.deviceId.empty()) {
            return d.deviceId == info.deviceId;
        }
        return d.deviceId.empty() && d.name == info.name && d.platform == info.platform;
    };
    auto found = std::find_if(account.devices.begin(), account.devices.end(), sameDevice);
    // The limit is checked only when this sign-in would add a signed-in device: a new record, or a
    // known one with no live session. Example: limit 3 with three devices signed in; a fourth
    // device gets 403, one of the three signing in again passes.
    if (found == account.devices.end() || !deviceSignedIn(found->id, now)) {
        long signedIn =
            std::count_if(account.devices.begin(), account.devices.end(),
                          [&](const Device& d) { return !d.revoked && deviceSignedIn(d.id, now); });
        if (signedIn >= account.deviceLimit) {
            throw ServiceError(403, "device_limit",
                               "This account is already signed in on " + std::to_string(signedIn) +
                                   " devices, the most its plan allows. Sign out on one of "
                                   "them first.",
                               Json{{"deviceLimit", account.deviceLimit}});
        }
    }
    if (found == account.devices.end()) {
        Device device;
        device.id = "d_" + randomHex(8);
        device.deviceId = info.deviceId;
        device.createdAt = now;
        account.devices.push_back(device);
        // push_back may reallocate the vector, so the iterator is taken again from end() instead
        // of being kept.
        found = account.devices.end() - 1;
    }
    // Name and platform are overwritten on each sign-in, so a device matched by deviceId picks up
    // a new name.
    found->name = info.name;
    found->platform = info.platform;
    found->lastIp = ip;
    found->lastSeenAt = now;
    return *found;
}

// Does nothing when the record is gone or revoked.
void Store::markDeviceSeen(Account& account, const std::string& deviceRecordId,
                           const std::string& ip, int64_t now) {
    if (Device* device = findDevice(account, deviceRecordId)) {
        device->lastSeenAt = now;
        device->lastIp = ip;
    }
}

// Caller holds _mutex. Sessions are flagged, not deleted: refresh then answers deviceRevoked, and
// issueSession removes the flagged sessions when the device signs in again.
void Store::revokeDeviceLocked(Device& device) {
    device.revoked = true;
    for (auto& [id, session] : _sessions) {
        if (session.deviceRecordId == device.id) {
            session.deviceRevoked = true;
        }
    }
}

// Lists live devices only, each with its current signed-in flag.
Json Store::devices(const Caller& caller) {
    std::lock_guard lock(_mutex);
    const Account& account = requireCaller(caller);
    const int64_t now = nowMs();
    Json list = Json::array();
    for (const Device& device : account.devices) {
        if (device.revoked) {
            continue;
        }
        list.push_back(deviceJson(device, deviceSignedIn(device.id, now)));
    }
    return list;
}

// Looks up by record id only, while revokeDevice also accepts the client deviceId through
// findDevice. persist runs after the lock is released because it takes _mutex itself.
void Store::deleteDevice(const Caller& caller, const std::string& recordId) {
    {
        std::lock_guard lock(_mutex);
        Account& account = requireCaller(caller);
        auto device = std::find_if(account.devices.begin(), account.devices.end(),
                                   [&](const Device& d) { return !d.revoked && d.id == recordId; });
        if (device == account.devices.end()) {
            throw notFound("No device " + recordId + " on this account.");
        }
        revokeDeviceLocked(*device);
    }
    persist();
}

void Store::revokeDevice(const std::string& email, const std::string& deviceId) {
    {
        std::lock_guard lock(_mutex);
        Account& account = requireEmail(email);
        Device* device = findDevice(account, deviceId);
        if (!device) {
            throw notFound("No device " + deviceId + " on the account " + email + ".");
        }
        revokeDeviceLocked(*device);
    }
    persist();
}

}  // namespace kenvor::devservice
