// SPDX-License-Identifier: GPL-3.0-or-later
// VFAT long names, read. Windows 95 stores UCS-2, so surrogate pairs are not
// joined.
#include "fat_long_names.h"

#include "fat/byte_order.h"

namespace fat {
namespace {

// Where the 13 units of a long-name entry lie in its 32 bytes.
constexpr int kUnitOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr int kUnitsPerEntry = 13;
// 255 characters at most, in 13 a piece.
constexpr int kMaxOrdinal = 20;

void AppendUtf8(std::string& out, std::uint32_t unit) {
    if (unit < 0x80) {
        out += static_cast<char>(unit);
    } else if (unit < 0x800) {
        out += static_cast<char>(0xC0 | (unit >> 6));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (unit >> 12));
        out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    }
}

}  // namespace

std::uint8_t ShortNameChecksum(const std::uint8_t* name11) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    }
    return sum;
}

void LongNameRun::Add(const std::uint8_t* e) {
    const int ordinal = e[0] & 0x1F;
    if ((e[0] & 0x40) != 0) {
        if (ordinal < 1 || ordinal > kMaxOrdinal) {
            expected_ = 0;
            return;
        }
        units_.assign(static_cast<std::size_t>(ordinal) * kUnitsPerEntry, 0xFFFF);
        checksum_ = e[13];
        expected_ = ordinal;
    } else if (expected_ <= 0 || ordinal != expected_ || e[13] != checksum_) {
        expected_ = 0;
        return;
    }
    for (int k = 0; k < kUnitsPerEntry; ++k) {
        units_[static_cast<std::size_t>((ordinal - 1) * kUnitsPerEntry + k)] =
            Le16(e + kUnitOffsets[k]);
    }
    --expected_;
    if (expected_ == 0) {
        expected_ = -1;  // complete: the short entry must follow at once
    }
}

std::string LongNameRun::TakeFor(const std::uint8_t* short_entry) {
    const bool complete = expected_ == -1 && ShortNameChecksum(short_entry) == checksum_;
    expected_ = 0;
    std::string text;
    if (!complete) {
        return text;
    }
    for (const std::uint16_t unit : units_) {
        if (unit == 0) {
            break;
        }
        AppendUtf8(text, unit);
    }
    return text;
}

}  // namespace fat
