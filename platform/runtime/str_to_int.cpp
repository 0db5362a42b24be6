// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/str_to_int.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/exceptions.h"

namespace platform {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The digits of `digits` in `base` (10 or 16), or nothing when there are none,
// a character is no digit, or the value exceeds `limit`.
std::optional<std::uint64_t> ParseDigits(std::string_view digits, int base, std::uint64_t limit) {
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : digits) {
        const int digit = HexDigit(c);
        if (digit < 0 || digit >= base) {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        if (value > limit) {
            return std::nullopt;  // also keeps a long run of digits from overflowing
        }
    }
    return value;
}

std::optional<std::int32_t> Parse(std::string_view text) {
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    if (text.starts_with('$')) {
        const auto value = ParseDigits(text.substr(1), 16, 0xFFFFFFFFu);
        if (!value) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
    }
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) {
        text.remove_prefix(1);
    }
    const auto value = ParseDigits(text, 10, 2147483647u);
    if (!value) {
        return std::nullopt;
    }
    const auto magnitude = static_cast<std::int32_t>(*value);
    return negative ? -magnitude : magnitude;
}

}  // namespace

std::int32_t StrToInt(std::string_view text) {
    if (const auto value = Parse(text)) {
        return *value;
    }
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

}  // namespace platform
