// SPDX-License-Identifier: GPL-3.0-or-later
// What the parts of the FAT engine share: byte buffers and their views, the
// one way they fail, and the forms their messages take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fat/block_device.h"
#include "fat/fat_volume.h"

namespace fat {

using Reason = ImageError::Reason;
using Bytes = std::vector<std::uint8_t>;

inline std::span<std::byte> Writable(std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<std::byte*>(data), size};
}
inline std::span<const std::byte> Readable(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const std::byte*>(data), size};
}

[[noreturn]] inline void Fail(Reason reason, const std::string& message) {
    throw ImageError(reason, message);
}

// 1234567 as "1,234,567".
inline std::string WithThousands(std::uint64_t v) {
    // Built front to back by appending: GCC 12 at -O3 takes an insert into
    // the middle of a string for an overlapping copy and warns (-Wrestrict).
    const std::string digits = std::to_string(v);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped += ',';
        }
        grouped += digits[i];
    }
    return grouped;
}

// "\TESSARY\LOGO.SYS" for {"TESSARY"} and "LOGO.SYS"; "\TESSARY" for the
// folder alone.
inline std::string JoinPath(const DirPath& folder, std::string_view name = {}) {
    std::string path = "\\";
    for (const std::string& part : folder) {
        path += part;
        path += '\\';
    }
    path += name;
    if (path.size() > 1 && name.empty()) {
        path.pop_back();
    }
    return path;
}

}  // namespace fat
