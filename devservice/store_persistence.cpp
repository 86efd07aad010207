// The data file: the records' form in it, writing it and reading it back.

#include "devservice/store_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kenvor::devservice {
namespace {

// Writes path plus ".part" with owner-only mode 0600, fsyncs it, then renames it over the target,
// so the data file holds either the old content or the whole new one.
void writeFileAtomically(const std::filesystem::path& path, const std::string& content) {
    auto temporary = path;
    temporary += ".part";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + temporary.string());
    }
    size_t written = 0;
    // write may write fewer bytes than asked, so the loop continues until all are out; a zero or
    // negative return closes the file and throws.
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + temporary.string());
        }
        written += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    std::filesystem::rename(temporary, path);
}

}  // namespace

// The data file's form of the records (field names as in the code).
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Plan, state, code, name, expiresAt, autoRenewProvider, speedMbps,
                                   monthlyQuotaGb, nodeLevel)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Device, id, deviceId, name, platform, lastIp, createdAt,
                                   lastSeenAt, revoked)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Message, id, title, body, publishedAt, read)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Account, id, email, nickname, passwordHash, inviteCode,
                                   invitedBy, createdAt, deviceLimit, plan, uploadBytes,
                                   downloadBytes, devices, messages)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Session, id, accountId, deviceRecordId, accessHash, refreshHash,
                                   accessExpires, refreshExpires, deviceRevoked)

std::string Store::snapshot() const {
    // Sessions are stored as an array instead of the id-keyed map; load rebuilds the map and both
    // token indexes from it. _usedRefresh is not written, and load clears it.
    nlohmann::json sessions = nlohmann::json::array();
    for (const auto& [id, session] : _sessions) {
        sessions.push_back(session);
    }
    return nlohmann::json{{"version", 1}, {"accounts", _accounts}, {"sessions", sessions}}.dump(2);
}

// An empty dataFile keeps everything in memory. Callers release _mutex before calling, because the
// snapshot is taken under it, while the file write runs under _persistMutex alone.
void Store::persist() {
    if (_settings.dataFile.empty()) {
        return;
    }
    // One writer at a time, each with the newest state, so the file never goes back in time.
    std::lock_guard writer(_persistMutex);
    std::string text;
    {
        std::lock_guard lock(_mutex);
        text = snapshot();
    }
    writeFileAtomically(_settings.dataFile, text);
}

// A missing file leaves the store as it is; a file that does not parse throws before _mutex is
// taken.
void Store::load() {
    if (_settings.dataFile.empty() || !std::filesystem::exists(_settings.dataFile)) {
        return;
    }
    std::ifstream in(_settings.dataFile, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const auto json = nlohmann::json::parse(buffer.str());
    std::lock_guard lock(_mutex);
    _accounts = json.at("accounts").get<std::vector<Account>>();
    _sessions.clear();
    _accessIndex.clear();
    _refreshIndex.clear();
    _usedRefresh.clear();
    // Each session is indexed by both token hashes, so checkAccessToken and refresh find it by
    // digest.
    for (const Session& session : json.at("sessions").get<std::vector<Session>>()) {
        _accessIndex[session.accessHash] = session.id;
        _refreshIndex[session.refreshHash] = session.id;
        _sessions[session.id] = session;
    }
}

}  // namespace kenvor::devservice
