// SPDX-License-Identifier: GPL-3.0-or-later
// Media control command strings. The sequencer has no SoundFont and writes
// any sound to /dev/null, so no open can succeed and nothing is heard; what is
// fuzzed is the command parsing, the path mapping and the MIDI file check on
// the way to the device. Drive M, also the working directory, holds a tune,
// an empty file, a text file, a folder and a FIFO to name; Z: is an empty
// scratch folder instead of the host root.
// Input layout:
//   byte 0   size of the result buffer, modulo 64 (0: no buffer at all)
//   byte 1   odd: the rest is a path for QuoteMciPath, whose quoted form must
//            reach the open command as one argument, whatever the path holds
//   then     up to eight commands, separated by NUL bytes
//
// Checked: the result buffer is terminated within its size and nothing is
// written past it; every answer is one of the known error numbers; a blank
// command is a missing one; no open succeeds (should one ever, its alias is
// closed before the check fails).
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/mci.h"

namespace {

constexpr std::size_t kMaxCommands = 8;
constexpr std::size_t kCanaryBytes = 16;
constexpr char kUnwritten = '\xA5';

fuzz_support::ScratchDir* scratch = nullptr;

// A tune of one track: a note on and off, then End of Track.
const std::string kTune(
    "MThd\0\0\0\6\0\0\0\1\0\x60"
    "MTrk\0\0\0\x0C\0\x90\x3C\x64\x60\x80\x3C\x40\0\xFF\x2F\0",
    34);

bool IsKnownError(platform::MCIERROR error) {
    using namespace platform;
    static constexpr MCIERROR kKnown[] = {
        MCIERR_NO_ERROR,
        MCIERR_INVALID_DEVICE_ID,
        MCIERR_UNRECOGNIZED_KEYWORD,
        MCIERR_UNRECOGNIZED_COMMAND,
        MCIERR_HARDWARE,
        MCIERR_INVALID_DEVICE_NAME,
        MCIERR_OUT_OF_MEMORY,
        MCIERR_CANNOT_LOAD_DRIVER,
        MCIERR_MISSING_COMMAND_STRING,
        MCIERR_PARAM_OVERFLOW,
        MCIERR_MISSING_STRING_ARGUMENT,
        MCIERR_MISSING_PARAMETER,
        MCIERR_UNSUPPORTED_FUNCTION,
        MCIERR_FILE_NOT_FOUND,
        MCIERR_DEVICE_NOT_READY,
        MCIERR_DUPLICATE_ALIAS,
        MCIERR_NO_CLOSING_QUOTE,
        MCIERR_DUPLICATE_FLAGS,
        MCIERR_INVALID_FILE,
        MCIERR_EXTRA_CHARACTERS,
        MCIERR_DEVICE_NOT_INSTALLED,
        MCIERR_SEQ_NOMIDIPRESENT,
    };
    return std::ranges::find(kKnown, error) != std::end(kKnown);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return upper;
}

// Blank-separated words, quotes kept: enough to tell an open command and
// the word after its last "alias".
std::vector<std::string> Words(std::string_view command) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < command.size()) {
        while (i < command.size() && IsBlank(command[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < command.size() && !IsBlank(command[i])) {
            ++i;
        }
        if (i > start) {
            words.emplace_back(command.substr(start, i - start));
        }
    }
    return words;
}

platform::MCIERROR Send(const std::string& command, std::uint32_t buffer_size) {
    std::vector<char> storage(buffer_size + kCanaryBytes, kUnwritten);
    char* buffer = buffer_size == 0 ? nullptr : storage.data();
    const platform::MCIERROR error =
        platform::mciSendStringA(command.c_str(), buffer, buffer_size, nullptr);
    const std::string context = fuzz_support::Escaped(command) + " size " +
                                std::to_string(buffer_size) + " error " + std::to_string(error);
    FUZZ_CHECK(IsKnownError(error), context);
    FUZZ_CHECK(std::all_of(storage.begin() + buffer_size, storage.end(),
                           [](char c) { return c == kUnwritten; }),
               "written past the buffer: " + context);
    if (buffer != nullptr) {
        FUZZ_CHECK(std::find(buffer, buffer + buffer_size, '\0') != buffer + buffer_size,
                   "result not terminated: " + context);
        if (error != platform::MCIERR_NO_ERROR && error != platform::MCIERR_PARAM_OVERFLOW) {
            FUZZ_CHECK(buffer[0] == '\0', "text with an error: " + context);
        }
    }
    if (std::ranges::all_of(command, IsBlank)) {
        FUZZ_CHECK(error == platform::MCIERR_MISSING_COMMAND_STRING, context);
    }
    const std::vector<std::string> words = Words(command);
    if (error == platform::MCIERR_NO_ERROR && !words.empty() && Upper(words[0]) == "OPEN") {
        for (std::size_t i = words.size(); i-- > 1;) {
            if (Upper(words[i - 1]) == "ALIAS") {
                platform::mciSendStringA(("close " + words[i]).c_str(), nullptr, 0, nullptr);
                break;
            }
        }
        FUZZ_CHECK(false, "opened without a SoundFont: " + context);
    }
    return error;
}

void CheckQuotedPath(std::string_view path) {
    const std::optional<std::string> quoted = platform::QuoteMciPath(path);
    const bool unsafe = std::ranges::any_of(path, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '"' || byte < 0x20 || byte == 0x7F;
    });
    FUZZ_CHECK(quoted.has_value() == !unsafe, fuzz_support::Escaped(path));
    if (!quoted) {
        return;
    }
    FUZZ_CHECK(*quoted == "\"" + std::string(path) + "\"", fuzz_support::Escaped(*quoted));
    // The path is one argument: the command parses, and fails only on the file.
    const platform::MCIERROR error = Send("open " + *quoted + " type sequencer alias Probe", 0);
    FUZZ_CHECK(error == platform::MCIERR_FILE_NOT_FOUND || error == platform::MCIERR_INVALID_FILE ||
                   error == platform::MCIERR_SEQ_NOMIDIPRESENT,
               "path " + fuzz_support::Escaped(path) + " gave " + std::to_string(error));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch = new fuzz_support::ScratchDir;
    const auto drive = scratch->path() / "m";
    fuzz_support::WriteBytes(drive / "tune.mid", kTune);
    fuzz_support::WriteBytes(drive / "Empty.MID", "");
    fuzz_support::WriteBytes(drive / "readme.mid", "not a tune\n");
    std::filesystem::create_directories(drive / "folder.mid");
    // A FIFO under a tune's name must not hold up the open.
    if (mkfifo((drive / "pipe.mid").c_str(), 0600) != 0) {
        std::abort();
    }
    // Paths without a drive letter, and Z:, stay inside the scratch folder.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        unsetenv((std::string("TESSARY_DRIVE_") + letter).c_str());
    }
    std::filesystem::create_directories(scratch->path() / "z");
    setenv("TESSARY_DRIVE_Z", (scratch->path() / "z").c_str(), 1);
    std::filesystem::current_path(drive);
    setenv("TESSARY_DRIVE_M", drive.c_str(), 1);
    setenv("TESSARY_AUDIO_DRIVER", "file", 1);
    setenv("TESSARY_AUDIO_FILE", "/dev/null", 1);
    setenv("TESSARY_SOUNDFONT", (scratch->path() / "missing.sf2").c_str(), 1);
    std::atexit([] { delete scratch; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint32_t buffer_size = data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    if ((data[1] & 1) != 0) {
        CheckQuotedPath(rest);
        return 0;
    }
    for (std::size_t i = 0; i < kMaxCommands && !rest.empty(); ++i) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        Send(std::string(rest.substr(0, end)), buffer_size);
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return 0;
}
