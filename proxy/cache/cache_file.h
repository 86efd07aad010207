#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kenvor::proxy {

// What the instance keeps across restarts: the member chosen in each
// selector and the content of downloaded remote rule sets. Stored as one JSON
// file, rewritten (through a temporary file and a rename) on every change.
class CacheFile {
public:
    struct RuleSetEntry {
        std::string content;  // the file as downloaded
        std::chrono::system_clock::time_point updated;
    };

    explicit CacheFile(std::string path);

    // Reads the file; a missing file is an empty cache, a damaged one is
    // replaced (reported through the returned warning text, empty when fine).
    std::string load();

    // The member chosen in `group` while its configured default was
    // `defaultMember`; none when nothing was chosen, or when the configuration
    // has named another default since (a newer choice than the cached one).
    std::optional<std::string> selected(const std::string& group,
                                        const std::string& defaultMember) const;
    void setSelected(const std::string& group, const std::string& member,
                     const std::string& defaultMember);
    std::optional<RuleSetEntry> ruleSet(const std::string& tag) const;
    void setRuleSet(const std::string& tag, RuleSetEntry entry);

private:
    // Writes the file; throws std::runtime_error when it cannot.
    void save();

    std::string _path;
    mutable std::mutex _mutex;
    std::map<std::string, std::string> _selected;
    // The default each choice was made against; files of older versions
    // lack it, and their choices stand.
    std::map<std::string, std::string> _selectedDefaults;
    std::map<std::string, RuleSetEntry> _ruleSets;
};

}  // namespace kenvor::proxy
