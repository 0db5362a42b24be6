// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/find_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "drive.h"

namespace platform {

struct FindContext {
    std::unique_ptr<drives::FolderListing> listing;
    std::string name_pattern;
};

namespace {

char FoldAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// '*' and '?' only; one backtrack point (the latest '*') is enough, because a
// later '*' can absorb anything an earlier one would have: the work stays
// within pattern length times name length.
bool MatchesPlain(std::string_view pattern, std::string_view name) {
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = kNone;
    std::size_t star_name = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_name = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || FoldAscii(pattern[p]) == FoldAscii(name[n]))) {
            ++p;
            ++n;
        } else if (star != kNone) {
            p = star + 1;
            n = ++star_name;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// Reads on to the next entry whose long name or short name matches, or false
// at the end of the folder.
bool NextMatch(FindContext& context, WIN32_FIND_DATAA* find_data) {
    drives::FolderEntry entry;
    while (context.listing->Next(entry)) {
        const std::string& name = entry.name;
        if (name.size() >= MAX_PATH) {
            continue;
        }
        std::string short_name;
        if (!MatchesWildcard(context.name_pattern, name)) {
            short_name = context.listing->ShortName();
            if (!MatchesWildcard(context.name_pattern, short_name)) {
                continue;
            }
        }
        if (find_data != nullptr) {
            std::uint32_t attributes = 0;
            if (entry.is_directory) {
                attributes |= FILE_ATTRIBUTE_DIRECTORY;
            }
            if (entry.is_hidden) {
                attributes |= FILE_ATTRIBUTE_HIDDEN;
            }
            find_data->dwFileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
            std::memcpy(find_data->cFileName, name.data(), name.size());
            find_data->cFileName[name.size()] = '\0';
            if (short_name.empty()) {
                short_name = context.listing->ShortName();
            }
            // As on Windows, empty when the name is its own short name.
            if (short_name == name || short_name.size() >= sizeof find_data->cAlternateFileName) {
                short_name.clear();
            }
            std::memcpy(find_data->cAlternateFileName, short_name.c_str(), short_name.size() + 1);
        }
        return true;
    }
    return false;
}

}  // namespace

bool MatchesWildcard(std::string_view pattern, std::string_view name) {
    if (MatchesPlain(pattern, name)) {
        return true;
    }
    // "NAME.*" also takes a NAME with no extension at all, so "*.*" takes all.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*") {
        return MatchesPlain(pattern.substr(0, pattern.size() - 2), name);
    }
    return false;
}

FindHandle FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* find_data) {
    if (pattern == nullptr) {
        return INVALID_FIND_HANDLE;
    }
    const std::string_view full(pattern);
    const std::size_t separator = full.find_last_of("\\/");
    std::size_t name_start = separator == std::string_view::npos ? 0 : separator + 1;
    if (name_start == 0 && full.size() >= 2 && full[1] == ':') {
        name_start = 2;  // "C:*.BMP": the drive's folder
    }
    std::string_view folder_part = full.substr(0, name_start);
    const std::string_view name_part = full.substr(name_start);
    if (name_part.empty()) {
        return INVALID_FIND_HANDLE;
    }
    // "SUB\" names the same folder as "SUB"; "\" and "C:\" keep their separator.
    if (folder_part.size() > 1 && (folder_part.back() == '\\' || folder_part.back() == '/') &&
        !(folder_part.size() == 3 && folder_part[1] == ':')) {
        folder_part.remove_suffix(1);
    }
    // A bare pattern lists the current directory.
    const auto folder = drives::ResolveDrivePath(folder_part.empty() ? "." : folder_part);
    if (!folder) {
        return INVALID_FIND_HANDLE;
    }
    auto context = std::make_unique<FindContext>();
    context->name_pattern = name_part;
    context->listing = folder->drive->List(folder->components);
    if (!context->listing || !NextMatch(*context, find_data)) {
        return INVALID_FIND_HANDLE;
    }
    return context.release();
}

bool FindNextFileA(FindHandle handle, WIN32_FIND_DATAA* find_data) {
    return handle != INVALID_FIND_HANDLE && NextMatch(*handle, find_data);
}

bool FindClose(FindHandle handle) {
    if (handle == INVALID_FIND_HANDLE) {
        return false;
    }
    delete handle;
    return true;
}

std::uint32_t GetFileAttributesA(const char* dos_path) {
    const auto path = dos_path == nullptr ? std::nullopt : drives::ResolveDrivePath(dos_path);
    if (!path || !path->drive) {
        return INVALID_FILE_ATTRIBUTES;
    }
    if (path->drive->IsFolder(path->components)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    // A shared open takes no lock, so a file another program holds is still
    // seen to be there.
    drives::OpenFailure failure = drives::OpenFailure::kNotFound;
    if (path->drive->OpenRead(path->components, drives::ReadSharing::kShared, &failure)) {
        return FILE_ATTRIBUTE_NORMAL;
    }
    switch (failure) {
        case drives::OpenFailure::kNotFound:
            return INVALID_FILE_ATTRIBUTES;
        case drives::OpenFailure::kDirectory:
            return FILE_ATTRIBUTE_DIRECTORY;
        case drives::OpenFailure::kNotRegular:
            return FILE_ATTRIBUTE_DEVICE;
        case drives::OpenFailure::kLocked:
        case drives::OpenFailure::kDenied:
            break;
    }
    return FILE_ATTRIBUTE_NORMAL;  // there, though it cannot be read
}

}  // namespace platform
