#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <string>

namespace kenvor {

// What kind of failure a raw error text of the proxy core describes.
enum class TunnelErrorKind {
    tunBusy,
    permission,
    network,
    config,
    missingCore,
    timeout,
    crashed,
    unknown
};

TunnelErrorKind classifyTunnelError(const std::optional<QString>& raw);

// The kind's sentence in the current language.
QString tunnelErrorMessage(TunnelErrorKind kind);
// The short code support staff ask for, such as "E-NET".
QString tunnelErrorCode(TunnelErrorKind kind);

// The sentence for a raw error text followed by its code in parentheses.
QString friendlyTunnelError(const std::optional<QString>& raw);

// Why a tunnel backend could not start, as the user reads it.
class TunnelStartException : public std::exception {
public:
    explicit TunnelStartException(QString message);

    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::string _what;
};

}  // namespace kenvor
