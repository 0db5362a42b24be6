// Whether a file is a boot picture Windows 95 shows: the verdict both
// `tessary --check` and `tessary-logo --check` give, and the format
// `tessary-logo` writes. Works on bytes alone, without any image library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace actions {

// The one format C:\LOGO.SYS takes: a Windows BMP with the 40-byte
// BITMAPINFOHEADER, 320 by 400 pixels (shown stretched to the 4:3 screen),
// 8 bits per pixel with a palette of 256 colours, uncompressed, rows stored
// bottom-up.
inline constexpr int kBootPictureWidthPx = 320;
inline constexpr int kBootPictureHeightPx = 400;
inline constexpr int kBootPictureColors = 256;
inline constexpr std::uint32_t kBmpFileHeaderBytes = 14;
inline constexpr std::uint32_t kBmpInfoHeaderBytes = 40;
inline constexpr std::uint32_t kBootPicturePaletteBytes = 4 * kBootPictureColors;
// Where the pixels start in a boot picture written the plain way: right after
// the two headers and the palette.
inline constexpr std::uint32_t kBootPicturePixelOffsetBytes =
    kBmpFileHeaderBytes + kBmpInfoHeaderBytes + kBootPicturePaletteBytes;
// Enough of the start of a file for every field the verdict looks at.
inline constexpr std::size_t kBootPictureHeadBytes = kBootPicturePixelOffsetBytes;

struct BootPictureVerdict {
    // What keeps the file from being a proper boot picture, each a short
    // phrase for people ("24 bits per pixel, not 8 (256 colours)"), in the
    // order of the fields in the file. Empty for a proper boot picture.
    std::vector<std::string> problems;

    bool proper() const { return problems.empty(); }
};

// Judges a file from its first bytes (at least kBootPictureHeadBytes of
// them, or the whole file when it is shorter) and its size in bytes. The
// pixel values themselves are never judged: any index is a valid colour.
BootPictureVerdict JudgeBootPicture(std::string_view head, std::uint64_t file_size_bytes);

// The same for a whole file held in memory.
BootPictureVerdict JudgeBootPicture(std::string_view file_bytes);

// Judges the file at `path`, reading no more than kBootPictureHeadBytes of
// it. A path that cannot be read, a folder or anything other than a regular
// file gets a verdict with that one problem; never throws for such a path.
BootPictureVerdict JudgeBootPictureFile(const std::filesystem::path& path);

// The verdict as both programs print it after the file's name:
// "a proper Windows 95 boot picture", or "not a proper boot picture: "
// followed by the problems joined by "; ".
std::string DescribeBootPictureVerdict(const BootPictureVerdict& verdict);

}  // namespace actions
