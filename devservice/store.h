#pragma once

#include "devservice/http_support.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kenvor::devservice {

enum class PlanState { active, grace, expired, none };

// The texts of the plan states, in the replies, the test hooks and the data file.
NLOHMANN_JSON_SERIALIZE_ENUM(PlanState, {{PlanState::active, "active"},
                                         {PlanState::grace, "grace"},
                                         {PlanState::expired, "expired"},
                                         {PlanState::none, "none"}})

std::optional<PlanState> planStateFromText(const std::string& text);
std::string planStateText(PlanState state);

// The subscription of one account. Empty texts and zero numbers mean "none".
struct Plan {
    PlanState state = PlanState::none;
    std::string code;
    std::string name;
    std::string expiresAt;
    std::string autoRenewProvider;
    int speedMbps = 0;
    int monthlyQuotaGb = 0;
    std::string nodeLevel;

    // The plan a state stands for, with an expiry that fits it (a future one while active,
    // a recent one in grace, an older one when expired).
    static Plan forState(PlanState state, int64_t now);
    static Plan trial(int days, int64_t now);
};

// The "device" object of a sign-in body.
struct DeviceInfo {
    std::string name;
    std::string platform;
    std::string deviceId;
};

struct Device {
    std::string id;
    std::string deviceId;
    std::string name;
    std::string platform;
    std::string lastIp;
    int64_t createdAt = 0;
    int64_t lastSeenAt = 0;
    bool revoked = false;  // taken offline from another device; hidden from the list
};

struct Message {
    std::string id;
    std::string title;
    std::string body;
    int64_t publishedAt = 0;
    bool read = false;
};

struct Account {
    std::string id;
    std::string email;
    std::string nickname;
    std::string passwordHash;
    std::string inviteCode;
    std::string invitedBy;
    int64_t createdAt = 0;
    int deviceLimit = 3;
    Plan plan;
    int64_t uploadBytes = 0;
    int64_t downloadBytes = 0;
    std::vector<Device> devices;
    std::vector<Message> messages;
};

// One signed-in period of one device. Tokens are kept only as SHA-256 digests.
struct Session {
    std::string id;
    std::string accountId;
    std::string deviceRecordId;
    std::string accessHash;
    std::string refreshHash;
    int64_t accessExpires = 0;
    int64_t refreshExpires = 0;
    bool deviceRevoked = false;  // kept so that the device learns why it was signed out
};

struct StoreSettings {
    int64_t accessTokenTtlMs = 3600 * 1000LL;
    int64_t refreshTokenTtlMs = 30LL * 24 * 3600 * 1000;
    int64_t codeTtlMs = 600 * 1000LL;
    int pbkdf2Iterations = 600000;
    std::filesystem::path dataFile;
};

struct NewAccount {
    std::string email;
    std::string password;
    std::string nickname;
    PlanState plan = PlanState::active;
    int deviceLimit = 3;
    std::string inviteCode;  // empty: a random one
};

struct Caller {
    std::string accountId;
    std::string sessionId;
};

enum class TokenState { valid, unknown, expired, deviceRevoked };

struct TokenCheck {
    TokenState state = TokenState::unknown;
    Caller caller;
};

struct SentCode {
    std::string to;
    std::string purpose;
    std::string code;
    int64_t sentAt = 0;
};

// Accounts, devices, sessions, e-mail codes, messages and web tickets. Every public member
// takes the one mutex; password hashing runs outside it so that a slow hash never holds up
// other requests. Failures are thrown as ServiceError with the reply they stand for. The
// members are defined by concern in store_*.cpp.
class Store {
public:
    explicit Store(StoreSettings settings);

    // Reads the data file when one is set and exists.
    void load();

    // Direct account creation for test hooks and the demo; gives the account's id.
    std::string createAccount(const NewAccount& account);
    bool hasAccount(const std::string& email);
    std::string inviteCodeOf(const std::string& email);
    void setPassword(const std::string& email, const std::string& password);

    Json login(const std::string& account, const std::string& password, const DeviceInfo& device,
               const std::string& ip);
    // As login for an existing address; otherwise creates the account. The reply has "isNew".
    Json loginOrRegister(const std::string& email, const std::string& password,
                         const std::string& inviteCode, const DeviceInfo& device,
                         const std::string& ip);
    Json registerAccount(const std::string& email, const std::string& password,
                         const std::string& nickname, const std::string& inviteCode,
                         const std::string& code, const DeviceInfo& device, const std::string& ip);
    Json refresh(const std::string& refreshToken, const std::string& ip);
    void logout(const Caller& caller, const std::string& refreshToken);
    void sendCode(const std::string& target, const std::string& purpose);
    void resetPassword(const std::string& account, const std::string& code,
                       const std::string& newPassword);
    void changePassword(const Caller& caller, const std::string& code,
                        const std::string& newPassword);

    TokenCheck checkAccessToken(const std::string& token);

    Json me(const Caller& caller);
    void deleteAccount(const Caller& caller);
    Json subscription(const Caller& caller);
    Json usage(const Caller& caller);
    // Whether the plan lets the account use nodes and routing ("active" or "grace").
    bool entitled(const Caller& caller);
    Json sessionCheck(const Caller& caller, const std::string& ip);
    Json devices(const Caller& caller);
    void deleteDevice(const Caller& caller, const std::string& recordId);
    Json messages(const Caller& caller);
    void readMessage(const Caller& caller, const std::optional<std::string>& id);

    std::string createWebTicket(const Caller& caller);
    // Redeems a one-time ticket; gives a new browser session token.
    std::optional<std::string> redeemWebTicket(const std::string& ticket);
    std::optional<std::string> webSessionEmail(const std::string& sessionToken);

    bool unifiedLogin();
    void setUnifiedLogin(bool offered);

    // Test hooks, addressed by e-mail.
    std::vector<SentCode> outbox(const std::string& address);
    void setPlan(const std::string& email, PlanState state, const JsonBody& overrides);
    void revokeDevice(const std::string& email, const std::string& deviceId);
    void expireAccessTokens(const std::string& email);
    void expireCodes(const std::string& email);
    std::string addMessage(const std::string& email, const std::string& title,
                           const std::string& body, bool read, int64_t publishedAt);
    void setUsage(const std::string& email, int64_t uploadBytes, int64_t downloadBytes);

private:
    struct PendingCode {
        std::string email;
        std::string purpose;
        std::string code;
        int64_t expiresAt = 0;
        int failedAttempts = 0;
    };
    struct WebTicket {
        std::string accountId;
        int64_t expiresAt = 0;
    };

    // Accounts (store_accounts.cpp).
    Account* findByEmail(const std::string& email);
    Account* findById(const std::string& id);
    Account& requireEmail(const std::string& email);
    Account& requireCaller(const Caller& caller);
    Account newAccount(const std::string& email, const std::string& passwordHash,
                       const std::string& nickname) const;
    void checkInvite(const std::string& inviteCode, Account& invitee);

    // Devices (store_devices.cpp).
    // A device that is not revoked, by record id or by the identifier it reported.
    Device* findDevice(Account& account, const std::string& id);
    bool deviceSignedIn(const std::string& deviceRecordId, int64_t now) const;
    // The record of the device signing in, made when it is new: 403 "device_limit" when a
    // device that is not signed in would pass the plan's limit.
    Device& signInDevice(Account& account, const DeviceInfo& device, const std::string& ip,
                         int64_t now);
    void markDeviceSeen(Account& account, const std::string& deviceRecordId, const std::string& ip,
                        int64_t now);
    void revokeDeviceLocked(Device& device);

    // Sessions (store_sessions.cpp).
    Json issueSession(Account& account, const DeviceInfo& device, const std::string& ip);
    // Gives the session a new token pair, forgetting the old one; the reply's "tokens" object.
    Json renewTokens(Session& session, int64_t now);
    void removeSession(const std::string& sessionId);
    void removeSessionsWhere(const std::function<bool(const Session&)>& match);
    void removeAccountSessions(const std::string& accountId, const std::string& keepSessionId);

    // E-mail codes (store_codes.cpp).
    void consumeCode(const std::string& email, const std::string& purpose, const std::string& code);

    // Web tickets and browser sessions (store_web_tickets.cpp).
    void removeAccountWebTickets(const std::string& accountId);

    // The data file (store_persistence.cpp): writes it (when set) from a snapshot taken under
    // the lock.
    void persist();
    std::string snapshot() const;

    StoreSettings _settings;
    std::string _dummyHash;  // verified against when an address is unknown, to even out timing
    std::mutex _mutex;
    std::mutex _persistMutex;
    std::vector<Account> _accounts;
    std::map<std::string, Session> _sessions;          // by session id
    std::map<std::string, std::string> _accessIndex;   // access digest -> session id
    std::map<std::string, std::string> _refreshIndex;  // refresh digest -> session id
    std::map<std::string, std::string> _usedRefresh;   // rotated-out refresh digest -> session id
    std::vector<PendingCode> _codes;
    std::vector<SentCode> _outbox;
    std::map<std::string, WebTicket> _tickets;      // ticket digest
    std::map<std::string, WebTicket> _webSessions;  // browser session digest
    bool _unifiedLogin = true;
};

}  // namespace kenvor::devservice
