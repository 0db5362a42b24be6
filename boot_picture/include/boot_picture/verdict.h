// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a file is a boot picture Windows 95 shows: the verdict both
// `tessary --check` and `tessary-logo` give. Works on bytes alone, without
// any image library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boot_picture/format.h"

namespace boot_picture {

// One thing that keeps a file from being a proper boot picture, as a short
// phrase for people in two parts: what the file has ("24 bits per pixel")
// and the rest of the phrase (", not 8 (256 colours)"), so that a caption
// can name the fact alone.
struct BootPictureProblem {
    explicit BootPictureProblem(std::string fact_text, std::string detail_text = "")
        : fact(std::move(fact_text)), detail(std::move(detail_text)) {}

    std::string fact;
    // Starts with its own punctuation; empty when the fact says it all.
    std::string detail;

    std::string Text() const { return fact + detail; }
};

struct BootPictureVerdict {
    // In the order of the fields in the file. Empty for a proper boot
    // picture.
    std::vector<BootPictureProblem> problems;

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

}  // namespace boot_picture
