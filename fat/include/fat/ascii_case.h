// SPDX-License-Identifier: GPL-3.0-or-later
// Case folding for names the Windows side compares without regard to case.
// Only ASCII letters fold: the host's bytes carry no code page to go by.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace fat {

inline char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string AsciiUpper(std::string_view text) {
    std::string upper(text);
    std::ranges::transform(upper, upper.begin(), [](char c) { return AsciiUpper(c); });
    return upper;
}

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
}

}  // namespace fat
