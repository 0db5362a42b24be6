// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/places.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "temp_dir.h"

namespace {

using test_support::ScopedEnv;

// Checks how drive C's host folder and the start folder follow from environment variables.
// ScopedEnv holds each variable at a value, or unset, while the settings functions are asked, so
// the results do not hang on the environment the tests are started from. In both lookups an empty
// variable counts as unset.
struct DriveCCase {
    const char* name;
    std::optional<std::string> variable_value;  // nullopt: unset
    std::string expected_host_path;
    bool set_by_variable;
};

TEST(PlacesTest, DriveCSaysWhereItIsAndWhatSetIt) {
    ScopedEnv home("HOME", "/home/ann");
    // Left unset so that the fallback is built from HOME: /home/ann gives
    // /home/ann/.local/share/tessary/drive_c.
    ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
    const DriveCCase cases[] = {
        {"set", "/mnt/win95", "/mnt/win95", true},
        {"unset", std::nullopt, "/home/ann/.local/share/tessary/drive_c", false},
        {"empty", "", "/home/ann/.local/share/tessary/drive_c", false},
    };
    for (const DriveCCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv drive_c("TESSARY_DRIVE_C", c.variable_value);
        const auto drive = settings::DriveC();
        // Ends the test when nothing is mapped, since the checks below dereference the optional.
        ASSERT_TRUE(drive.has_value());
        EXPECT_EQ(drive->host_path, c.expected_host_path);
        EXPECT_EQ(drive->variable, "TESSARY_DRIVE_C");
        EXPECT_EQ(drive->set_by_variable, c.set_by_variable);
    }
}

TEST(PlacesTest, AnEmptyStartFolderVariableNamesNoFolder) {
    {
        ScopedEnv start_in(settings::kStartFolderVariable, "C:\\TESSARY");
        EXPECT_EQ(settings::NamedStartFolder(), "C:\\TESSARY");
    }
    for (const std::optional<std::string>& unset :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv start_in(settings::kStartFolderVariable, unset);
        EXPECT_FALSE(settings::NamedStartFolder().has_value());
    }
}

}  // namespace
