#pragma once

#include "devservice/http_support.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kenvor::devservice {

struct Announcement {
    std::string id;
    std::string title;
    std::string body;
    bool pinned = false;
    int64_t publishedAt = 0;
    std::vector<std::string> targets;  // platforms it is for; "all" for every one
};

// Public announcements and published releases with the installers the service serves itself.
class Bulletin {
public:
    explicit Bulletin(std::string origin) : _origin(std::move(origin)) {}

    // Pinned first, then newest first; only those for `target` when it is not empty.
    Json announcements(const std::string& target);
    void addAnnouncement(Announcement announcement);

    Json releases();
    // Adds a release from AppVersionInfo fields. Without "downloadUrl" the service makes an
    // installer of "fileSize" bytes (64 KiB by default), serves it and fills in its address,
    // size and SHA-256 (a given "fileSha256" is kept as it is, to test mismatches).
    Json addRelease(const JsonBody& fields);
    std::optional<std::string> installer(const std::string& fileName);

private:
    std::string _origin;
    std::mutex _mutex;
    std::vector<Announcement> _announcements;
    std::vector<Json> _releases;
    std::map<std::string, std::string> _installers;
};

}  // namespace kenvor::devservice
