#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace kenvor::proxy {

enum class LogLevel { trace, debug, info, warn, error, fatal, panic };

// Parses "trace" ... "panic"; returns false for anything else.
bool parseLogLevel(std::string_view text, LogLevel& level);

// The log of one proxy core instance: lines at or above a level, to the
// console or to a file, with or without a timestamp. Thread-safe.
class Logger {
public:
    // A logger that writes warnings and above to stderr.
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Applies the configuration's log section. Throws std::runtime_error when
    // the output file cannot be opened.
    void configure(bool disabled, LogLevel level, const std::string& output, bool timestamp);

    bool enabled(LogLevel level) const { return !_disabled && level >= _level; }
    void write(LogLevel level, std::string_view text);

    void trace(std::string_view text) { write(LogLevel::trace, text); }
    void debug(std::string_view text) { write(LogLevel::debug, text); }
    void info(std::string_view text) { write(LogLevel::info, text); }
    void warn(std::string_view text) { write(LogLevel::warn, text); }
    void error(std::string_view text) { write(LogLevel::error, text); }

private:
    std::mutex _mutex;
    bool _disabled = false;
    LogLevel _level = LogLevel::info;
    bool _timestamp = false;
    std::FILE* _file = nullptr;  // owned when not stderr
};

}  // namespace kenvor::proxy
