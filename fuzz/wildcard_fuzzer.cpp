// SPDX-License-Identifier: GPL-3.0-or-later
// MatchesWildcard. Input: the pattern, a NUL byte, then the name (no NUL: the
// whole input is the pattern and the name is empty).
//
// Small inputs are checked against a memoised reading of the documented rule;
// every input, however long, must be answered in time (a backtracking matcher
// that goes exponential on "*a*a*a*...b" trips libFuzzer's -timeout).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/find_file.h"

namespace {

constexpr std::size_t kReferenceLimitBytes = 64;

char Fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// matches[p][n]: does pattern[p..] match name[n..]?
bool PlainReference(std::string_view pattern, std::string_view name) {
    const std::size_t columns = name.size() + 1;
    std::vector<char> matches((pattern.size() + 1) * columns, 0);
    auto at = [&](std::size_t p, std::size_t n) -> char& { return matches[p * columns + n]; };
    at(pattern.size(), name.size()) = 1;
    for (std::size_t p = pattern.size(); p-- > 0;) {
        for (std::size_t n = name.size() + 1; n-- > 0;) {
            if (pattern[p] == '*') {
                at(p, n) = at(p + 1, n) || (n < name.size() && at(p, n + 1));
            } else if (n < name.size() &&
                       (pattern[p] == '?' || Fold(pattern[p]) == Fold(name[n]))) {
                at(p, n) = at(p + 1, n + 1);
            }
        }
    }
    return at(0, 0) != 0;
}

bool Reference(std::string_view pattern, std::string_view name) {
    if (PlainReference(pattern, name)) {
        return true;
    }
    return pattern.ends_with(".*") && PlainReference(pattern.substr(0, pattern.size() - 2), name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view pattern = input.substr(0, split);
    const std::string_view name =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const bool matched = platform::MatchesWildcard(pattern, name);
    if (pattern.size() <= kReferenceLimitBytes && name.size() <= kReferenceLimitBytes) {
        FUZZ_CHECK(matched == Reference(pattern, name),
                   "pattern " + fuzz_support::Escaped(pattern) + " name " +
                       fuzz_support::Escaped(name) + (matched ? " matched" : " did not match"));
    }
    // Rules that hold for every name, whatever its length: "*" and "*.*" take
    // all, and a name matches itself in any case (a '*' or '?' in it included).
    FUZZ_CHECK(platform::MatchesWildcard("*", name), "\"*\" missed " + fuzz_support::Escaped(name));
    FUZZ_CHECK(platform::MatchesWildcard("*.*", name),
               "\"*.*\" missed " + fuzz_support::Escaped(name));
    std::string upper(name);
    for (char& c : upper) {
        c = Fold(c);
    }
    FUZZ_CHECK(platform::MatchesWildcard(upper, name),
               "a name missed itself: " + fuzz_support::Escaped(name));
    return 0;
}
