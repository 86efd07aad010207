/*
 * Keeps selector choices, the defaults they were made against and downloaded rule sets in three
 * maps, persisted as one JSON file. load() fills the maps from disk. Each setter changes its map
 * and rewrites the whole file while holding the mutex that also guards every read. Rule set
 * content is stored base64-encoded and its update time as whole seconds since the epoch.
 */
#include "proxy/cache/cache_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "proxy/common/errors.h"
#include "proxy/common/text.h"

namespace kenvor::proxy {

CacheFile::CacheFile(std::string path) : _path(std::move(path)) {}

std::string CacheFile::load() {
    std::ifstream in(_path, std::ios::binary);
    // A missing or unreadable file is an empty cache, with no warning.
    if (!in) {
        return {};
    }
    std::stringstream text;
    text << in.rdbuf();
    // The lock covers only the decoding, not the file read.
    std::lock_guard lock(_mutex);
    try {
        auto document = nlohmann::json::parse(text.str());
        // Named: items() of a temporary would outlive it in the loop.
        const auto selected = document.value("selected", nlohmann::json::object());
        for (const auto& [group, member] : selected.items()) {
            // Each member must be a JSON string; anything else throws and empties the cache.
            _selected[group] = member.get<std::string>();
        }
        const auto defaults = document.value("selected_defaults", nlohmann::json::object());
        for (const auto& [group, member] : defaults.items()) {
            _selectedDefaults[group] = member.get<std::string>();
        }
        const auto ruleSets = document.value("rule_sets", nlohmann::json::object());
        for (const auto& [tag, entry] : ruleSets.items()) {
            // Each entry needs "content" in valid base64 and an integer "updated"; a missing key
            // throws through at().
            auto content = base64Decode(entry.at("content").get<std::string>());
            if (!content) {
                throw std::runtime_error("damaged rule set " + tag);
            }
            _ruleSets[tag] = {std::move(*content),
                              std::chrono::system_clock::time_point(
                                  std::chrono::seconds(entry.at("updated").get<std::int64_t>()))};
        }
    } catch (const std::exception& error) {
        // All three maps are emptied together, so no entry of a damaged file survives, even ones
        // read before the error.
        _selected.clear();
        _selectedDefaults.clear();
        _ruleSets.clear();
        return "cache file " + _path + " is damaged and starts empty: " + error.what();
    }
    return {};
}

std::optional<std::string> CacheFile::selected(const std::string& group,
                                               const std::string& defaultMember) const {
    std::lock_guard lock(_mutex);
    auto it = _selected.find(group);
    if (it == _selected.end()) {
        return std::nullopt;
    }
    auto made = _selectedDefaults.find(group);
    // A stored default that differs from the current one drops the choice. For example, "B" chosen
    // against default "A" yields none once the default is "C". A choice with no stored default
    // stands.
    if (made != _selectedDefaults.end() && made->second != defaultMember) {
        return std::nullopt;
    }
    return it->second;
}

void CacheFile::setSelected(const std::string& group, const std::string& member,
                            const std::string& defaultMember) {
    std::lock_guard lock(_mutex);
    // Both maps change under the lock before saving, so the stored default always pairs with its
    // choice. If save() throws, the maps keep the change.
    _selected[group] = member;
    _selectedDefaults[group] = defaultMember;
    save();
}

std::optional<CacheFile::RuleSetEntry> CacheFile::ruleSet(const std::string& tag) const {
    std::lock_guard lock(_mutex);
    auto it = _ruleSets.find(tag);
    if (it == _ruleSets.end()) {
        return std::nullopt;
    }
    return it->second;
}

void CacheFile::setRuleSet(const std::string& tag, RuleSetEntry entry) {
    std::lock_guard lock(_mutex);
    _ruleSets[tag] = std::move(entry);
    save();
}

// Runs with _mutex held by the setters and rebuilds the whole document from the maps each time.
void CacheFile::save() {
    nlohmann::json document = {{"selected", _selected},
                               {"selected_defaults", _selectedDefaults},
                               {"rule_sets", nlohmann::json::object()}};
    for (const auto& [tag, entry] : _ruleSets) {
        document["rule_sets"][tag] = {{"content", base64Encode(entry.content)},
                                      {"updated", std::chrono::duration_cast<std::chrono::seconds>(
                                                      entry.updated.time_since_epoch())
                                                      .count()}};
    }
    // The document is written to "<path>.tmp" and renamed over the file, so the file on disk holds
    // either the old or the new document whole.
    std::string temporary = _path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << document.dump();
        // A failed flush is reported before the temporary replaces anything.
        if (!out.flush()) {
            throw std::runtime_error("write cache file " + temporary + ": " + errnoText(errno));
        }
    }
    if (std::rename(temporary.c_str(), _path.c_str()) != 0) {
        throw std::runtime_error("write cache file " + _path + ": " + errnoText(errno));
    }
}

}  // namespace kenvor::proxy
