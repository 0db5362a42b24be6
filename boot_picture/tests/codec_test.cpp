// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot_picture/codec.h"
#include "boot_picture/verdict.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using boot_picture::DecodeBootPicture;
using boot_picture::EncodeBootPicture;
using boot_picture::IndexedPicture;
using test_support::TempDir;
using test_support::WriteFile;

// A picture whose every pixel and palette entry differs from its
// neighbours', so that a row, column or channel out of place shows.
IndexedPicture Scrambled(int width_px, int height_px, std::uint32_t first_animated_index) {
    IndexedPicture picture;
    picture.width_px = width_px;
    picture.height_px = height_px;
    picture.first_animated_index = first_animated_index;
    // The fixed seed makes equal arguments give equal pictures; the short palette test relies on
    // this when it builds its picture again to compare.
    std::uint32_t seed = 7;
    const auto next = [&seed] {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on
        // every platform. The top byte is taken because the low bits of such a generator repeat
        // after short periods.
        seed = seed * 1664525u + 1013904223u;
        return static_cast<std::uint8_t>(seed >> 24);
    };
    for (boot_picture::Rgb& c : picture.palette) {
        // Braced initializers are evaluated left to right, so the channels get their values in a
        // fixed order.
        c = {next(), next(), next()};
    }
    picture.indices.resize(static_cast<std::size_t>(width_px) * height_px);
    for (std::uint8_t& index : picture.indices) {
        index = next();
    }
    return picture;
}

// Overwrites four bytes in place, lowest first, so 300 becomes 2C 01 00 00 in hexadecimal. The
// field must lie inside the string, which does not grow.
void PutU32At(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// What an outside program prints, or nothing when it fails.
std::optional<std::string> Output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    std::size_t got = 0;
    // Reads to the end of the output before closing, and appends by count because pixel data may
    // hold zero bytes.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, got);
    }
    // The status is nonzero when the shell cannot find the program as well as when the program
    // fails; text already read is then dropped.
    return ::pclose(pipe) == 0 ? std::optional(text) : std::nullopt;
}

// The colours of the pixels, three bytes each, top row first.
std::string ColoursOf(const IndexedPicture& picture) {
    std::string rgb;
    for (const std::uint8_t index : picture.indices) {
        // An 8-bit index cannot go past the 256 entries, so it needs no check.
        const boot_picture::Rgb& c = picture.palette[index];
        rgb += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
    }
    return rgb;
}

// The same as ImageMagick reads them from the file.
std::optional<std::string> ImageMagickColoursOf(const fs::path& bmp) {
    // The BMP: prefix sets the format whatever the file is called, and rgb:- at depth 8 writes
    // three raw bytes a pixel, the layout ColoursOf builds.
    return Output("convert 'BMP:" + bmp.string() + "' -depth 8 rgb:- 2>/dev/null");
}

TEST(CodecTest, DecodingGivesBackWhatWasEncoded) {
    struct Case {
        const char* name;
        IndexedPicture picture;
        bool proper;
    };
    const std::vector<Case> cases = {
        {"boot picture cycling the last 20", Scrambled(320, 400, 236), true},
        {"boot picture that keeps still", Scrambled(320, 400, 0), true},
        {"odd width, rows padded", Scrambled(3, 2, 7), false},
    };
    for (const Case& c : cases) {
        const std::string bytes = EncodeBootPicture(c.picture);
        // The 3 by 2 picture must survive the round trip although the verdict refuses its size:
        // each of its rows has one byte of padding.
        EXPECT_EQ(boot_picture::JudgeBootPicture(bytes).proper(), c.proper) << c.name;
        const std::optional<IndexedPicture> back = DecodeBootPicture(bytes);
        ASSERT_TRUE(back) << c.name;
        // The comparison covers size, palette, indices and first animated entry. Its plain true or
        // false also keeps a failure from printing the whole picture.
        EXPECT_TRUE(*back == c.picture) << c.name;
    }
}

TEST(CodecTest, ImageMagickSeesTheColoursThatWereEncoded) {
    TempDir dir;
    const IndexedPicture picture = Scrambled(320, 400, 236);
    WriteFile(dir / "OUT.BMP", EncodeBootPicture(picture));
    const std::optional<std::string> seen = ImageMagickColoursOf(dir / "OUT.BMP");
    ASSERT_TRUE(seen) << "ImageMagick's convert did not run";
    EXPECT_TRUE(*seen == ColoursOf(picture));
}

TEST(CodecTest, DecodesThePalettePicturesImageMagickWrites) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> made = {
        {"GRADIENT.BMP", "-size 320x400 gradient:red-blue -type Palette -compress None"},
        {"WIDE.BMP", "-size 33x7 plasma:fractal -type Palette -compress None"},
    };
    for (const auto& [name, options] : made) {
        const fs::path path = dir / name;
        // BMP3: asks ImageMagick for the version 3 header, the 40-byte one.
        ASSERT_TRUE(Output("convert " + options + " 'BMP3:" + path.string() + "'")) << name;
        const std::optional<IndexedPicture> decoded =
            DecodeBootPicture(test_support::ReadFile(path));
        ASSERT_TRUE(decoded) << name;
        // Colours are compared, not indices, since ImageMagick chooses the palette order. An empty
        // optional never equals a string, so a failed conversion fails the test.
        EXPECT_TRUE(ColoursOf(*decoded) == ImageMagickColoursOf(path)) << name;
    }
}

// The same picture stored the ways the verdict refuses but the pixels
// survive: decoded, each gives the picture back.
TEST(CodecTest, DecodesThePixelsOfFilesTheVerdictRefuses) {
    const IndexedPicture picture = Scrambled(320, 400, 236);
    const std::string plain = EncodeBootPicture(picture);
    constexpr std::size_t kPixels = boot_picture::kBootPicturePixelOffsetBytes;

    std::string top_down = plain.substr(0, kPixels);
    // The cast keeps the two's complement bits, which the decoder reads back as a signed -400.
    PutU32At(top_down, 22, static_cast<std::uint32_t>(-400));
    // The encoder stored the bottom row first, so taking the stored rows from last to first puts
    // the top row first. A width of 320 needs no padding, so 320 bytes are a whole row.
    for (std::size_t row = 400; row-- > 0;) {
        top_down += plain.substr(kPixels + row * 320, 320);
    }
    // A version 5 header: 84 more bytes before the palette.
    std::string long_header = plain.substr(0, 54) + std::string(84, '\0') + plain.substr(54);
    // The header length and the pixel offset must both grow by 84, to 124 and 1162, or the decoder
    // would look for the palette or the pixels in the wrong place.
    PutU32At(long_header, 14, 124);
    PutU32At(long_header, 10, kPixels + 84);
    std::string first_past_the_palette = plain;
    PutU32At(first_past_the_palette, 50, 300);
    IndexedPicture still = picture;
    // The decoder passes the field on as stored, without clamping it to 255.
    still.first_animated_index = 300;

    struct Case {
        const char* name;
        std::string bytes;
        IndexedPicture expected;
    };
    const std::vector<Case> cases = {
        {"top-down", top_down, picture},
        {"version 5 header", long_header, picture},
        {"trailing bytes", plain + "trailing", picture},
        {"important colours past 255", first_past_the_palette, still},
    };
    for (const Case& c : cases) {
        const std::optional<IndexedPicture> decoded = DecodeBootPicture(c.bytes);
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_TRUE(*decoded == c.expected) << c.name;
    }
}

TEST(CodecTest, AShortPaletteLeavesTheOtherEntriesBlack) {
    std::string bytes = EncodeBootPicture(Scrambled(320, 400, 0));
    // Only the count of colours used changes; all 256 entries stay in the file, so entry 16 is
    // black because the decoder stops at the count.
    PutU32At(bytes, 46, 16);
    const std::optional<IndexedPicture> decoded = DecodeBootPicture(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->palette[15], Scrambled(320, 400, 0).palette[15]);
    EXPECT_EQ(decoded->palette[16], boot_picture::Rgb{});
    EXPECT_EQ(decoded->palette[255], boot_picture::Rgb{});
}

// Whatever has no 8-bit pixels to give, and the verdict says why.
TEST(CodecTest, WhatHasNoEightBitPixelsGivesNothing) {
    const std::string plain = EncodeBootPicture(Scrambled(320, 400, 236));
    const auto with = [&plain](std::size_t offset, std::uint32_t value) {
        std::string bytes = plain;
        PutU32At(bytes, offset, value);
        return bytes;
    };
    std::string four_bits = plain;
    // Patches one byte, as this field is 16 bits wide and its high byte is already zero.
    four_bits[28] = 4;
    // Each case breaks one check. The offset 0xFFFFFF00 needs the 64-bit sum: adding 128000 in 32
    // bits would wrap to 127744, which lies inside the 129078-byte file. The cut at 600 bytes
    // leaves the headers whole but ends before the palette does, at 1078.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"4 bits per pixel", four_bits},
        {"RLE8", with(30, 1)},
        {"last row cut short", plain.substr(0, plain.size() - 1)},
        {"palette cut short", plain.substr(0, 600)},
        {"header only", plain.substr(0, 54)},
        {"empty", ""},
        {"GIF", "GIF89a" + plain.substr(6)},
        {"OS/2 header", with(14, 12)},
        {"no width", with(18, 0)},
        {"no height", with(22, 0)},
        {"most negative height", with(22, 0x80000000u)},
        {"pixels past the end", with(10, 0xFFFFFF00u)},
        {"a huge picture claimed", with(18, 100000)},
    };
    for (const auto& [name, bytes] : cases) {
        EXPECT_FALSE(DecodeBootPicture(bytes)) << name;
        EXPECT_FALSE(boot_picture::JudgeBootPicture(bytes).proper()) << name;
    }
}

TEST(CodecTest, TheEncoderRefusesIndicesThatDoNotFillThePicture) {
    IndexedPicture short_one = Scrambled(320, 400, 0);
    short_one.indices.pop_back();
    IndexedPicture no_width = Scrambled(320, 400, 0);
    // The encoder must refuse a zero width before it divides by it.
    no_width.width_px = 0;
    for (const IndexedPicture& picture : {short_one, no_width}) {
        EXPECT_THROW(EncodeBootPicture(picture), std::invalid_argument);
    }
}

}  // namespace
