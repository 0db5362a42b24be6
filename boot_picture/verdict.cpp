// SPDX-License-Identifier: GPL-3.0-or-later
#include "boot_picture/verdict.h"

#include <string>
#include <utility>

#include "boot_picture/file.h"
#include "little_endian.h"

namespace boot_picture {
namespace {

// Names the compression field's values for messages. The judge calls it for nonzero values; one
// without a name here is shown by number, such as "type 9".
std::string CompressionName(std::uint32_t compression) {
    switch (compression) {
        case 1:
            return "RLE8";
        case 2:
            return "RLE4";
        case 3:
            return "bit fields";
        case 4:
            return "JPEG";
        case 5:
            return "PNG";
        default:
            return "type " + std::to_string(compression);
    }
}

// The BMP header versions by the size of their info header; every one from
// 40 bytes up starts with the same fields.
std::string HeaderName(std::uint32_t info_header_bytes) {
    // Called for sizes above 40, as the judge returns early on smaller ones and passes 40 without
    // a remark.
    switch (info_header_bytes) {
        case 52:
        case 56:
            return "an extended BMP header";
        case 64:
            return "an OS/2 2.0 header";
        case 108:
            return "a version 4 BMP header";
        case 124:
            return "a version 5 BMP header";
        default:
            return "an unknown BMP header";
    }
}

// The fact is the bare word and the byte counts go into the second part, so a caption built from
// facts stays short.
BootPictureProblem Truncated(std::uint64_t file_size_bytes, std::uint64_t needed_bytes) {
    return BootPictureProblem("truncated", ": " + std::to_string(file_size_bytes) +
                                               " bytes, where the header needs " +
                                               std::to_string(needed_bytes));
}

}  // namespace

// Checks run from the outside in. A fault that makes the later fields unreadable returns at once;
// from the 40-byte fields on, problems pile up so that one verdict names them together. The head
// may be just the start of the file, but it must hold the first 54 bytes when the file has them,
// or a longer file would be called truncated.
BootPictureVerdict JudgeBootPicture(std::string_view head, std::uint64_t file_size_bytes) {
    BootPictureVerdict verdict;
    std::vector<BootPictureProblem>& problems = verdict.problems;
    // A head longer than the stated size is trimmed, so the length checks below never count bytes
    // beyond the file's end.
    if (head.size() > file_size_bytes) {
        head = head.substr(0, file_size_bytes);
    }
    if (head.size() < 2 || head[0] != 'B' || head[1] != 'M') {
        if (file_size_bytes == 0) {
            problems.emplace_back("empty file");
        } else {
            problems.emplace_back("not a BMP file", " (it does not start with BM)");
        }
        return verdict;
    }
    // The info header's size is the four bytes after the 14-byte file header, so 18 bytes are
    // needed to read it. A shorter file is told it needs 54, the least a Windows BMP header takes.
    if (head.size() < kBmpFileHeaderBytes + 4) {
        problems.push_back(Truncated(file_size_bytes, kBmpFileHeaderBytes + kBmpInfoHeaderBytes));
        return verdict;
    }
    const std::uint32_t info_header_bytes = U32At(head, kBmpFileHeaderBytes);
    if (info_header_bytes == 12) {
        // The OS/2 1.x layout has 16-bit sizes and 3-byte palette entries:
        // nothing further lines up with what Windows 95 reads.
        problems.emplace_back("an OS/2 bitmap (12-byte header)", ", not a Windows one");
        return verdict;
    }
    if (info_header_bytes < kBmpInfoHeaderBytes) {
        problems.emplace_back("a BMP header of " + std::to_string(info_header_bytes) + " bytes",
                              ", not the 40-byte Windows header");
        return verdict;
    }
    // With 18 bytes but fewer than 54 the header size is known, so the message uses it: 54 for a
    // 40-byte header, 138 for a 124-byte one.
    if (head.size() < kBmpFileHeaderBytes + kBmpInfoHeaderBytes) {
        problems.push_back(Truncated(file_size_bytes, kBmpFileHeaderBytes + info_header_bytes));
        return verdict;
    }
    // No return here: the longer headers begin with the same fields, so the rest can still be
    // judged.
    if (info_header_bytes != kBmpInfoHeaderBytes) {
        // Windows 95 reads the palette right after a 40-byte header.
        problems.emplace_back(
            HeaderName(info_header_bytes) + " of " + std::to_string(info_header_bytes) + " bytes",
            ", not the 40-byte one Windows 95 reads");
    }

    // Offsets count from the start of the file. The last field read ends at byte 50, within the 54
    // bytes checked above.
    const std::uint32_t pixel_offset_bytes = U32At(head, 10);
    const std::int32_t width_px = S32At(head, 18);
    const std::int32_t height_px = S32At(head, 22);
    const std::uint32_t planes = U16At(head, 26);
    const std::uint32_t bits_per_pixel = U16At(head, 28);
    const std::uint32_t compression = U32At(head, 30);
    const std::uint32_t colors_used = U32At(head, 46);

    // Magnitudes in 64 bits: the most negative height has no 32-bit one.
    const std::int64_t rows = height_px < 0 ? -static_cast<std::int64_t>(height_px) : height_px;
    if (width_px != kBootPictureWidthPx || rows != kBootPictureHeightPx) {
        problems.emplace_back(std::to_string(width_px) + " by " + std::to_string(rows) + " pixels",
                              ", not 320 by 400");
    }
    if (height_px < 0) {
        problems.emplace_back("rows stored top-down (negative height)", ", not bottom-up");
    }
    if (planes != 1) {
        problems.emplace_back(std::to_string(planes) + " colour planes", ", not 1");
    }
    if (bits_per_pixel != 8) {
        problems.emplace_back(std::to_string(bits_per_pixel) + " bits per pixel",
                              ", not 8 (256 colours)");
    }
    if (compression != 0) {
        problems.emplace_back("compressed (" + CompressionName(compression) + ")",
                              ", not uncompressed");
    }

    std::uint64_t palette_colors = 0;
    if (bits_per_pixel <= 8) {
        // A count of zero means the full palette for the depth, 1 << 8 = 256 at 8 bits. Above 8
        // bits the count is taken as written, and zero means no palette.
        palette_colors = colors_used == 0 ? (std::uint64_t{1} << bits_per_pixel) : colors_used;
    } else {
        palette_colors = colors_used;
    }
    // Other depths are already reported as wrong, so their palette size adds no second problem.
    if (bits_per_pixel == 8 && palette_colors != kBootPictureColors) {
        problems.emplace_back("a palette of " + std::to_string(palette_colors) + " colours",
                              ", not 256");
    }
    // The sum is made in 64 bits because the count comes from the file: four times a large 32-bit
    // number would wrap. For a proper file it is 14 + 40 + 1024 = 1078.
    const std::uint64_t palette_end_bytes =
        std::uint64_t{kBmpFileHeaderBytes} + info_header_bytes + 4 * palette_colors;
    if (pixel_offset_bytes < palette_end_bytes) {
        problems.emplace_back("pixels said to start at byte " + std::to_string(pixel_offset_bytes),
                              ", inside the header or the palette (which end at byte " +
                                  std::to_string(palette_end_bytes) + ")");
    }

    // How long the file must be: only known for uncompressed pixels of a
    // sane depth; each row is padded to a multiple of 4 bytes.
    std::uint64_t needed_bytes = palette_end_bytes;
    // Outside these limits the file is only asked to hold its headers and palette. The width test
    // also keeps a negative width from turning into a huge unsigned one.
    if (compression == 0 && bits_per_pixel >= 1 && bits_per_pixel <= 32 && width_px > 0) {
        const std::uint64_t row_bytes =
            (static_cast<std::uint64_t>(width_px) * bits_per_pixel + 31) / 32 * 4;
        // An offset inside the palette is already reported, so the length is counted from the
        // palette's end instead. A proper picture needs 1078 + 320 * 400 = 129078 bytes; bytes
        // beyond that are accepted.
        const std::uint64_t pixels_start =
            pixel_offset_bytes < palette_end_bytes ? palette_end_bytes : pixel_offset_bytes;
        needed_bytes = pixels_start + row_bytes * static_cast<std::uint64_t>(rows);
    }
    if (file_size_bytes < needed_bytes) {
        problems.push_back(Truncated(file_size_bytes, needed_bytes));
    }
    return verdict;
}

BootPictureVerdict JudgeBootPicture(std::string_view file_bytes) {
    return JudgeBootPicture(file_bytes, file_bytes.size());
}

BootPictureVerdict JudgeBootPictureFile(const std::filesystem::path& path) {
    FileStart start = ReadBootPictureFile(path, kBootPictureHeadBytes);
    // A file that could not be read gives a verdict with that one problem; its bytes are not
    // judged.
    if (start.problem) {
        BootPictureVerdict verdict;
        verdict.problems.push_back(std::move(*start.problem));
        return verdict;
    }
    // The size goes along separately because the bytes may be just the head of the file.
    return JudgeBootPicture(start.bytes, start.file_size_bytes);
}

std::string DescribeBootPictureVerdict(const BootPictureVerdict& verdict) {
    if (verdict.proper()) {
        return "a proper Windows 95 boot picture";
    }
    std::string text = "not a proper boot picture: ";
    // Each problem is written in full, with semicolons between them, in the order they were found.
    for (std::size_t i = 0; i < verdict.problems.size(); ++i) {
        text += (i == 0 ? "" : "; ") + verdict.problems[i].Text();
    }
    return text;
}

}  // namespace boot_picture
