#include "platform/dos_path.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "ascii_case.h"

namespace platform {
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

// Where paths without a drive letter start.
struct WorkingPlace {
    fs::path drive_root;             // folder of the working directory's drive ("\foo")
    fs::path base;                   // folder that relative paths may climb up to
    std::vector<std::string> below;  // working directory's components below `base`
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
            return {*folder, *folder, std::move(*below)};
        }
    }
    // The working directory lies on no mapped drive (or is gone): relative
    // paths then cannot climb above it.
    return {DriveFolder('Z').value_or("/"), error ? fs::path(".") : cwd, {}};
}

// The spelling under which `name` exists in `dir`: `name` itself when it
// exists as given, else the byte-wise smallest entry equal to it without
// regard to case, so the choice never depends on directory order.
std::optional<std::string> FindEntry(const fs::path& dir, const std::string& name) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(dir / name, error))) {
        return name;
    }
    std::optional<std::string> best;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::string entry = it->path().filename().string();
        if (EqualsIgnoringCase(entry, name) && (!best || entry < *best)) {
            best = std::move(entry);
        }
    }
    return best;
}

}  // namespace

std::optional<fs::path> DriveFolder(char drive_letter) {
    const char letter = AsciiUpper(drive_letter);
    if (letter < 'A' || letter > 'Z') {
        return std::nullopt;
    }
    const std::string variable = std::string("TESSARY_DRIVE_") + letter;
    if (auto folder = Env(variable.c_str())) {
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

std::optional<fs::path> ResolveDosPath(std::string_view dos_path) {
    if (dos_path.empty() || dos_path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (dos_path.size() >= 2 && IsSeparator(dos_path[0]) && IsSeparator(dos_path[1])) {
        return std::nullopt;  // \\server\share: no network shares here
    }

    fs::path root;
    std::vector<std::string> parts;  // components below `root`, after "." and ".."
    bool relative = false;
    const char letter = AsciiUpper(dos_path[0]);
    if (dos_path.size() >= 2 && dos_path[1] == ':' && letter >= 'A' && letter <= 'Z') {
        const auto folder = DriveFolder(letter);
        if (!folder) {
            return std::nullopt;
        }
        root = *folder;
        dos_path.remove_prefix(2);  // "C:foo" is taken as "C:\foo"
    } else {
        WorkingPlace place = FindWorkingPlace();
        if (IsSeparator(dos_path[0])) {
            root = place.drive_root;
        } else {
            root = place.base;
            parts = std::move(place.below);
            relative = true;
        }
    }

    // `kept` counts the leading components (of the working directory) that no
    // ".." has removed; they exist already, spelled as the host spells them.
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

    fs::path host = root;
    bool exists = true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (exists && i >= kept) {
            if (auto found = FindEntry(host, parts[i])) {
                parts[i] = std::move(*found);
            } else {
                exists = false;  // a new name keeps the spelling given, as do all below it
            }
        }
        host /= parts[i];
    }

    if (relative && kept == base_size) {
        fs::path below_cwd;
        for (std::size_t i = base_size; i < parts.size(); ++i) {
            below_cwd /= parts[i];
        }
        return below_cwd.empty() ? fs::path(".") : below_cwd;
    }
    return host;
}

}  // namespace platform
