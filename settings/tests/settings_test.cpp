// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "platform/exceptions.h"
#include "temp_dir.h"

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

// Drive C is a fresh folder for each test.
class SettingsTest : public ::testing::Test {
protected:
    // Must stay above drive_env_, whose initializer reads this folder's path: members are built in
    // the order they are declared and destroyed in reverse.
    TempDir drive_c_;
    ScopedEnv drive_env_{"TESSARY_DRIVE_C", drive_c_.path().string()};

    // Writes the host side of C:\WINDOWS\WIN.INI, which works because drive C is mapped to the
    // temporary folder.
    void WriteWinIni(const std::string& text) { WriteFile(drive_c_ / "WINDOWS/WIN.INI", text); }
};

// One WIN.INI and what both main path functions must make of it. The default folder comes back
// when there is no entry and also when an entry spells it out, so the folder alone cannot tell the
// two apart; entry_set does.
struct MainPathCase {
    const char* name;
    std::optional<std::string> win_ini;  // nullopt: no WIN.INI at all
    std::string expected_main_dir;
    // Rows give this only where the entry is absent. An entry with an empty value still counts as
    // set.
    bool entry_set = true;  // what MainPathIsSet says
};

// GoogleTest prints a parameter it has no printer for byte by byte, padding
// and all; the case's name says what it is.
void PrintTo(const MainPathCase& c, std::ostream* out) {
    *out << c.name;
}

class MainPathTest : public SettingsTest, public ::testing::WithParamInterface<MainPathCase> {};

TEST_P(MainPathTest, AppendsOneBackslash) {
    // With nullopt no file is written at all, which is a different case from a file that lacks the
    // entry.
    if (GetParam().win_ini) {
        WriteWinIni(*GetParam().win_ini);
    }
    EXPECT_EQ(settings::ReadMainPath(), GetParam().expected_main_dir);
    EXPECT_EQ(settings::MainPathIsSet(), GetParam().entry_set);
}

// As long as a value may be. The row that uses it adds "tail", expects those four characters to be
// cut, and still gets its backslash, 80 characters in all.
const std::string k79(79, 'p');

// The lambda names each test after its row, so a row's name must be unique and hold only
// characters GoogleTest accepts, with no blanks or dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainPathTest,
    ::testing::Values(
        MainPathCase{"NoWinIni", std::nullopt, "C:\\program files\\tessary\\", false},
        MainPathCase{"NoEntry", "[Windows]\nload=\n", "C:\\program files\\tessary\\", false},
        MainPathCase{"EntryHoldingTheDefault", "[Tessary]\nMainPath=C:\\program files\\tessary\n",
                     "C:\\program files\\tessary\\"},
        MainPathCase{"Plain", "[Tessary]\nMainPath=C:\\TESSARY\n", "C:\\TESSARY\\"},
        MainPathCase{"NamesIgnoreCase", "[tessary]\nmainpath = D:\\Pics \n", "D:\\Pics\\"},
        MainPathCase{"TrailingBackslashDoubles", "[Tessary]\nMainPath=D:\\Pics\\\n",
                     "D:\\Pics\\\\"},
        MainPathCase{"EmptyEntryIsRoot", "[Tessary]\nMainPath=\n", "\\"},
        MainPathCase{"LongValueCutTo79", "[Tessary]\nMainPath=" + k79 + "tail\n", k79 + "\\"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// One settings file and what reading NumPics from it gives. Where the text converts,
// value_when_empty differs from the result, so a fallback cannot pass for a conversion: the Zero
// row has 3 as its default and expects 0.
struct NumberCase {
    const char* name;
    std::string settings_text;
    std::int32_t value_when_empty;
    std::optional<std::int32_t> expected;  // nullopt: conversion error
    // Compared only when expected is nullopt; the other rows leave it empty.
    std::string expected_message;
};

void PrintTo(const NumberCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadNumberTest : public SettingsTest, public ::testing::WithParamInterface<NumberCase> {};

// Rows with a number return early, and the rest must throw EConvertError with the exact message.
TEST_P(ReadNumberTest, ConvertsOrRaises) {
    const NumberCase& c = GetParam();
    WriteFile(drive_c_ / "TESSARY/TESSARY.INI", c.settings_text);
    // Takes the folder with its backslash, the form ReadMainPath returns. The result must lead to
    // the file just written under drive C.
    const std::string settings_file = settings::SettingsFileIn("C:\\TESSARY\\");
    const settings::NumberSetting setting{"NumPics", c.value_when_empty};
    if (c.expected) {
        EXPECT_EQ(settings::ReadNumber(setting, settings_file), *c.expected);
        return;
    }
    try {
        settings::ReadNumber(setting, settings_file);
        // Reached only when nothing was thrown. Without it, a bad value that was accepted would
        // let the test pass.
        ADD_FAILURE() << "no conversion error";
    } catch (const platform::EConvertError& e) {
        EXPECT_STREQ(e.what(), c.expected_message.c_str());
    }
}

// A $ marks hexadecimal, so $C is 12, and $FFFFFFFF fills all 32 bits and reads as -1. A sign may
// stand before decimal digits but not before $. Text that only begins with a number, such as "12
// files", is refused whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadNumberTest,
    ::testing::Values(NumberCase{"MissingKeyTakesDefault", "[General]\nNumMidis=4\n", 3, 3, ""},
                      NumberCase{"EmptyValueTakesDefault", "[General]\nNumPics=\n", 0, 0, ""},
                      NumberCase{"WrongSectionTakesDefault", "[Other]\nNumPics=4\n", 3, 3, ""},
                      NumberCase{"Zero", "[General]\nNumPics=0\n", 3, 0, ""},
                      NumberCase{"LeadingBlanks", "[General]\nNumPics=   12\n", 0, 12, ""},
                      NumberCase{"Hex", "[General]\nNumPics=$C\n", 0, 12, ""},
                      NumberCase{"HexLowerCase", "[general]\nnumpics=$c\n", 0, 12, ""},
                      NumberCase{"Negative", "[General]\nNumPics=-2\n", 0, -2, ""},
                      NumberCase{"AllBitsHex", "[General]\nNumPics=$FFFFFFFF\n", 0, -1, ""},
                      NumberCase{"Word", "[General]\nNumPics=abc\n", 0, std::nullopt,
                                 "'abc' is not a valid integer value"},
                      NumberCase{"DigitsThenWord", "[General]\nNumPics=12 files\n", 0, std::nullopt,
                                 "'12 files' is not a valid integer value"},
                      NumberCase{"SignedHex", "[General]\nNumPics=+$C\n", 0, std::nullopt,
                                 "'+$C' is not a valid integer value"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A missing file is no error: the text reads as empty, and ReadNumber then falls back to the
// setting's own default.
TEST_F(SettingsTest, MissingSettingsFileGivesEmptyValues) {
    EXPECT_EQ(settings::ReadSetting("General", "NumPics", "C:\\nowhere\\TESSARY.INI"), "");
    EXPECT_EQ(settings::ReadNumber(settings::kNumSeconds, "C:\\nowhere\\TESSARY.INI"),
              settings::kNumSeconds.value_when_empty);
}

TEST_F(SettingsTest, ValuesAreCutTo79Characters) {
    // Read back as text, since even the 79 digits that remain are far too many for a 32-bit
    // number.
    WriteFile(drive_c_ / "TESSARY.INI", "[General]\nNumPics=" + std::string(200, '7') + "\n");
    EXPECT_EQ(settings::ReadSetting("General", "NumPics", "C:\\TESSARY.INI"), std::string(79, '7'));
}

TEST_F(SettingsTest, EmptyMainPathPutsSettingsInTheRootOfTheCurrentDrive) {
    WriteWinIni("[Tessary]\nMainPath=\n");
    WriteFile(drive_c_ / "TESSARY.INI", "[General]\nNumSeconds=7\n");
    // The path \TESSARY.INI names no drive, so the working directory decides which one is meant.
    // Standing in drive C's host folder makes it lead to the file written above.
    test_support::ScopedWorkingDir cwd(drive_c_.path());
    const std::string settings_file = settings::SettingsFileIn(settings::ReadMainPath());
    EXPECT_EQ(settings_file, "\\TESSARY.INI");
    EXPECT_EQ(settings::ReadNumber(settings::kNumSeconds, settings_file), 7);
}

}  // namespace
