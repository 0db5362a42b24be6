// SPDX-License-Identifier: GPL-3.0-or-later
// StrToInt against a plain reading of its documented rules: every input either
// gives the value the rules give, or raises EConvertError with the runtime's
// message when the rules refuse it. Any other exception, a wrong value, or a
// value where the rules refuse is a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/exceptions.h"
#include "platform/str_to_int.h"

namespace {

bool IsDecimal(char c) {
    return c >= '0' && c <= '9';
}

bool IsHex(char c) {
    return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Compares digit strings by value (no leading zeros) to avoid arithmetic that
// could itself overflow.
bool AtMost(std::string_view digits, std::string_view limit) {
    return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

std::string_view WithoutLeadingZeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') {
        digits.remove_prefix(1);
    }
    return digits;
}

std::optional<std::int32_t> Reference(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    std::string_view rest = text.substr(i);
    if (!rest.empty() && rest.front() == '$') {
        const std::string_view digits = rest.substr(1);
        for (const char c : digits) {
            if (!IsHex(c)) {
                return std::nullopt;
            }
        }
        const std::string_view significant = WithoutLeadingZeros(digits);
        if (digits.empty() || significant.size() > 8) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(
            static_cast<std::uint32_t>(std::stoul(std::string(significant), nullptr, 16)));
    }
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    for (const char c : rest) {
        if (!IsDecimal(c)) {
            return std::nullopt;
        }
    }
    const std::string_view significant = WithoutLeadingZeros(rest);
    if (rest.empty() || !AtMost(significant, "2147483647")) {
        return std::nullopt;
    }
    const long long magnitude = std::stoll(std::string(significant));
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> expected = Reference(text);
    try {
        const std::int32_t value = platform::StrToInt(text);
        FUZZ_CHECK(expected.has_value(),
                   "accepted " + fuzz_support::Escaped(text) + " as " + std::to_string(value));
        FUZZ_CHECK(value == *expected, fuzz_support::Escaped(text) + " gave " +
                                           std::to_string(value) + ", expected " +
                                           std::to_string(*expected));
    } catch (const platform::EConvertError& error) {
        FUZZ_CHECK(!expected.has_value(), "refused " + fuzz_support::Escaped(text) + ", expected " +
                                              std::to_string(*expected));
        // what() is a C string: a NUL in the text ends the message there.
        std::string message = "'" + std::string(text) + "' is not a valid integer value";
        message.resize(std::min(message.size(), message.find('\0')));
        FUZZ_CHECK(error.what() == message, "message " + fuzz_support::Escaped(error.what()));
    }
    return 0;
}
