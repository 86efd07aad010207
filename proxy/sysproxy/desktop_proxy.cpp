/*
 * Points the desktop's proxy settings at a local host and port and puts them back, for GNOME
 * through the gsettings command and for KDE by editing the kioslaverc INI file. Each backend's
 * snapshot records the current values as JSON, point overwrites them, and restore writes a
 * snapshot back, so a caller takes the snapshot before calling point. presentDesktops returns one
 * backend for each desktop whose settings it finds. A failing gsettings call or file operation
 * throws std::runtime_error.
 */
#include "proxy/sysproxy/desktop_proxy.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "proxy/common/errors.h"
#include "proxy/sysproxy/command.h"

namespace kenvor::proxy {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGnomeSchema = "org.gnome.system.proxy";

struct GnomeKey {
    const char* schema;
    const char* key;
};

constexpr GnomeKey kGnomeKeys[] = {
    {"org.gnome.system.proxy", "mode"},       {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.http", "host"},  {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"}, {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"}, {"org.gnome.system.proxy.socks", "port"},
};

// Returns the output without trailing newlines. A failure to start, a timeout or a nonzero exit
// throws, with the whole command line in the message. The text get prints is what set accepts
// back, which restore relies on.
std::string gsettings(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"gsettings"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = runCommand(argv);
    if (!result || result->exitCode != 0) {
        std::string what = "gsettings";
        for (const auto& arg : args) {
            what += " " + arg;
        }
        throw std::runtime_error(what + ": failed");
    }
    while (!result->output.empty() && result->output.back() == '\n') {
        result->output.pop_back();
    }
    return result->output;
}

class GnomeProxy : public DesktopProxy {
public:
    const char* name() const override { return "gnome"; }

    // Keys are "schema key", for example "org.gnome.system.proxy.http port"; each value is the raw
    // text gsettings printed.
    nlohmann::json snapshot() const override {
        nlohmann::json values = nlohmann::json::object();
        for (const auto& [schema, key] : kGnomeKeys) {
            values[std::string(schema) + " " + key] = gsettings({"get", schema, key});
        }
        return values;
    }

    void point(const std::string& host, std::uint16_t port) const override {
        // gsettings parses values as GVariant text, so the host needs single quotes to be a
        // string, while the port stays bare as a number.
        const std::string quotedHost = "'" + host + "'";
        const std::string portText = std::to_string(port);
        for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                                   "org.gnome.system.proxy.socks"}) {
            gsettings({"set", schema, "host", quotedHost});
            gsettings({"set", schema, "port", portText});
        }
        // The mode is set last, after all three host and port pairs, so the desktop switches to
        // manual only once the addresses are in place.
        gsettings({"set", kGnomeSchema, "ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"});
        gsettings({"set", kGnomeSchema, "mode", "'manual'"});
    }

    void restore(const nlohmann::json& snapshot) const override {
        // The mode last, so that the desktop never uses a half-restored proxy.
        for (auto it = std::rbegin(kGnomeKeys); it != std::rend(kGnomeKeys); ++it) {
            const auto value = snapshot.find(std::string(it->schema) + " " + it->key);
            if (value != snapshot.end() && value->is_string()) {
                gsettings({"set", it->schema, it->key, value->get<std::string>()});
            }
        }
    }
};

constexpr const char* kKdeSection = "[Proxy Settings]";
// This order is the order of every IniValues list, and so the order in which missing keys are
// appended to the file.
constexpr const char* kKdeKeys[] = {"ProxyType", "httpProxy", "httpsProxy", "socksProxy",
                                    "NoProxyFor"};

using IniValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Tries XDG_CONFIG_HOME, then HOME/.config, and returns an empty path when neither is set.
// presentDesktops checks for that empty path.
fs::path kioslavercPath() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
        return fs::path(config) / "kioslaverc";
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return fs::path(home) / ".config" / "kioslaverc";
    }
    return {};
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Any line that starts with '[' ends the current section. Headers are then compared as whole
// lines, brackets included, so trailing spaces prevent a match.
bool isSectionLine(const std::string& line) {
    return !line.empty() && line.front() == '[';
}

// The key of a "key=value" line, "" for any other line.
std::string keyOf(const std::string& line) {
    // The key is the text before the first '=' exactly as written, so "ProxyType = 1" has the key
    // "ProxyType " and matches no proxy key.
    const auto equals = line.find('=');
    return equals == std::string::npos ? std::string() : line.substr(0, equals);
}

// The values of the proxy keys in `section` of the INI text; absent keys are absent.
IniValues iniValues(const std::string& text, const char* section) {
    // When a key appears more than once in the section, or the section appears more than once, the
    // last value read wins.
    IniValues values;
    for (const char* key : kKdeKeys) {
        values.emplace_back(key, std::nullopt);
    }
    bool inside = false;
    for (const auto& line : splitLines(text)) {
        if (isSectionLine(line)) {
            inside = line == section;
            continue;
        }
        const std::string key = keyOf(line);
        for (auto& [name, value] : values) {
            if (inside && key == name) {
                value = line.substr(key.size() + 1);
            }
        }
    }
    return values;
}

bool hasSection(const std::string& text, const char* section) {
    for (const auto& line : splitLines(text)) {
        if (line == section) {
            return true;
        }
    }
    return false;
}

// The INI text with `values` set (or removed, when absent) in `section`; every
// other line stays as it was. With `keepSection` false, the section's header
// goes too when nothing is left in it.
std::string withIniValues(const std::string& text, const char* section, const IniValues& values,
                          bool keepSection = true) {
    // Each key is rewritten at its first line inside the section, and later duplicates of it are
    // dropped. Keys never met are appended just before the next header, or at the end of the file.
    // For example, "[Proxy Settings]\nProxyType=0\n[Other]\n" with ProxyType=1 and httpProxy=x
    // becomes "[Proxy Settings]\nProxyType=1\nhttpProxy=x\n[Other]\n".
    std::vector<std::string> lines = splitLines(text);
    std::vector<std::string> out;
    std::vector<bool> written(values.size(), false);
    bool inside = false;
    auto writeMissing = [&] {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!written[i] && values[i].second) {
                out.push_back(values[i].first + "=" + *values[i].second);
                written[i] = true;
            }
        }
    };
    bool sectionSeen = false;
    for (const auto& line : lines) {
        if (isSectionLine(line)) {
            if (inside) {
                writeMissing();
            }
            inside = line == section;
            sectionSeen = sectionSeen || inside;
            out.push_back(line);
            continue;
        }
        const std::string key = keyOf(line);
        bool replaced = false;
        for (std::size_t i = 0; inside && i < values.size(); ++i) {
            if (key == values[i].first) {
                if (values[i].second && !written[i]) {
                    out.push_back(key + "=" + *values[i].second);
                }
                // A key is marked written even when its value is absent, so the line is deleted
                // and is neither re-added nor kept in a later duplicate.
                written[i] = true;
                replaced = true;
            }
        }
        if (!replaced) {
            out.push_back(line);
        }
    }
    if (inside) {
        writeMissing();
    } else if (!sectionSeen) {
        // The section is created only when at least one value is present, so a restore that
        // removes every key adds no empty section.
        bool any = false;
        for (const auto& value : values) {
            any = any || value.second.has_value();
        }
        if (any) {
            out.push_back(section);
            writeMissing();
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // A header counts as empty when the next line is another header or the end of the file.
        // With keepSection false, every such copy of the header is dropped.
        const bool emptySection =
            out[i] == section && (i + 1 == out.size() || isSectionLine(out[i + 1]));
        if (!(emptySection && !keepSection)) {
            joined += out[i] + "\n";
        }
    }
    // getline strips the final newline, and every line is rejoined with "\n", so the last one is
    // taken off again when the input had none. Empty input ends with a newline.
    if (!text.empty() && text.back() != '\n' && !joined.empty()) {
        joined.pop_back();
    }
    return joined;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("read " + path.string() + ": " + errnoText(errno));
    }
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Replaces the file in one step, so that KDE never reads half of it.
void replaceText(const fs::path& path, const std::string& text) {
    // The temporary file sits next to the target, so rename replaces the target in one step on the
    // same filesystem.
    const fs::path temporary = path.string() + ".kenvor-new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            throw std::runtime_error("write " + temporary.string() + ": " + errnoText(errno));
        }
    }
    std::error_code error;
    // Copies the old file's mode onto the new one. Each non-throwing call clears error on success,
    // so only the outcome of rename decides the throw.
    fs::permissions(temporary, fs::status(path, error).permissions(), error);
    fs::rename(temporary, path, error);
    if (error) {
        throw std::runtime_error("replace " + path.string() + ": " + error.message());
    }
}

class KdeProxy : public DesktopProxy {
public:
    const char* name() const override { return "kde"; }

    // Absent keys become JSON null. The entry under the section name records whether the section
    // existed, so that restore can remove a header that point created.
    nlohmann::json snapshot() const override {
        const std::string text = readText(kioslavercPath());
        nlohmann::json values = nlohmann::json::object();
        for (const auto& [key, value] : iniValues(text, kKdeSection)) {
            values[key] = value ? nlohmann::json(*value) : nlohmann::json();
        }
        values[kKdeSection] = hasSection(text, kKdeSection);
        return values;
    }

    void point(const std::string& host, std::uint16_t port) const override {
        const std::string address = host + " " + std::to_string(port);
        const IniValues values{
            {"ProxyType", "1"},
            {"httpProxy", "http://" + address},
            {"httpsProxy", "http://" + address},
            {"socksProxy", "socks://" + address},
            {"NoProxyFor", "localhost,127.0.0.0/8,::1"},
        };
        const fs::path path = kioslavercPath();
        replaceText(path, withIniValues(readText(path), kKdeSection, values));
    }

    void restore(const nlohmann::json& snapshot) const override {
        IniValues values;
        for (const char* key : kKdeKeys) {
            const auto value = snapshot.find(key);
            // A null or non-string value becomes a removal, so keys that were absent before point
            // are deleted again.
            if (value != snapshot.end() && value->is_string()) {
                values.emplace_back(key, value->get<std::string>());
            } else {
                values.emplace_back(key, std::nullopt);
            }
        }
        // A snapshot without the flag keeps the header.
        const bool hadSection = snapshot.value(kKdeSection, true);
        const fs::path path = kioslavercPath();
        replaceText(path, withIniValues(readText(path), kKdeSection, values, hadSection));
    }
};

}  // namespace

std::unique_ptr<DesktopProxy> gnomeProxy() {
    return std::make_unique<GnomeProxy>();
}

std::unique_ptr<DesktopProxy> kdeProxy() {
    return std::make_unique<KdeProxy>();
}

std::vector<std::unique_ptr<DesktopProxy>> presentDesktops() {
    std::vector<std::unique_ptr<DesktopProxy>> desktops;
    // GNOME counts as present whenever gsettings knows the proxy schema, whichever desktop is
    // running.
    const auto schema = runCommand({"gsettings", "list-keys", kGnomeSchema});
    if (schema && schema->exitCode == 0) {
        desktops.push_back(gnomeProxy());
    }
    std::error_code error;
    // An error while checking the file counts as absence, so detection never throws.
    if (const fs::path path = kioslavercPath(); !path.empty() && fs::is_regular_file(path, error)) {
        desktops.push_back(kdeProxy());
    }
    return desktops;
}

}  // namespace kenvor::proxy
