// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/profile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "drive.h"
#include "fat/ascii_case.h"
#include "platform/exceptions.h"

namespace platform {

using fat::AsciiUpper;
using fat::EqualsIgnoringCase;

namespace {

// The file is streamed through a fixed buffer, and of a longer line only its
// start is kept, so a huge or binary file costs bounded memory.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr std::size_t kLineLimitBytes = 64 * 1024;

constexpr std::string_view kBlanks = " \t";

// What a Windows editor puts at the start of a file it saves as "UTF-8".
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view text) {
    text.remove_prefix(std::min(text.find_first_not_of(kBlanks), text.size()));
    return text.substr(0, text.find_last_not_of(kBlanks) + 1);
}

std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

struct Line {
    enum class Kind { kOther, kSection, kEntry };
    Kind kind = Kind::kOther;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // entries only: trimmed and unquoted
};

Line ParseLine(std::string_view text) {
    text = Trim(text);
    if (text.empty() || text.front() == ';') {
        return {};
    }
    if (text.front() == '[') {
        // A header without its ']' still opens a section, so the keys below a
        // damaged header never count as keys of the section above it.
        text.remove_prefix(1);
        return {Line::Kind::kSection, Trim(text.substr(0, text.find(']'))), {}};
    }
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        return {Line::Kind::kEntry, text, {}};  // a key without a value
    }
    return {Line::Kind::kEntry, Trim(text.substr(0, equals)),
            Unquote(Trim(text.substr(equals + 1)))};
}

// Calls `on_line` with each line of a regular file until it returns false.
// CR, LF and NUL all end a line (so CRLF leaves an empty line, which means
// nothing); a UTF-8 byte-order mark at the file's start is no part of the
// first line. Returns false when the file cannot be opened or is no regular
// file: a directory, a device or a pipe reads as missing and never blocks.
template <typename OnLine>
bool ForEachLine(const drives::DrivePath& path, OnLine on_line) {
    drives::OpenFailure failure = drives::OpenFailure::kNotFound;
    const auto file = path.drive->OpenRead(path.components, drives::ReadSharing::kShared, &failure);
    if (!file) {
        return false;
    }
    std::int64_t size_bytes = 0;
    try {
        size_bytes = file->Size();
    } catch (const EReadError&) {
        return false;
    }

    std::vector<char> chunk(kReadChunkBytes);
    std::string line;
    constexpr std::string_view kLineEnds("\r\n\0", 3);
    bool at_file_start = true;
    for (std::int64_t offset = 0; offset < size_bytes;) {
        const auto count = static_cast<std::size_t>(
            std::min<std::int64_t>(size_bytes - offset, static_cast<std::int64_t>(chunk.size())));
        try {
            file->ReadAt(offset, chunk.data(), static_cast<std::int64_t>(count));
        } catch (const EReadError&) {
            break;  // a read error, or the file shrank: what was read is all there is
        }
        offset += static_cast<std::int64_t>(count);
        std::string_view rest(chunk.data(), count);
        if (at_file_start && rest.starts_with(kUtf8ByteOrderMark)) {
            rest.remove_prefix(kUtf8ByteOrderMark.size());
        }
        at_file_start = false;
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find_first_of(kLineEnds), rest.size());
            line.append(rest.substr(0, std::min(end, kLineLimitBytes - line.size())));
            if (end == rest.size()) {
                break;  // the line goes on in the next chunk
            }
            if (!on_line(std::string_view(line))) {
                return true;
            }
            line.clear();
            rest.remove_prefix(end + 1);
        }
    }
    if (!line.empty()) {
        on_line(std::string_view(line));
    }
    return true;
}

std::uint32_t CopyText(std::string_view text, char* buffer, std::uint32_t buffer_size) {
    const std::size_t count = std::min<std::size_t>(text.size(), buffer_size - 1);
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return static_cast<std::uint32_t>(count);
}

// Fills the caller's buffer with names, each terminated and the list ended by
// a second terminator. Names are listed once, whatever their case. On
// overflow the last name is cut so that both terminators fit, and the count
// is size - 2, as Windows does.
class NameList {
public:
    NameList(char* buffer, std::uint32_t buffer_size) : buffer_(buffer), size_(buffer_size) {}

    // False once the buffer is full: nothing more can be listed.
    bool Add(std::string_view name) {
        if (name.empty()) {
            return true;  // would end the list early
        }
        if (!seen_.insert(AsciiUpper(name)).second) {
            return true;
        }
        if (used_ + name.size() + 2 > size_) {
            full_ = true;
            if (size_ >= 2) {
                // The names so far may already reach size - 1, the previous
                // terminator then taking the place of the first of the two.
                const std::size_t room = used_ < size_ - 2u ? size_ - 2u - used_ : 0;
                std::memcpy(buffer_ + used_, name.data(), room);
                buffer_[size_ - 2] = '\0';
            }
            buffer_[size_ - 1] = '\0';
            return false;
        }
        std::memcpy(buffer_ + used_, name.data(), name.size());
        used_ += name.size();
        buffer_[used_++] = '\0';
        return true;
    }

    std::uint32_t Finish() {
        if (full_) {
            return size_ >= 2 ? size_ - 2 : 0;
        }
        buffer_[used_] = '\0';
        if (used_ == 0 && size_ >= 2) {
            buffer_[1] = '\0';  // an empty list is double-terminated too
        }
        return static_cast<std::uint32_t>(used_);
    }

private:
    char* buffer_;
    std::uint32_t size_;
    std::size_t used_ = 0;
    bool full_ = false;
    std::unordered_set<std::string> seen_;  // upper-cased; only names that are in the buffer
};

// Lists the sections (null section) or the keys of the first matching section.
std::uint32_t ListNames(const std::optional<drives::DrivePath>& file, const char* section,
                        char* buffer, std::uint32_t buffer_size) {
    NameList list(buffer, buffer_size);
    bool in_section = false;
    if (file) {
        ForEachLine(*file, [&](std::string_view text) {
            const Line line = ParseLine(text);
            if (section == nullptr) {
                return line.kind != Line::Kind::kSection || list.Add(line.name);
            }
            if (line.kind == Line::Kind::kSection) {
                if (in_section) {
                    return false;  // past the section: done
                }
                in_section = EqualsIgnoringCase(line.name, section);
                return true;
            }
            return !in_section || line.kind != Line::Kind::kEntry || list.Add(line.name);
        });
    }
    return list.Finish();
}

std::uint32_t ReadProfileString(const std::optional<drives::DrivePath>& file, const char* section,
                                const char* key, const char* default_value, char* buffer,
                                std::uint32_t buffer_size) {
    if (buffer == nullptr || buffer_size == 0) {
        return 0;
    }
    if (section == nullptr || key == nullptr) {
        return ListNames(file, section, buffer, buffer_size);
    }
    std::optional<std::string> value;
    bool in_section = false;
    if (file) {
        ForEachLine(*file, [&](std::string_view text) {
            const Line line = ParseLine(text);
            if (line.kind == Line::Kind::kSection) {
                if (in_section) {
                    return false;  // only the first matching section counts
                }
                in_section = EqualsIgnoringCase(line.name, section);
            } else if (in_section && line.kind == Line::Kind::kEntry &&
                       EqualsIgnoringCase(line.name, key)) {
                value.emplace(line.value);
                return false;  // the first of duplicate keys wins
            }
            return true;
        });
    }
    if (value) {
        return CopyText(*value, buffer, buffer_size);
    }
    std::string_view fallback = default_value != nullptr ? default_value : "";
    return CopyText(fallback.substr(0, fallback.find_last_not_of(' ') + 1), buffer, buffer_size);
}

}  // namespace

std::uint32_t GetProfileStringA(const char* section, const char* key, const char* default_value,
                                char* buffer, std::uint32_t buffer_size) {
    return ReadProfileString(drives::ResolveDrivePath(kUserProfilePath), section, key,
                             default_value, buffer, buffer_size);
}

std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* default_value, char* buffer,
                                       std::uint32_t buffer_size, const char* file_name) {
    std::optional<drives::DrivePath> file;
    if (file_name != nullptr) {
        // As on Windows, a name without any folder is looked for in the
        // Windows folder, not in the working directory.
        const std::string_view name(file_name);
        file = name.find_first_of(R"(\/:)") == std::string_view::npos
                   ? drives::ResolveDrivePath(std::string(R"(C:\WINDOWS\)") + file_name)
                   : drives::ResolveDrivePath(name);
    }
    return ReadProfileString(file, section, key, default_value, buffer, buffer_size);
}

}  // namespace platform
