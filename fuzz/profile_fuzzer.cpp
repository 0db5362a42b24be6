// SPDX-License-Identifier: GPL-3.0-or-later
// The profile readers, on fuzzed file contents, names and buffer sizes.
// Input layout:
//   byte 0      buffer size, taken modulo 201 (0..200)
//   byte 1      flags: 1 null section, 2 null key, 4 null default,
//               8 GetProfileStringA, 16 bare file name (looked for in C:\WINDOWS)
//   then        section NUL key NUL default NUL file bytes
// (a missing part is empty). The file is C:\WINDOWS\WIN.INI of a scratch drive
// C, rewritten for each input.
//
// Checked: the count stays below the size and the text is terminated right
// after it; a list's names are each terminated, the list ends with a second
// terminator (also when cut to fit) and holds no empty name; nothing is
// written past the buffer (a canary follows it) nor into a zero-size buffer;
// and everything returned comes from the file or from the default.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/profile.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxBufferBytes = 200;
constexpr std::size_t kCanaryBytes = 16;
constexpr char kUnwritten = '\xA5';

enum Flags : std::uint8_t {
    kNullSection = 1,
    kNullKey = 2,
    kNullDefault = 4,
    kWinIni = 8,
    kBareName = 16,
};

fuzz_support::ScratchDir* scratch = nullptr;
std::string file_path;  // host path of the profile file

// Splits off the text up to the next NUL (all of `rest` when there is none).
std::string NextField(std::string_view& rest) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    std::string field(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    return field;
}

void WriteProfile(std::string_view bytes) {
    const int fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::abort();
    }
    ::close(fd);
}

bool FromFile(std::string_view text, std::string_view file) {
    return file.find(text) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch = new fuzz_support::ScratchDir;
    const fs::path drive_c = scratch->path() / "c";
    fs::create_directories(drive_c / "WINDOWS");
    file_path = (drive_c / "WINDOWS" / "WIN.INI").string();
    setenv("TESSARY_DRIVE_C", drive_c.c_str(), 1);
    std::atexit([] { delete scratch; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint32_t buffer_size = data[0] % (kMaxBufferBytes + 1);
    const std::uint8_t flags = data[1];
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::string section = NextField(rest);
    const std::string key = NextField(rest);
    const std::string default_value = NextField(rest);
    const std::string_view file = rest;
    WriteProfile(file);

    const char* section_arg = (flags & kNullSection) != 0 ? nullptr : section.c_str();
    const char* key_arg = (flags & kNullKey) != 0 ? nullptr : key.c_str();
    const char* default_arg = (flags & kNullDefault) != 0 ? nullptr : default_value.c_str();

    std::vector<char> storage(buffer_size + kCanaryBytes, kUnwritten);
    char* buffer = storage.data();
    std::uint32_t count = 0;
    if ((flags & kWinIni) != 0) {
        count = platform::GetProfileStringA(section_arg, key_arg, default_arg, buffer, buffer_size);
    } else {
        const char* name = (flags & kBareName) != 0 ? "win.ini" : R"(c:\windows\win.ini)";
        count = platform::GetPrivateProfileStringA(section_arg, key_arg, default_arg, buffer,
                                                   buffer_size, name);
    }

    const std::string context = "size " + std::to_string(buffer_size) + " count " +
                                std::to_string(count) + " buffer " +
                                fuzz_support::Escaped(std::string_view(buffer, buffer_size));
    FUZZ_CHECK(std::all_of(buffer + buffer_size, buffer + buffer_size + kCanaryBytes,
                           [](char c) { return c == kUnwritten; }),
               "written past the buffer: " + context);
    if (buffer_size == 0) {
        FUZZ_CHECK(count == 0, context);
        return 0;
    }
    FUZZ_CHECK(count < buffer_size, context);
    FUZZ_CHECK(buffer[count] == '\0', "not terminated: " + context);
    const std::string_view text(buffer, count);

    if (section_arg != nullptr && key_arg != nullptr) {
        FUZZ_CHECK(text.find('\0') == std::string_view::npos, context);
        const std::string_view fallback = default_arg != nullptr ? default_arg : "";
        FUZZ_CHECK(FromFile(text, file) || fallback.starts_with(text),
                   "neither from the file nor the default: " + context);
        return 0;
    }

    // A list: names, each terminated, then one more terminator. The count
    // covers the names and their terminators; when the list did not fit, the
    // last name is cut, both terminators close the buffer and the count is
    // size - 2.
    const bool complete = count == 0 || buffer[count - 1] == '\0';
    const bool cut = buffer_size >= 2 && count == buffer_size - 2 && buffer[count + 1] == '\0';
    FUZZ_CHECK(complete || cut, "list not terminated: " + context);
    if (count == 0 && buffer_size >= 2) {
        FUZZ_CHECK(buffer[1] == '\0', "empty list not double-terminated: " + context);
    }
    std::size_t start = 0;
    while (start < count) {
        const std::size_t end = std::min<std::size_t>(text.find('\0', start), count);
        const std::string_view name = text.substr(start, end - start);
        FUZZ_CHECK(!name.empty(), "empty name in the list: " + context);
        FUZZ_CHECK(FromFile(name, file), "name not from the file: " + context);
        start = end + 1;
    }
    return 0;
}
