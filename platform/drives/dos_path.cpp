// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/dos_path.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "drive.h"
#include "fat/ascii_case.h"
#include "platform/config.h"

namespace platform {

using fat::AsciiUpper;

namespace {

namespace fs = std::filesystem;

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// Windows drops the dots and spaces that end a path component, so "TESSARY."
// and "TESSARY " name the folder TESSARY. "." and ".." keep their meaning; a
// component of nothing but dots and spaces otherwise ends up empty and, like
// an empty one, names nothing.
std::string_view WithoutTrailingDotsAndSpaces(std::string_view component) {
    if (component == "." || component == "..") {
        return component;
    }
    const std::size_t kept = component.find_last_not_of(". ");
    return component.substr(0, kept == std::string_view::npos ? 0 : kept + 1);
}

// An environment variable; an empty value counts as unset.
std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return value;
}

// XDG base directory rules: a relative XDG_DATA_HOME is invalid and ignored.
fs::path DefaultDriveC() {
    if (auto data_home = Env("XDG_DATA_HOME"); data_home && fs::path(*data_home).is_absolute()) {
        return fs::path(*data_home) / "tessary" / "drive_c";
    }
    std::string home = Env("HOME").value_or("");
    if (home.empty()) {
        if (const passwd* entry = getpwuid(getuid());
            entry != nullptr && entry->pw_dir != nullptr) {
            home = entry->pw_dir;
        }
    }
    return fs::path(home.empty() ? "/" : home) / ".local" / "share" / "tessary" / "drive_c";
}

// The components of `path` below `root`, or nothing when `path` lies outside it.
std::optional<std::vector<std::string>> ComponentsBelow(const fs::path& root,
                                                        const fs::path& path) {
    auto it = path.begin();
    for (const fs::path& part : root) {
        if (part.empty()) {
            continue;  // trailing separator of the root
        }
        if (it == path.end() || *it != part) {
            return std::nullopt;
        }
        ++it;
    }
    std::vector<std::string> below;
    for (; it != path.end(); ++it) {
        if (!it->empty()) {
            below.push_back(it->string());
        }
    }
    return below;
}
// Where paths without a drive letter start when the program has no current
// directory of its own: the host working directory.
struct WorkingPlace {
    std::shared_ptr<drives::Drive> drive_root;  // drive of the working directory ("\foo")
    std::shared_ptr<drives::Drive> base;        // drive whose root relative paths may climb to
    std::vector<std::string> below;             // working directory's components below `base`
};

WorkingPlace FindWorkingPlace() {
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    for (char letter : {'C', 'Z'}) {
        const auto folder = DriveFolder(letter);
        if (!folder || error) {
            continue;
        }
        std::error_code canon_error;
        const fs::path root = fs::weakly_canonical(*folder, canon_error);
        if (canon_error) {
            continue;
        }
        if (auto below = ComponentsBelow(root, cwd)) {
            auto drive = drives::MakeHostDrive(*folder);
            return {drive, drive, std::move(*below)};
        }
    }
    // The working directory lies on no mapped drive (or is gone): relative
    // paths then cannot climb above it.
    auto drive_z = drives::MountDrive('Z');
    return {drive_z ? std::move(drive_z) : drives::MakeHostDrive("/"),
            drives::MakeHostDrive(error ? fs::path(".") : cwd),
            {}};
}

// The program's own current directory, once SetCurrentDirectoryA gave one.
struct CurrentDirectory {
    char drive_letter = 'C';
    std::vector<std::string> components;
};

std::mutex g_current_directory_mutex;
std::optional<CurrentDirectory> g_current_directory;

std::optional<CurrentDirectory> ProgramCurrentDirectory() {
    const std::lock_guard lock(g_current_directory_mutex);
    return g_current_directory;
}

// A DOS path taken apart: its drive (null for an unmapped letter), the letter
// that named it (nothing for the host working directory's) and its
// components after "." and "..".
struct LexicalPath {
    std::shared_ptr<drives::Drive> drive;
    std::optional<char> drive_letter;
    std::vector<std::string> parts;
    // Set when the path lies below the host working directory: how many
    // leading parts name that directory.
    std::optional<std::size_t> working_dir_components;
};

std::optional<LexicalPath> TakeApart(std::string_view dos_path) {
    if (dos_path.empty() || dos_path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (dos_path.size() >= 2 && IsSeparator(dos_path[0]) && IsSeparator(dos_path[1])) {
        return std::nullopt;  // \\server\share: no network shares here
    }

    LexicalPath result;
    bool relative_to_host_cwd = false;
    const char letter = AsciiUpper(dos_path[0]);
    if (dos_path.size() >= 2 && dos_path[1] == ':' && letter >= 'A' && letter <= 'Z') {
        result.drive = drives::MountDrive(letter);
        result.drive_letter = letter;
        dos_path.remove_prefix(2);  // "C:foo" is taken as "C:\foo"
    } else if (auto current = ProgramCurrentDirectory()) {
        result.drive = drives::MountDrive(current->drive_letter);
        result.drive_letter = current->drive_letter;
        if (!IsSeparator(dos_path[0])) {
            result.parts = std::move(current->components);
        }
    } else {
        WorkingPlace place = FindWorkingPlace();
        if (IsSeparator(dos_path[0])) {
            result.drive = std::move(place.drive_root);
        } else {
            result.drive = std::move(place.base);
            result.parts = std::move(place.below);
            relative_to_host_cwd = true;
        }
    }
    if (!result.drive && !result.drive_letter) {
        return std::nullopt;
    }

    // `kept` counts the leading components (of the working directory) that no
    // ".." has removed.
    std::vector<std::string>& parts = result.parts;
    const std::size_t base_size = parts.size();
    std::size_t kept = base_size;
    while (!dos_path.empty()) {
        const auto end = std::ranges::find_if(dos_path, IsSeparator) - dos_path.begin();
        const std::string part(
            WithoutTrailingDotsAndSpaces(dos_path.substr(0, static_cast<std::size_t>(end))));
        dos_path.remove_prefix(std::min(dos_path.size(), static_cast<std::size_t>(end) + 1));
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();  // at the drive's root ".." stays there
            }
            kept = std::min(kept, parts.size());
            continue;
        }
        parts.push_back(part);
    }
    if (relative_to_host_cwd && kept == base_size) {
        result.working_dir_components = base_size;
    }
    return result;
}

}  // namespace

std::optional<fs::path> DriveFolder(char drive_letter) {
    const char letter = AsciiUpper(drive_letter);
    if (letter < 'A' || letter > 'Z') {
        return std::nullopt;
    }
    if (auto folder = LookUpConfig(DriveVariable(letter)).value) {
        return fs::path(*folder);
    }
    if (letter == 'C') {
        return DefaultDriveC();
    }
    if (letter == 'Z') {
        return fs::path("/");
    }
    return std::nullopt;
}

std::string DriveVariable(char drive_letter) {
    return std::string("TESSARY_DRIVE_") + AsciiUpper(drive_letter);
}

ConfigSource DriveSource(char drive_letter) {
    const char letter = AsciiUpper(drive_letter);
    return letter >= 'A' && letter <= 'Z' ? LookUpConfig(DriveVariable(letter)).source
                                          : ConfigSource::kDefault;
}

bool DriveSetByVariable(char drive_letter) {
    return DriveSource(drive_letter) != ConfigSource::kDefault;
}

std::optional<fs::path> ResolveDosPath(std::string_view dos_path) {
    const auto path = TakeApart(dos_path);
    if (!path || !path->drive) {
        return std::nullopt;
    }
    auto host = path->drive->HostPath(path->parts);
    if (!host || !path->working_dir_components) {
        return host;
    }
    // Below the host working directory: relative to it, as given.
    const std::vector<fs::path> host_parts(host->begin(), host->end());
    const std::size_t below_count = path->parts.size() - *path->working_dir_components;
    fs::path below_cwd;
    for (std::size_t i = host_parts.size() - below_count; i < host_parts.size(); ++i) {
        below_cwd /= host_parts[i];
    }
    return below_cwd.empty() ? fs::path(".") : below_cwd;
}

bool SetCurrentDirectoryA(const char* dos_path) {
    const auto path = dos_path == nullptr ? std::nullopt : TakeApart(dos_path);
    if (!path || !path->drive_letter) {
        return false;
    }
    {
        const std::lock_guard lock(g_current_directory_mutex);
        g_current_directory = CurrentDirectory{*path->drive_letter, path->parts};
    }
    return path->drive && path->drive->IsFolder(path->parts);
}

bool DriveUsable(std::string_view dos_path) {
    const auto path = TakeApart(dos_path);
    return path && path->drive && path->drive->IsFolder({});
}

void ForgetCurrentDirectory() {
    const std::lock_guard lock(g_current_directory_mutex);
    g_current_directory.reset();
}

namespace drives {

std::shared_ptr<Drive> MountDrive(char drive_letter) {
    const auto folder = DriveFolder(drive_letter);
    if (!folder) {
        return nullptr;
    }
    // A regular file (or a link to one) is a disk image. Anything else is
    // taken as a folder, which a FIFO or a device then simply is not: every
    // open on it fails without blocking, as on a missing folder.
    struct stat status {};
    if (stat(folder->c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        return MakeImageDrive(*folder);
    }
    return MakeHostDrive(*folder);
}

std::optional<DrivePath> ResolveDrivePath(std::string_view dos_path) {
    auto path = TakeApart(dos_path);
    if (!path || !path->drive) {
        return std::nullopt;
    }
    return DrivePath{std::move(path->drive), std::move(path->parts), path->working_dir_components};
}

}  // namespace drives
}  // namespace platform
