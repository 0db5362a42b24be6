// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstddef>
#include <string>

#include "boot_picture/codec.h"
#include "boot_picture/file.h"
#include "boot_picture/verdict.h"
#include "preview.h"

namespace logo {
namespace {

// A boot picture is 129,078 bytes; other 8-bit BMPs are shown up to this
// size, so that a huge file given by mistake costs no more memory.
constexpr std::size_t kMaxPreviewBytes = 64 * 1024 * 1024;

// "24 bits per pixel: Windows 95 shows no picture": the facts of the
// verdict alone, which fit over a picture.
std::string Caption(const boot_picture::BootPictureVerdict& verdict) {
    std::string facts;
    for (const boot_picture::BootPictureProblem& problem : verdict.problems) {
        facts += (facts.empty() ? "" : "; ") + problem.fact;
    }
    return facts + ": Windows 95 shows no picture";
}

}  // namespace

PreviewPicture LoadPreviewPicture(const std::filesystem::path& path) {
    PreviewPicture shown;
    const boot_picture::FileStart start = boot_picture::ReadBootPictureFile(path, kMaxPreviewBytes);
    if (start.problem) {
        shown.caption = shown.description = start.problem->Text();
        return shown;
    }
    const boot_picture::BootPictureVerdict verdict =
        boot_picture::JudgeBootPicture(start.bytes, start.file_size_bytes);
    shown.description = boot_picture::DescribeBootPictureVerdict(verdict);
    shown.picture = boot_picture::DecodeBootPicture(start.bytes);
    if (!verdict.proper()) {
        shown.caption = Caption(verdict);
    } else if (!shown.picture) {
        // Proper, with its pixels past what was read: a header that puts
        // them tens of megabytes into the file.
        shown.caption = shown.description =
            "its pixels start past the first 64 MiB of the file, too far to show here";
    }
    return shown;
}

}  // namespace logo
