// SPDX-License-Identifier: GPL-3.0-or-later
#include "fat/short_name.h"

#include <string>

#include "fat/ascii_case.h"

namespace fat {
namespace {

constexpr std::size_t kStemBytes = 8;
constexpr std::size_t kExtensionBytes = 3;
// The basis keeps this much of the stem before "~1".
constexpr std::size_t kBasisStemBytes = 6;
// Windows 95 counts the tail up this far before it gives up on a name.
constexpr unsigned kMaxTail = 999999;

bool IsShortNameChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return byte < 0x80 && std::string_view("$%'-_@~`!(){}^#&").find(c) != std::string_view::npos;
}

// What a character of a long name becomes in the basis; '\0' when it is
// dropped.
char BasisChar(char c) {
    if (c == ' ') {
        return '\0';
    }
    return IsShortNameChar(c) ? AsciiUpper(c) : '_';
}

}  // namespace

bool IsValidShortName(std::string_view name) {
    const std::size_t dot = name.find('.');
    const std::string_view stem = name.substr(0, dot);
    const std::string_view extension =
        dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (stem.empty() || stem.size() > kStemBytes || extension.size() > kExtensionBytes ||
        (dot != std::string_view::npos && extension.empty())) {
        return false;
    }
    for (const std::string_view part : {stem, extension}) {
        for (const char c : part) {
            if (!IsShortNameChar(c)) {
                return false;
            }
        }
    }
    return true;
}

std::string ShortNameGenerator::Next(std::string_view long_name) {
    while (!long_name.empty() && long_name.front() == '.') {
        long_name.remove_prefix(1);
    }
    const std::size_t last_dot = long_name.rfind('.');
    std::string stem;
    std::string extension;
    for (std::size_t i = 0; i < long_name.size(); ++i) {
        if (long_name[i] == '.') {
            continue;
        }
        const char c = BasisChar(long_name[i]);
        if (c == '\0') {
            continue;
        }
        std::string& part = (last_dot != std::string_view::npos && i > last_dot) ? extension : stem;
        part += c;
    }
    stem.resize(std::min(stem.size(), kBasisStemBytes));
    extension.resize(std::min(extension.size(), kExtensionBytes));
    const std::string dotted_extension = extension.empty() ? "" : "." + extension;

    std::string candidate;
    for (unsigned tail = 1; tail <= kMaxTail; ++tail) {
        // Appended, not "~" + text: GCC 12 at -O3 warns (-Wrestrict) on that.
        std::string tail_text = "~";
        tail_text += std::to_string(tail);
        candidate = stem.substr(0, std::min(stem.size(), kStemBytes - tail_text.size())) +
                    tail_text + dotted_extension;
        if (taken_.insert(candidate).second) {
            return candidate;
        }
    }
    return candidate;  // a folder this full: the last one tried
}

}  // namespace fat
