// SPDX-License-Identifier: GPL-3.0-or-later
// Reads the demo's and the examples' WIN.INI and TESSARY.INI through the
// program's own profile readers and drive mapping, as a run would.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "platform/profile.h"
#include "temp_dir.h"

namespace {

struct Lookup {
    const char* name;
    const char* drive_c;  // host folder standing for drive C
    const char* file;     // DOS path, or nullptr for WIN.INI
    const char* section;
    const char* key;
    const char* expected;
};

void PrintTo(const Lookup& lookup, std::ostream* os) {
    *os << lookup.name;
}

class SettingsFile : public testing::TestWithParam<Lookup> {};

TEST_P(SettingsFile, GivesTheDocumentedValue) {
    const Lookup& lookup = GetParam();
    test_support::ScopedEnv drive_c("TESSARY_DRIVE_C", lookup.drive_c);
    char buffer[80] = "sentinel";
    const std::uint32_t count =
        lookup.file == nullptr
            ? platform::GetProfileStringA(lookup.section, lookup.key, "missing", buffer,
                                          sizeof buffer)
            : platform::GetPrivateProfileStringA(lookup.section, lookup.key, "missing", buffer,
                                                 sizeof buffer, lookup.file);
    EXPECT_EQ(std::string(buffer, count), lookup.expected);
}

// For the examples, their folder stands for drive C, so the two files are
// C:\WIN.INI and C:\TESSARY.INI.
INSTANTIATE_TEST_SUITE_P(
    DemoAndExamples, SettingsFile,
    testing::Values(Lookup{"DemoMainPath", TESSARY_DEMO_DRIVE_C, nullptr, "Tessary", "MainPath",
                           "C:\\TESSARY"},
                    Lookup{"DemoNumPics", TESSARY_DEMO_DRIVE_C, "C:\\TESSARY\\TESSARY.INI",
                           "General", "NumPics", "4"},
                    Lookup{"DemoNumMidis", TESSARY_DEMO_DRIVE_C, "C:\\TESSARY\\TESSARY.INI",
                           "General", "NumMidis", "3"},
                    Lookup{"DemoNumSeconds", TESSARY_DEMO_DRIVE_C, "C:\\TESSARY\\TESSARY.INI",
                           "General", "NumSeconds", "12"},
                    Lookup{"ExampleMainPath", TESSARY_EXAMPLES_DIR, "C:\\WIN.INI", "Tessary",
                           "MainPath", "C:\\TESSARY"},
                    Lookup{"ExampleNumPics", TESSARY_EXAMPLES_DIR, "C:\\TESSARY.INI", "General",
                           "NumPics", "3"},
                    Lookup{"ExampleNumMidis", TESSARY_EXAMPLES_DIR, "C:\\TESSARY.INI", "General",
                           "NumMidis", "3"},
                    Lookup{"ExampleNumSeconds", TESSARY_EXAMPLES_DIR, "C:\\TESSARY.INI", "General",
                           "NumSeconds", "12"}),
    [](const testing::TestParamInfo<Lookup>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
