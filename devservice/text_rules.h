#pragma once

#include <cstdint>
#include <string>

namespace kenvor::devservice {

std::string trimmed(const std::string& text);
std::string lowercased(std::string text);

// The client's own input rules, enforced again here: an e-mail address of the form
// name@host.tld (under 255 characters), and a password of at least 8 characters on one line
// with at least one ASCII letter and one digit.
bool isValidEmail(const std::string& text);
bool followsPasswordRule(const std::string& password);

// An address as accounts and codes are keyed by: trimmed and in lower case.
std::string normalizedEmail(const std::string& address);

extern const char* const kPasswordRuleMessage;

int64_t nowMs();
// "2025-03-01T08:05:09Z"
std::string isoTime(int64_t ms);

}  // namespace kenvor::devservice
