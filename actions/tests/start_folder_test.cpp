// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "actions/actions.h"
#include "settings/places.h"
#include "settings/rules.h"
#include "temp_dir.h"

namespace {

using test_support::ScopedEnv;
using test_support::ScopedWorkingDir;
using test_support::TempDir;
using test_support::WriteFile;

// Runs a table of start-folder values through EnterStartFolder and then a picture pick, checking
// the reported entry and the file found. The rows share one process, so their order matters: an
// unset or empty row after a named or missing folder shows that the earlier folder does not
// linger.
struct StartCase {
    const char* name;
    std::optional<std::string> start_in;  // nullopt: the variable is unset
    actions::StartFolderEntry entry;
    std::string picked;  // what a picture pick finds there
};

TEST(StartFolderTest, PicksHappenInTheNamedFolderOrTheWorkingDirectory) {
    TempDir drive_c;
    ScopedEnv drive_env("TESSARY_DRIVE_C", drive_c.path().string());
    WriteFile(drive_c / "TESSARY/NAMED.BMP", "named");
    WriteFile(drive_c / "ELSEWHERE/WORKING.BMP", "working");
    // Not the named folder, so the picked file's name alone tells which of the two was searched.
    const ScopedWorkingDir cwd(drive_c / "ELSEWHERE");

    using enum actions::StartFolderEntry;
    // Unset here, so a mapping inherited from the caller's environment cannot change the Q: row's
    // result.
    const ScopedEnv drive_q("TESSARY_DRIVE_Q", std::nullopt);
    const StartCase cases[] = {
        {"named folder", "C:\\TESSARY", kEntered, "NAMED.BMP"},
        {"unset", std::nullopt, kEntered, "WORKING.BMP"},
        {"named folder again", "C:\\TESSARY", kEntered, "NAMED.BMP"},
        {"empty", "", kEntered, "WORKING.BMP"},
        // Run there all the same: nothing is found, and nothing elsewhere.
        {"missing folder", "C:\\MISSING", kMissing, ""},
        {"unset after a missing one", std::nullopt, kEntered, "WORKING.BMP"},
        {"on an unmapped drive", "Q:\\TESSARY", kDriveUnavailable, ""},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Scoped to one row, so its value is gone before the next.
        const ScopedEnv start_env(settings::kStartFolderVariable, c.start_in);
        EXPECT_EQ(actions::EnterStartFolder(), c.entry);
        EXPECT_EQ(actions::PickFileAt(settings::kPicturePattern, 0), c.picked);
    }
}

}  // namespace
