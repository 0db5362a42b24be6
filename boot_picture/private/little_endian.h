// SPDX-License-Identifier: GPL-3.0-or-later
// The BMP format's little-endian fields, read from and written to bytes.
// Reading assumes the caller has checked that the field lies inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace boot_picture {

inline std::uint32_t U16At(std::string_view bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + 1])) << 8;
}

inline std::uint32_t U32At(std::string_view bytes, std::size_t offset) {
    return U16At(bytes, offset) | U16At(bytes, offset + 2) << 16;
}

inline std::int32_t S32At(std::string_view bytes, std::size_t offset) {
    return static_cast<std::int32_t>(U32At(bytes, offset));
}

inline void PutU16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

inline void PutU32(std::string& out, std::uint32_t value) {
    PutU16(out, value & 0xFFFF);
    PutU16(out, value >> 16);
}

}  // namespace boot_picture
