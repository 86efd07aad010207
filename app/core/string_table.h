#pragma once

#include <array>
#include <span>

namespace kenvor {

// One key of the string table with its texts in the order of AppLocale:
// Simplified Chinese, Traditional Chinese, English (UTF-8).
struct StringTableRow {
    const char* key;
    std::array<const char*, 3> texts;
};

// Every user-visible text of the client, compiled in.
std::span<const StringTableRow> stringTable();

}  // namespace kenvor
