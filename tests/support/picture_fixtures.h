// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: a proper Windows 95 boot picture built in code (320 by 400,
// 8 bits per pixel, 256 colours, uncompressed), and variants of it.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

inline void PutLittleEndian(std::string* bytes, std::uint32_t value, int size_bytes) {
    for (int i = 0; i < size_bytes; ++i) {
        bytes->push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
    }
}

// `bits_per_pixel` other than 8 makes a picture Windows 95 does not show;
// `shade` tells pictures apart.
inline std::string BootPictureBytes(char shade = '\x10', std::uint16_t bits_per_pixel = 8) {
    constexpr std::uint32_t kWidthPx = 320;
    constexpr std::uint32_t kHeightPx = 400;
    constexpr std::uint32_t kPixelOffset = 14 + 40 + 1024;
    const std::uint32_t pixel_bytes = kWidthPx * kHeightPx * bits_per_pixel / 8;
    std::string bytes = "BM";
    PutLittleEndian(&bytes, kPixelOffset + pixel_bytes, 4);
    PutLittleEndian(&bytes, 0, 4);
    PutLittleEndian(&bytes, kPixelOffset, 4);
    PutLittleEndian(&bytes, 40, 4);
    PutLittleEndian(&bytes, kWidthPx, 4);
    PutLittleEndian(&bytes, kHeightPx, 4);
    PutLittleEndian(&bytes, 1, 2);
    PutLittleEndian(&bytes, bits_per_pixel, 2);
    PutLittleEndian(&bytes, 0, 4);  // uncompressed
    PutLittleEndian(&bytes, pixel_bytes, 4);
    PutLittleEndian(&bytes, 2835, 4);
    PutLittleEndian(&bytes, 2835, 4);
    PutLittleEndian(&bytes, 256, 4);
    PutLittleEndian(&bytes, 0, 4);
    for (std::uint32_t i = 0; i < 256; ++i) {
        PutLittleEndian(&bytes, i * 0x010101u, 4);
    }
    bytes.append(pixel_bytes, shade);
    return bytes;
}

}  // namespace test_support
