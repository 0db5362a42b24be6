// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "boot_picture/file.h"
#include "boot_picture/verdict.h"
#include "temp_dir.h"

namespace {

using test_support::TempDir;
using test_support::WriteFile;

// The header fields of a BMP to build; the defaults make a proper boot
// picture.
struct BmpFields {
    // Width and height are signed as in the header; a negative height makes a file whose rows are
    // marked as top-down.
    std::int32_t width_px = 320;
    std::int32_t height_px = 400;
    std::uint16_t bits_per_pixel = 8;
    std::uint32_t compression = 0;
    // Zero leaves the count to the depth: at 8 bits per pixel the palette written still has 256
    // entries.
    std::uint32_t colors_used = 0;
    std::uint32_t info_header_bytes = 40;
    std::uint16_t planes = 1;
    // Bytes to drop from the end of the file built.
    std::size_t cut_bytes = 0;
};

// Appends the low byte first, the order BMP uses. Bits above the lowest 16 are dropped.
void PutU16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// The low half goes first, so the four bytes come out little-endian: 1078 is written as 36 04 00
// 00 in hexadecimal.
void PutU32(std::string& out, std::uint32_t v) {
    PutU16(out, v & 0xFFFF);
    PutU16(out, v >> 16);
}

// A whole BMP file with the given fields, laid out the plain way: headers,
// palette, then the rows, each padded to 4 bytes.
std::string Bmp(const BmpFields& f) {
    // A written count wins; otherwise a depth up to 8 gives 2 to that power, so 8 gives 256 and 4
    // gives 16, and deeper pixels get no palette.
    const std::uint32_t palette_colors =
        f.colors_used != 0 ? f.colors_used : (f.bits_per_pixel <= 8 ? 1u << f.bits_per_pixel : 0);
    // For the defaults this is 14 + 40 + 4 * 256 = 1078, the byte where the pixels start.
    const std::uint32_t offset = 14 + f.info_header_bytes + 4 * palette_colors;
    // Adding 31 before dividing rounds the row up to whole 32-bit units: 320 pixels of 8 bits stay
    // at 320 bytes, while 5 such pixels would take 8.
    const std::uint32_t row_bytes =
        (static_cast<std::uint32_t>(f.width_px) * f.bits_per_pixel + 31) / 32 * 4;
    const std::uint32_t rows =
        static_cast<std::uint32_t>(f.height_px < 0 ? -f.height_px : f.height_px);
    // Compressed pixels: a few bytes stand for them; only their length matters.
    const std::uint32_t image_bytes = f.compression == 0 ? row_bytes * rows : 600;
    std::string out = "BM";
    // The size and offset fields describe the uncut file, so cut_bytes makes a header that
    // promises more than the file holds.
    PutU32(out, offset + image_bytes);
    PutU32(out, 0);
    PutU32(out, offset);
    PutU32(out, f.info_header_bytes);
    PutU32(out, static_cast<std::uint32_t>(f.width_px));
    // The cast keeps the two's complement bits, so a height of -400 reads back as -400 from a
    // signed field.
    PutU32(out, static_cast<std::uint32_t>(f.height_px));
    PutU16(out, f.planes);
    PutU16(out, f.bits_per_pixel);
    PutU32(out, f.compression);
    PutU32(out, image_bytes);
    PutU32(out, 2835);
    PutU32(out, 2835);
    PutU32(out, f.colors_used);
    PutU32(out, 0);
    // The fields above fill 14 + 40 bytes. A 124-byte header is padded with zeros to its full
    // length, and a 12-byte one is cut back to 26 bytes in all, so the palette starts where the
    // header size says.
    out.resize(14 + f.info_header_bytes, '\0');
    for (std::uint32_t i = 0; i < palette_colors; ++i) {
        // The braces build the entry from a list of characters, which keeps the zero bytes; a C
        // string would end at the first one. Each entry is a grey of level i with a zero fourth
        // byte.
        out += std::string{static_cast<char>(i), static_cast<char>(i), static_cast<char>(i), 0};
    }
    out.append(image_bytes, '\x07');
    // The cut must not exceed the file's length: the subtraction is unsigned and would wrap to a
    // huge size.
    out.resize(out.size() - f.cut_bytes);
    return out;
}

// The problems joined by " | ", or "proper".
std::string Describe(const boot_picture::BootPictureVerdict& verdict) {
    if (verdict.proper()) {
        return "proper";
    }
    std::string text;
    // Problems are joined in the order the judge adds them, so the expected strings also pin that
    // order.
    for (const boot_picture::BootPictureProblem& problem : verdict.problems) {
        text += (text.empty() ? "" : " | ") + problem.Text();
    }
    return text;
}

// One row of the verdict table: a label for failure messages, the whole file as bytes, and the
// text Describe must give.
struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
};

TEST(BootPictureTest, VerdictNamesEveryProblemOfTheFile) {
    // A proper file is 1078 bytes of headers and palette plus 320 * 400 pixels, 129078 in all,
    // which is the length the truncated rows quote. Most rows change one field so that one problem
    // shows; "several at once" checks that independent problems are reported together.
    const std::vector<Case> cases = {
        {"proper", Bmp({}), "proper"},
        {"palette count written out", Bmp({.colors_used = 256}), "proper"},
        {"trailing bytes", Bmp({}) + "extra", "proper"},
        {"wrong size", Bmp({.width_px = 640, .height_px = 480}),
         "640 by 480 pixels, not 320 by 400"},
        {"24-bit", Bmp({.bits_per_pixel = 24}), "24 bits per pixel, not 8 (256 colours)"},
        {"4-bit", Bmp({.bits_per_pixel = 4}), "4 bits per pixel, not 8 (256 colours)"},
        {"RLE8", Bmp({.compression = 1}), "compressed (RLE8), not uncompressed"},
        {"top-down", Bmp({.height_px = -400}),
         "rows stored top-down (negative height), not bottom-up"},
        {"16-colour palette", Bmp({.colors_used = 16}), "a palette of 16 colours, not 256"},
        {"two planes", Bmp({.planes = 2}), "2 colour planes, not 1"},
        {"version 5 header", Bmp({.info_header_bytes = 124}),
         "a version 5 BMP header of 124 bytes, not the 40-byte one Windows 95 reads"},
        {"pixels cut short", Bmp({.cut_bytes = 1}),
         "truncated: 129077 bytes, where the header needs 129078"},
        {"palette cut short", Bmp({}).substr(0, 600),
         "truncated: 600 bytes, where the header needs 129078"},
        {"headers cut short", Bmp({}).substr(0, 30),
         "truncated: 30 bytes, where the header needs 54"},
        {"several at once", Bmp({.width_px = 640, .height_px = -480, .bits_per_pixel = 24}),
         "640 by 480 pixels, not 320 by 400 | rows stored top-down (negative height), not "
         "bottom-up | 24 bits per pixel, not 8 (256 colours)"},
        {"PNG", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0'),
         "not a BMP file (it does not start with BM)"},
        {"empty", "", "empty file"},
        {"OS/2 1.x", Bmp({.info_header_bytes = 12}),
         "an OS/2 bitmap (12-byte header), not a Windows one"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Describe(boot_picture::JudgeBootPicture(c.bytes)), c.expected) << c.name;
    }
}

TEST(BootPictureTest, PixelOffsetInsideThePaletteIsAProblem) {
    std::string bytes = Bmp({});
    // The offset field is little-endian at bytes 10 to 13. 1078 is 4 * 256 + 54, so clearing byte
    // 11 takes away the 4 * 256 and leaves 54. The file keeps its full length, and no truncation
    // is reported beside the bad offset.
    bytes[10] = 54;  // pixels said to start where the palette does
    bytes[11] = 0;
    EXPECT_EQ(Describe(boot_picture::JudgeBootPicture(bytes)),
              "pixels said to start at byte 54, inside the header or the palette (which end at "
              "byte 1078)");
}

TEST(BootPictureTest, HeadAndSizeGiveTheSameVerdictAsTheWholeFile) {
    // Ten missing bytes make the verdict depend on the file's size, so the test would fail if the
    // length of the head were taken for the length of the file.
    const std::string whole = Bmp({.cut_bytes = 10});
    const std::string head = whole.substr(0, boot_picture::kBootPictureHeadBytes);
    EXPECT_EQ(Describe(boot_picture::JudgeBootPicture(head, whole.size())),
              Describe(boot_picture::JudgeBootPicture(whole)));
}

TEST(BootPictureTest, FilesOnDiskAreJudgedAndWhatIsNoPictureIsSaid) {
    TempDir dir;
    WriteFile(dir / "GOOD.BMP", Bmp({}));
    WriteFile(dir / "SHORT.BMP", Bmp({.cut_bytes = 400}));
    // A plain open of a FIFO for reading waits for a writer, and none comes here, so a judge that
    // opened it that way would hang instead of answering.
    ASSERT_EQ(::mkfifo((dir / "PIPE.BMP").c_str(), 0600), 0);
    // SHORT.BMP is 129078 - 400 = 128678 bytes long. The empty name stands for the folder itself.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GOOD.BMP", "proper"},
        {"SHORT.BMP", "truncated: 128678 bytes, where the header needs 129078"},
        {"MISSING.BMP", "cannot be read: No such file or directory"},
        {"", "a folder, not a file"},
        {"PIPE.BMP", "not a regular file"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(Describe(boot_picture::JudgeBootPictureFile(dir / name)), expected) << name;
    }
}

// A caption names the facts alone: the first words of each phrase.
TEST(BootPictureTest, EachProblemKeepsItsFactApartFromTheRest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Bmp({.bits_per_pixel = 24}), "24 bits per pixel"},
        {Bmp({.width_px = 640, .height_px = -480}),
         "640 by 480 pixels | rows stored top-down (negative height)"},
        {Bmp({.compression = 1}), "compressed (RLE8)"},
        {Bmp({.cut_bytes = 1}), "truncated"},
        {"GIF89a", "not a BMP file"},
    };
    // Here the fact member is joined alone, where Describe uses Text() with the explanation after
    // it.
    for (const auto& [bytes, expected] : cases) {
        std::string facts;
        for (const auto& problem : boot_picture::JudgeBootPicture(bytes).problems) {
            facts += (facts.empty() ? "" : " | ") + problem.fact;
        }
        EXPECT_EQ(facts, expected);
    }
}

TEST(BootPictureTest, ReadingAFileStopsWhereAskedAndTellsTheWholeSize) {
    TempDir dir;
    const std::string whole = Bmp({});
    WriteFile(dir / "GOOD.BMP", whole);
    // The limit of 100 cuts the bytes returned but not the size reported, which a caller needs to
    // detect truncation from the head alone.
    const boot_picture::FileStart start = boot_picture::ReadBootPictureFile(dir / "GOOD.BMP", 100);
    EXPECT_FALSE(start.problem);
    EXPECT_EQ(start.bytes, whole.substr(0, 100));
    EXPECT_EQ(start.file_size_bytes, whole.size());
    // A limit far beyond the file's length returns just the bytes there are, without padding.
    EXPECT_EQ(boot_picture::ReadBootPictureFile(dir / "GOOD.BMP", 1 << 30).bytes, whole);
}

}  // namespace
