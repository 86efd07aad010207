/*
 * Saves the desktops' proxy values before pointing them at a listener, and puts them back later.
 * set() writes a JSON snapshot keyed by desktop name, flushes it, then writes an empty marker
 * file, and only then changes the desktops. restore() acts only while the marker exists: it hands
 * each part of the snapshot back to its desktop and then deletes both files. set() calls restore()
 * first, and so does the destructor, so a marker left by a crashed run is undone before a new
 * snapshot is taken; otherwise the new snapshot would record the listener's own setting.
 */
#include "proxy/sysproxy/system_proxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "proxy/common/errors.h"
#include "proxy/sysproxy/desktop_proxy.h"

namespace kenvor::proxy {

namespace fs = std::filesystem;

namespace {

// Writes `content` to a new owner-only file and flushes it to the disk, so
// that the snapshot is there before the marker says it is needed.
void writePrivateFile(const fs::path& path, const std::string& content) {
    // O_TRUNC empties a file left from before; the 0600 mode only takes effect when the file is
    // created here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("open " + path.string() + ": " + errnoText(errno));
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        // An interrupted write is retried. Any other error closes the descriptor before throwing.
        if (n < 0 && errno != EINTR) {
            const int error = errno;
            ::close(fd);
            throw std::runtime_error("write " + path.string() + ": " + errnoText(error));
        }
        written += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ::fsync(fd);
    ::close(fd);
}

// Maps a snapshot key back to its desktop. An unknown key gives null, and restoreFrom() skips it.
std::unique_ptr<DesktopProxy> desktopNamed(const std::string& name) {
    if (name == "gnome") {
        return gnomeProxy();
    }
    if (name == "kde") {
        return kdeProxy();
    }
    return nullptr;
}

}  // namespace

// An empty result makes set() log a warning and change nothing, and makes restore() return at
// once.
fs::path SystemProxy::defaultStateDir() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
        return fs::path(state) / "kenvor-proxy";
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return fs::path(home) / ".local" / "state" / "kenvor-proxy";
    }
    return {};
}

SystemProxy::SystemProxy(Logger& log, fs::path stateDir)
    : _log(log), _stateDir(std::move(stateDir)) {}

// Puts the desktop back whenever the object goes away, not only when restore() is called
// explicitly.
SystemProxy::~SystemProxy() {
    restore();
}

fs::path SystemProxy::markerPath() const {
    return _stateDir / "system-proxy.active";
}

fs::path SystemProxy::snapshotPath() const {
    return _stateDir / "system-proxy.json";
}

void SystemProxy::set(const std::string& host, std::uint16_t port) {
    if (_stateDir.empty()) {
        _log.warn("system proxy: no state folder (HOME is not set); the desktop's proxy stays");
        return;
    }
    std::error_code error;
    fs::create_directories(_stateDir, error);
    // owner_all gives mode 0700, keeping the snapshot folder private to the user.
    fs::permissions(_stateDir, fs::perms::owner_all, error);
    if (error) {
        _log.warn("system proxy: state folder " + _stateDir.string() + ": " + error.message());
        return;
    }
    // Undoes a previous run's change first, so the snapshot taken next holds the user's own
    // values.
    restore();
    const auto desktops = presentDesktops();
    if (desktops.empty()) {
        _log.warn("system proxy: no desktop proxy setting found (GNOME or KDE)");
        return;
    }
    nlohmann::json snapshot = nlohmann::json::object();
    try {
        for (const auto& desktop : desktops) {
            snapshot[desktop->name()] = desktop->snapshot();
        }
        // The snapshot is flushed before the marker exists. A crash between the two leaves a
        // snapshot without a marker, which restore() deletes without applying it.
        writePrivateFile(snapshotPath(), snapshot.dump(2));
        writePrivateFile(markerPath(), "");
    } catch (const std::exception& failure) {
        _log.warn(std::string("system proxy: save the present setting: ") + failure.what());
        // Nothing has been changed yet, so returning leaves the desktops exactly as they were.
        return;
    }
    // A failure on one desktop is only logged, and the others are still pointed. The snapshot
    // already holds all of them.
    for (const auto& desktop : desktops) {
        try {
            desktop->point(host, port);
            _log.info(std::string("system proxy: ") + desktop->name() + " set to " +
                      joinHostPort(host, port));
        } catch (const std::exception& failure) {
            _log.warn(std::string("system proxy: set ") + desktop->name() + ": " + failure.what());
        }
    }
}

void SystemProxy::restore() {
    if (_stateDir.empty()) {
        return;
    }
    std::error_code error;
    if (!fs::exists(markerPath(), error)) {
        // A snapshot without a marker was taken by a run that stopped before
        // it changed anything.
        fs::remove(snapshotPath(), error);
        return;
    }
    nlohmann::json snapshot;
    try {
        std::ifstream in(snapshotPath(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        // A parse failure leaves `snapshot` null. The marker and the snapshot are then still
        // deleted, so a broken file is not tried again on every start.
        snapshot = nlohmann::json::parse(content.str());
    } catch (const std::exception& failure) {
        _log.warn(std::string("system proxy: saved setting unreadable: ") + failure.what());
    }
    if (snapshot.is_object()) {
        restoreFrom(snapshot);
    }
    fs::remove(markerPath(), error);
    fs::remove(snapshotPath(), error);
}

void SystemProxy::restoreFrom(const nlohmann::json& snapshot) {
    // Keys are the name() values that set() used. A part whose value is not an object is skipped.
    for (const auto& [name, values] : snapshot.items()) {
        const auto desktop = desktopNamed(name);
        if (!desktop || !values.is_object()) {
            continue;
        }
        try {
            desktop->restore(values);
            _log.info("system proxy: " + name + " restored");
        } catch (const std::exception& failure) {
            _log.warn("system proxy: restore " + name + ": " + failure.what());
        }
    }
}

}  // namespace kenvor::proxy
