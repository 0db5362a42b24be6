// SPDX-License-Identifier: GPL-3.0-or-later
// The boot picture verdict and decoder, on fuzzed file starts and sizes.
// Input layout:
//   bytes 0..3  little-endian count of bytes the file holds beyond the rest
//               of the input (the verdict sees only a file's first bytes;
//               the decoder gets them as zero bytes, up to a few hundred KiB)
//   then        the start of the file
//
// Checked: a file start cut to the bytes the verdict reads gives the same
// verdict as the whole of it; every problem is one non-empty line, its fact
// non-empty; a proper verdict has the fields a boot picture must have; the
// decoder decodes every proper file as 320 by 400 with the header's first
// animated entry, refuses nothing the verdict finds proper, and what it
// decodes, encoded again, decodes the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "boot_picture/codec.h"
#include "boot_picture/verdict.h"
#include "fuzz_support.h"

namespace {

std::uint32_t U32At(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i]))
                 << (8 * i);
    }
    return value;
}

std::string Joined(const boot_picture::BootPictureVerdict& verdict) {
    std::string text;
    for (const boot_picture::BootPictureProblem& problem : verdict.problems) {
        text += problem.Text() + "\n";
    }
    return text;
}

// Files longer than this are not made for the decoder: a boot picture is
// 129,078 bytes.
constexpr std::uint64_t kMaxDecodedFileBytes = 256 * 1024;

void CheckDecoder(std::string_view head, std::uint64_t file_size_bytes,
                  const boot_picture::BootPictureVerdict& verdict) {
    if (file_size_bytes > kMaxDecodedFileBytes) {
        return;
    }
    std::string file(head);
    file.resize(file_size_bytes, '\0');
    const std::optional<boot_picture::IndexedPicture> decoded =
        boot_picture::DecodeBootPicture(file);
    if (!decoded) {
        if (verdict.proper()) {
            fuzz_support::Fail(__FILE__, __LINE__, "a proper file is not decoded",
                               std::string(head.substr(0, 54)));
        }
        return;
    }
    if (decoded->width_px <= 0 || decoded->height_px <= 0 ||
        decoded->indices.size() != static_cast<std::size_t>(decoded->width_px) *
                                       static_cast<std::size_t>(decoded->height_px)) {
        fuzz_support::Fail(__FILE__, __LINE__, "the indices do not fill the decoded picture",
                           std::string(head.substr(0, 54)));
    }
    if (verdict.proper() && (decoded->width_px != 320 || decoded->height_px != 400 ||
                             decoded->first_animated_index != U32At(head, 50))) {
        fuzz_support::Fail(__FILE__, __LINE__, "a proper file decodes to another picture",
                           std::string(head.substr(0, 54)));
    }
    const std::optional<boot_picture::IndexedPicture> again =
        boot_picture::DecodeBootPicture(boot_picture::EncodeBootPicture(*decoded));
    if (!again || !(*again == *decoded)) {
        fuzz_support::Fail(__FILE__, __LINE__, "encoded again, the picture decodes otherwise",
                           std::string(head.substr(0, 54)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::uint64_t beyond_bytes = U32At(input, 0);
    const std::string_view head = input.substr(4);
    const std::uint64_t file_size_bytes = head.size() + beyond_bytes;

    const boot_picture::BootPictureVerdict verdict =
        boot_picture::JudgeBootPicture(head, file_size_bytes);
    const boot_picture::BootPictureVerdict cut = boot_picture::JudgeBootPicture(
        head.substr(0, boot_picture::kBootPictureHeadBytes), file_size_bytes);
    if (Joined(verdict) != Joined(cut)) {
        fuzz_support::Fail(__FILE__, __LINE__, "the verdict reads past its head bytes",
                           Joined(verdict) + "--- versus ---\n" + Joined(cut));
    }
    for (const boot_picture::BootPictureProblem& problem : verdict.problems) {
        if (problem.fact.empty() || problem.Text().find_first_of("\r\n") != std::string::npos) {
            fuzz_support::Fail(__FILE__, __LINE__, "a problem is one line with a fact",
                               problem.Text());
        }
    }
    if (verdict.proper()) {
        const bool fields_right = head.size() >= 54 && head.substr(0, 2) == "BM" &&
                                  U32At(head, 14) == 40 && U32At(head, 18) == 320 &&
                                  U32At(head, 22) == 400 && U32At(head, 30) == 0 &&
                                  file_size_bytes >= 1078 + 320 * 400;
        if (!fields_right) {
            fuzz_support::Fail(__FILE__, __LINE__, "a proper verdict for a wrong file",
                               std::string(head.substr(0, 54)));
        }
    }
    CheckDecoder(head, file_size_bytes, verdict);
    return 0;
}
