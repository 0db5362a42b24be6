// SPDX-License-Identifier: GPL-3.0-or-later
// Texts for the one-line messages: a name or a reason from outside can hold
// line breaks and other control characters, which would split or garble
// the line.
#pragma once

#include <QString>

#include <string>

namespace logo {

inline std::string OneLine(const std::string& text) {
    std::string line = text;
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
            c = '?';
        }
    }
    return line;
}

inline std::string OneLine(const QString& text) {
    return OneLine(text.toStdString());
}

// A file name in quotes, as the messages show it.
inline std::string QuotedName(const std::string& name) {
    // Built by appending: GCC 12 at -O3 takes `"'" + std::string` for an
    // overlapping copy and warns (-Wrestrict).
    std::string quoted = "'";
    quoted += OneLine(name);
    quoted += '\'';
    return quoted;
}

inline std::string QuotedName(const QString& name) {
    return QuotedName(name.toStdString());
}

}  // namespace logo
