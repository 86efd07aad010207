/*
 * Keeps the service's announcements, release records and generated installer bytes in memory
 * behind one mutex, so any server thread may call any method. addRelease checks the request fields
 * and builds the release JSON. When no download address is given, it generates an installer,
 * stores the bytes under a sanitised file name and points the release at the service's /downloads/
 * path. installer later returns those bytes by that name.
 */
#include "devservice/bulletin.h"

#include "devservice/crypto.h"
#include "devservice/text_rules.h"

#include <algorithm>

namespace kenvor::devservice {
namespace {

// Used when fileSize is missing or not positive; kMaxInstallerBytes caps the bytes held per
// installer.
constexpr long long kDefaultInstallerBytes = 64 * 1024;
constexpr long long kMaxInstallerBytes = 64 * 1024 * 1024;

// A harmless stand-in installer: a shell script that exits at once, padded to `size` bytes.
std::string makeInstaller(const std::string& platform, const std::string& version, long long size) {
    std::string script = "#!/bin/sh\n# Kenvor " + version + " for " + platform +
                         ": a stand-in installer served by the reference service.\nexit 0\n";
    std::string padding = "# " + std::string(60, '.') + "\n";
    // Whole padding lines are appended until the text reaches size, usually overshooting; resize
    // then trims it to exactly size bytes, also cutting a header longer than size.
    while (static_cast<long long>(script.size()) < size) {
        script += padding;
    }
    script.resize(static_cast<size_t>(std::max<long long>(size, 0)));
    return script;
}

std::string safeFilePart(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Anything but letters, digits, '.' and '-' becomes '_', so "1.2/beta" becomes "1.2_beta"
        // and no path separator reaches the file name.
        out += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
    }
    // An empty part becomes "0", so the name never has two dashes side by side.
    return out.empty() ? "0" : out;
}

}  // namespace

Json Bulletin::announcements(const std::string& target) {
    std::lock_guard lock(_mutex);
    std::vector<const Announcement*> chosen;
    for (const Announcement& a : _announcements) {
        // An empty target selects every announcement; otherwise one of its targets must be "all"
        // or equal target.
        bool forTarget =
            target.empty() || std::any_of(a.targets.begin(), a.targets.end(),
                                          [&](const auto& t) { return t == "all" || t == target; });
        if (forTarget) {
            chosen.push_back(&a);
        }
    }
    // Pinned entries come before unpinned ones, then later publishedAt first. The stable sort
    // keeps insertion order among ties.
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto* a, const auto* b) {
        if (a->pinned != b->pinned) {
            return a->pinned;
        }
        return a->publishedAt > b->publishedAt;
    });
    Json list = Json::array();
    for (const Announcement* a : chosen) {
        list.push_back({{"id", a->id},
                        {"title", a->title},
                        {"body", a->body},
                        {"pinned", a->pinned},
                        {"publishedAt", isoTime(a->publishedAt)}});
    }
    return list;
}

void Bulletin::addAnnouncement(Announcement announcement) {
    std::lock_guard lock(_mutex);
    if (announcement.id.empty()) {
        // A missing id becomes "a_" plus 16 hex digits; ids supplied by the caller are kept even
        // when duplicated.
        announcement.id = "a_" + randomHex(8);
    }
    _announcements.push_back(std::move(announcement));
}

Json Bulletin::releases() {
    std::lock_guard lock(_mutex);
    Json list = Json::array();
    for (const Json& release : _releases) {
        list.push_back(release);
    }
    return list;
}

Json Bulletin::addRelease(const JsonBody& fields) {
    const std::string platform = fields.optionalText("platform").value_or("windows");
    const std::string version = fields.optionalText("version").value_or("");
    if (version.empty()) {
        // All validation happens before the lock is taken, so a rejected request changes no state.
        throw badRequest("\"version\" is missing.");
    }
    if (fields.has("fileSize") && !fields.json()["fileSize"].is_number()) {
        throw badRequest("\"fileSize\" must be a number.");
    }
    long long fileSize = fields.has("fileSize") ? fields.json()["fileSize"].get<long long>() : 0;
    std::string downloadUrl = fields.optionalText("downloadUrl").value_or("");
    std::string sha256 = fields.optionalText("fileSha256").value_or("");
    // downloadUrl is filled in last, either from the request or from the generated installer.
    Json release{{"platform", platform},
                 {"version", version},
                 {"notes", fields.optionalText("notes").value_or("")},
                 {"forceUpdate", fields.flag("forceUpdate", false)},
                 {"downloadUrl", ""},
                 {"channel", fields.optionalText("channel").value_or("stable")},
                 {"fileSize", fileSize},
                 {"fileSha256", sha256}};
    std::lock_guard lock(_mutex);
    // Only the key's presence is tested, so a request whose "downloadUrl" is an empty string gets
    // no generated installer.
    if (!fields.json().contains("downloadUrl")) {
        long long size = fileSize > 0 ? fileSize : kDefaultInstallerBytes;
        if (size > kMaxInstallerBytes) {
            throw badRequest("\"fileSize\" may be at most 64 MiB for a served installer.");
        }
        const std::string name =
            "kenvor-setup-" + safeFilePart(version) + "-" + safeFilePart(platform) + ".exe";
        std::string bytes = makeInstaller(platform, version, size);
        downloadUrl = _origin + "/downloads/" + name;
        // The stored size is the generated byte count, which equals size after the resize.
        release["fileSize"] = static_cast<long long>(bytes.size());
        if (sha256.empty()) {
            release["fileSha256"] = sha256Hex(bytes);
        }
        // The same version and platform give the same name, so a later release overwrites the
        // earlier bytes while both release records remain.
        _installers[name] = std::move(bytes);
    }
    release["downloadUrl"] = downloadUrl;
    _releases.push_back(release);
    return release;
}

std::optional<std::string> Bulletin::installer(const std::string& fileName) {
    std::lock_guard lock(_mutex);
    auto it = _installers.find(fileName);
    if (it == _installers.end()) {
        return std::nullopt;
    }
    // Returns a copy of the bytes, so the caller keeps nothing tied to the map after the lock is
    // released.
    return it->second;
}

}  // namespace kenvor::devservice
