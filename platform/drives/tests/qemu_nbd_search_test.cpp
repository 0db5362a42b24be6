// SPDX-License-Identifier: GPL-3.0-or-later
// Which qemu-nbd the disk-image library is told of: the file TESSARY_QEMU_NBD
// names, never a search, else the first on PATH; and what was looked at when
// there is none.
#include "platform/qemu_nbd_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

TEST(QemuNbdSearch, TakesTheNamedFileElseTheFirstOnPath) {
    const TempDir dir;
    for (const char* program : {"bin/qemu-nbd", "later/qemu-nbd", "named-nbd"}) {
        WriteFile(dir / program, "#!/bin/sh\n");
        fs::permissions(dir / program, fs::perms::owner_all);
    }
    // Unlike the three programs above, this one is not given owner_all, so it stands for a file
    // that exists but may not run.
    WriteFile(dir / "not-runnable", "#!/bin/sh\n");
    fs::create_directory(dir / "empty");
    // The search has to pass a directory without qemu-nbd and then prefer bin to later, since both
    // hold one.
    const std::string path =
        (dir / "empty").string() + ":" + (dir / "bin").string() + ":" + (dir / "later").string();
    // The two cases with an unusable named file keep a PATH that does hold bin/qemu-nbd, so
    // falling back to a search would find that and fail the expected nullopt.
    const struct {
        const char* name;
        std::optional<std::string> variable;
        std::string path;
        std::optional<fs::path> found;
        // Matched as a part of the message, so a case can leave out the temporary directory's
        // changing path.
        const char* why_not;
    } cases[] = {
        {"the file named", (dir / "named-nbd").string(), path, dir / "named-nbd", ""},
        {"a named file that is missing", "/nonexistent/qemu-nbd", path, std::nullopt,
         "TESSARY_QEMU_NBD names /nonexistent/qemu-nbd, which is not an executable file"},
        {"a named file that may not run", (dir / "not-runnable").string(), path, std::nullopt,
         "which is not an executable file"},
        {"the first on PATH", std::nullopt, path, dir / "bin/qemu-nbd", ""},
        {"none on PATH", std::nullopt, (dir / "empty").string(), std::nullopt,
         "there is no qemu-nbd on PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // FindQemuNbd takes no arguments, so each case speaks to it through the environment; both
        // objects need names to last until the call.
        const ScopedEnv variable("TESSARY_QEMU_NBD", c.variable);
        // Replacing PATH whole keeps a qemu-nbd installed on the machine from answering the case
        // that expects none.
        const ScopedEnv search("PATH", c.path);
        const disk_image::QemuNbdProgram program = platform::FindQemuNbd();
        EXPECT_EQ(program.path, c.found);
        EXPECT_NE(program.why_not.find(c.why_not), std::string::npos) << program.why_not;
    }
}

}  // namespace
