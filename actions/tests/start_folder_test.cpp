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

struct StartCase {
    const char* name;
    std::optional<std::string> start_in;  // nullopt: the variable is unset
    bool entered;
    std::string picked;  // what a picture pick finds there
};

TEST(StartFolderTest, PicksHappenInTheNamedFolderOrTheWorkingDirectory) {
    TempDir drive_c;
    ScopedEnv drive_env("TESSARY_DRIVE_C", drive_c.path().string());
    WriteFile(drive_c / "TESSARY/NAMED.BMP", "named");
    WriteFile(drive_c / "ELSEWHERE/WORKING.BMP", "working");
    const ScopedWorkingDir cwd(drive_c / "ELSEWHERE");

    const StartCase cases[] = {
        {"named folder", "C:\\TESSARY", true, "NAMED.BMP"},
        {"unset", std::nullopt, true, "WORKING.BMP"},
        {"named folder again", "C:\\TESSARY", true, "NAMED.BMP"},
        {"empty", "", true, "WORKING.BMP"},
        // Run there all the same: nothing is found, and nothing elsewhere.
        {"missing folder", "C:\\MISSING", false, ""},
        {"unset after a missing one", std::nullopt, true, "WORKING.BMP"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv start_env(settings::kStartFolderVariable, c.start_in);
        EXPECT_EQ(actions::EnterStartFolder(), c.entered);
        EXPECT_EQ(actions::PickFileAt(settings::kPicturePattern, 0), c.picked);
    }
}

}  // namespace
