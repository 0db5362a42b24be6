// SPDX-License-Identifier: GPL-3.0-or-later
// ResolveDosPath on arbitrary text, over a small fixed tree of drives:
//   C: and D: are scratch folders with a few entries, Z: is a scratch folder
//   too (instead of the host root, so that "inside the drive" means
//   something), every other letter is unmapped.
// Input: one byte choosing the working directory (inside C, deep inside C,
// inside D, or on no drive), then the DOS path.
//
// Checked for every input: the answer is nothing exactly for the texts that
// name no host file; otherwise the host path lies inside the folder the text
// may reach (its drive, or for a path relative to a working directory on no
// drive, that directory) with no "." or ".." left in it, and every existing
// component is spelled as the host spells it.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_support.h"
#include "platform/dos_path.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
    fuzz_support::ScratchDir scratch;
    fs::path drive_c;
    fs::path drive_d;
    fs::path drive_z;
    std::array<fs::path, 4> working_dirs;
};

Tree* tree = nullptr;

char Fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) {
            return false;
        }
    }
    return true;
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// The components of `path` below `folder`, or nothing when `path` is not
// lexically inside it.
std::optional<fs::path> Below(const fs::path& folder, const fs::path& path) {
    auto it = path.begin();
    for (const fs::path& part : folder) {
        if (part.empty()) {
            continue;
        }
        if (it == path.end() || *it != part) {
            return std::nullopt;
        }
        ++it;
    }
    fs::path rest;
    for (; it != path.end(); ++it) {
        rest /= *it;
    }
    return rest;
}

// Walks the components of `rest` under `folder` while they exist: a component
// that the folder holds in another case must have been given the host's
// spelling.
void CheckSpelling(const fs::path& folder, const fs::path& rest, const std::string& context) {
    fs::path current = folder;
    for (const fs::path& part : rest) {
        std::error_code error;
        if (!fs::is_directory(current, error)) {
            return;
        }
        const fs::path next = current / part;
        if (fs::exists(fs::symlink_status(next, error))) {
            current = next;
            continue;
        }
        for (fs::directory_iterator it(current, error), end; !error && it != end;
             it.increment(error)) {
            FUZZ_CHECK(!EqualsIgnoringCase(it->path().filename().string(), part.string()),
                       context + ": " + part.string() + " exists as " + it->path().string());
        }
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tree = new Tree;
    const fs::path root = fs::weakly_canonical(tree->scratch.path());
    tree->drive_c = root / "c";
    tree->drive_d = root / "d";
    tree->drive_z = root / "z";
    for (const char* file : {"WINDOWS/WIN.INI", "LOGO.SYS", "Program Files/Tessary/TESSARY.INI",
                             "Sub/Deep/Tune.mid", "sub.txt", "Mixed/a.BMP", "MIXED.bak"}) {
        fuzz_support::WriteBytes(tree->drive_c / file, "x");
    }
    fuzz_support::WriteBytes(tree->drive_d / "Pics" / "one.bmp", "x");
    fuzz_support::WriteBytes(tree->drive_z / "etc" / "passwd", "x");
    fs::create_directories(root / "outside" / "inner");
    tree->working_dirs = {tree->drive_c, tree->drive_c / "Sub" / "Deep", tree->drive_d / "Pics",
                          root / "outside" / "inner"};

    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        unsetenv((std::string("TESSARY_DRIVE_") + letter).c_str());
    }
    setenv("TESSARY_DRIVE_C", tree->drive_c.c_str(), 1);
    setenv("TESSARY_DRIVE_D", tree->drive_d.c_str(), 1);
    setenv("TESSARY_DRIVE_Z", tree->drive_z.c_str(), 1);
    // Remove the tree when libFuzzer ends the process normally.
    std::atexit([] { delete tree; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const fs::path& cwd = tree->working_dirs[data[0] % tree->working_dirs.size()];
    if (chdir(cwd.c_str()) != 0) {
        std::abort();
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::optional<fs::path> result = platform::ResolveDosPath(text);
    const std::string context = fuzz_support::Escaped(text) + " from " + cwd.string() + " gave " +
                                (result ? result->string() : "nothing");

    const bool cwd_on_c = Below(tree->drive_c, cwd).has_value();
    const bool has_letter =
        text.size() >= 2 && text[1] == ':' && Fold(text[0]) >= 'A' && Fold(text[0]) <= 'Z';
    std::optional<fs::path> reachable;  // the folder the text may reach; nothing: unmapped
    bool expect_nothing = text.empty() || text.find('\0') != std::string_view::npos ||
                          (text.size() >= 2 && IsSeparator(text[0]) && IsSeparator(text[1]));
    if (has_letter) {
        switch (Fold(text[0])) {
            case 'C':
                reachable = tree->drive_c;
                break;
            case 'D':
                reachable = tree->drive_d;
                break;
            case 'Z':
                reachable = tree->drive_z;
                break;
            default:
                expect_nothing = true;
                break;
        }
    } else if (!text.empty() && IsSeparator(text[0])) {
        reachable = cwd_on_c ? tree->drive_c : tree->drive_z;
    } else {
        reachable = cwd_on_c ? tree->drive_c : cwd;
    }

    if (expect_nothing) {
        FUZZ_CHECK(!result, context);
        return 0;
    }
    FUZZ_CHECK(result.has_value(), context);
    FUZZ_CHECK(result->string().find('\0') == std::string::npos, context);
    const fs::path host = *result == "." ? cwd : result->is_absolute() ? *result : cwd / *result;
    const std::optional<fs::path> rest = Below(*reachable, host);
    FUZZ_CHECK(rest.has_value(), context + ", outside " + reachable->string());
    for (const fs::path& part : *rest) {
        FUZZ_CHECK(part != "." && part != ".." && !part.empty(), context);
    }
    CheckSpelling(*reachable, *rest, context);
    return 0;
}
