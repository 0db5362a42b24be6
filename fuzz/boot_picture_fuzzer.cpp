// The boot picture verdict, on fuzzed file starts and sizes.
// Input layout:
//   bytes 0..3  little-endian count of bytes the file holds beyond the rest
//               of the input (the verdict sees only a file's first bytes)
//   then        the start of the file
//
// Checked: a file start cut to the bytes the verdict reads gives the same
// verdict as the whole of it; every problem is one non-empty line; a proper
// verdict has the fields a boot picture must have.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "actions/boot_picture.h"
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

std::string Joined(const actions::BootPictureVerdict& verdict) {
    std::string text;
    for (const std::string& problem : verdict.problems) {
        text += problem + "\n";
    }
    return text;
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

    const actions::BootPictureVerdict verdict = actions::JudgeBootPicture(head, file_size_bytes);
    const actions::BootPictureVerdict cut =
        actions::JudgeBootPicture(head.substr(0, actions::kBootPictureHeadBytes), file_size_bytes);
    if (Joined(verdict) != Joined(cut)) {
        fuzz_support::Fail(__FILE__, __LINE__, "the verdict reads past its head bytes",
                           Joined(verdict) + "--- versus ---\n" + Joined(cut));
    }
    for (const std::string& problem : verdict.problems) {
        if (problem.empty() || problem.find_first_of("\r\n") != std::string::npos) {
            fuzz_support::Fail(__FILE__, __LINE__, "a problem is one non-empty line", problem);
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
    return 0;
}
