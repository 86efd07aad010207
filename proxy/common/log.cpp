/*
 * Builds each log line from an optional timestamp, an upper-case level label and the escaped text,
 * then writes it under the mutex to the configured file or to stderr. configure() swaps the file
 * and settings under the same mutex, so each line goes wholly to either the old output or the new
 * one.
 */
#include "proxy/common/log.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "proxy/common/errors.h"
#include "proxy/common/text.h"

namespace kenvor::proxy {

namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"trace", "debug", "info", "warn",
                                                         "error", "fatal", "panic"};
constexpr std::array<std::string_view, 7> kLevelLabels = {"TRACE", "DEBUG", "INFO", "WARN",
                                                          "ERROR", "FATAL", "PANIC"};

}  // namespace

// The index into kLevelNames is the enum value, so both arrays must keep the enum's order: "warn"
// at index 3 gives LogLevel::warn.
bool parseLogLevel(std::string_view text, LogLevel& level) {
    for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
        if (kLevelNames[i] == text) {
            level = static_cast<LogLevel>(i);
            return true;
        }
    }
    return false;
}

Logger::Logger() : _level(LogLevel::warn) {}

Logger::~Logger() {
    if (_file != nullptr) {
        std::fclose(_file);
    }
}

void Logger::configure(bool disabled, LogLevel level, const std::string& output, bool timestamp) {
    // The file is opened before locking, so a failed open throws with the old output and settings
    // untouched.
    std::FILE* file = nullptr;
    if (!disabled && !output.empty()) {
        file = std::fopen(output.c_str(), "a");
        if (file == nullptr) {
            throw std::runtime_error("open log file " + output + ": " + errnoText(errno));
        }
    }
    std::lock_guard lock(_mutex);
    if (_file != nullptr) {
        std::fclose(_file);
    }
    _file = file;
    _disabled = disabled;
    _level = level;
    _timestamp = timestamp;
}

void Logger::write(LogLevel level, std::string_view text) {
    if (!enabled(level)) {
        return;
    }
    std::string line;
    line.reserve(text.size() + 40);
    if (_timestamp) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[40];
        // The offset from UTC comes first, then date and time, with a trailing space before the
        // label.
        std::strftime(stamp, sizeof stamp, "%z %Y-%m-%d %H:%M:%S ", &local);
        line += stamp;
    }
    line += kLevelLabels[static_cast<std::size_t>(level)];
    line += ' ';
    // Log lines carry names and bytes from clients and servers.
    line += escapeForLog(text);
    line += '\n';
    // Only the write and flush are locked, so formatting runs in parallel; flushing each line
    // pushes it out at once.
    std::lock_guard lock(_mutex);
    std::FILE* out = _file != nullptr ? _file : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace kenvor::proxy
