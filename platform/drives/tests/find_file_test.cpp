// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/find_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using platform::FILE_ATTRIBUTE_DIRECTORY;
using platform::FILE_ATTRIBUTE_HIDDEN;
using platform::FILE_ATTRIBUTE_NORMAL;
using platform::FindClose;
using platform::FindFirstFileA;
using platform::FindNextFileA;
using platform::INVALID_FIND_HANDLE;
using platform::MatchesWildcard;
using platform::WIN32_FIND_DATAA;
using test_support::ScopedEnv;
using test_support::ScopedWorkingDir;
using test_support::TempDir;
using test_support::WriteFile;

struct WildcardCase {
    const char* pattern;
    const char* name;
    bool matches;
};

TEST(MatchesWildcardTest, FollowsTheWindowsRules) {
    const WildcardCase cases[] = {
        {"*.BMP", "SUNSET.BMP", true},
        {"*.BMP", "sunset.bmp", true},
        {"*.bmp", "Sunset.BmP", true},
        {"*.BMP", "sunset.bmpx", false},
        {"*.BMP", "sunset.bmp.bak", false},
        {"*.BMP", "BMP", false},
        {"*.BMP", ".BMP", true},
        {"*.BMP", ".hidden.bmp", true},
        {"*.BMP", "with space.bmp", true},
        {"?.MID", "A.MID", true},
        {"?.MID", "AB.MID", false},
        {"?.MID", ".MID", false},
        {"*.B?P", "x.BMP", true},
        {"*.*", "README", true},
        {"*.*", "a.b.c", true},
        {"*.*", ".profile", true},
        {"README.*", "README", true},
        {"README.*", "readme.txt", true},
        {"README.*", "READMEX", false},
        {"*", "anything at all", true},
        {"**", "x", true},
        {"a*b", "ab", true},
        {"a*b", "a", false},
        {"*a*b*c*", "xaxbxcx", true},
        {"*a*b*c", "xaxbxcx", false},
        {"LOGO.SYS", "logo.sys", true},
        {"LOGO.SYS", "logo.sy", false},
        {"", "a", false},
        // No bracket classes and no escapes: those characters stand for themselves.
        {"[ab].BMP", "a.BMP", false},
        {"[ab].BMP", "[AB].bmp", true},
        {"\\*.BMP", "\\x.bmp", true},
        {"\\*.BMP", "*.bmp", false},
        // Case folding covers ASCII letters only; other bytes match exactly.
        {"caf\xC3\xA9.BMP", "CAF\xC3\xA9.bmp", true},
        {"CAF\xC3\x89.BMP", "caf\xC3\xA9.bmp", false},
        {"caf?\xA9.BMP", "caf\xC3\xA9.bmp", true},
    };
    for (const WildcardCase& c : cases) {
        EXPECT_EQ(MatchesWildcard(c.pattern, c.name), c.matches)
            << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
    }
}

// Many stars over a long name that almost matches: a backtracking matcher
// would take exponential time here and never finish.
TEST(MatchesWildcardTest, ManyStarsOverLongNameEndsQuickly) {
    const std::string name(5000, 'a');
    std::string pattern;
    for (int i = 0; i < 30; ++i) {
        pattern += "*a";
    }
    EXPECT_FALSE(MatchesWildcard(pattern + "b", name));
    EXPECT_TRUE(MatchesWildcard(pattern + "*", name));
}

// Every match of `pattern`, name to attributes, read through the calls.
std::map<std::string, std::uint32_t> ListAll(const char* pattern) {
    std::map<std::string, std::uint32_t> found;
    WIN32_FIND_DATAA data;
    std::memset(data.cFileName, 'X', sizeof data.cFileName);
    const platform::FindHandle handle = FindFirstFileA(pattern, &data);
    if (handle == INVALID_FIND_HANDLE) {
        return found;
    }
    do {
        EXPECT_NE(std::memchr(data.cFileName, '\0', sizeof data.cFileName), nullptr);
        EXPECT_TRUE(found.emplace(data.cFileName, data.dwFileAttributes).second)
            << "listed twice: " << data.cFileName;
        std::memset(data.cFileName, 'X', sizeof data.cFileName);
    } while (FindNextFileA(handle, &data));
    EXPECT_FALSE(FindNextFileA(handle, &data)) << "an ended listing stays ended";
    EXPECT_TRUE(FindClose(handle));
    return found;
}

class FindFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"A.BMP", "b.bmp", ".hidden.bmp", "with space.BMP",
                                 "caf\xC3\xA9.bmp", "note.txt", "README", "x.bmp.old"}) {
            WriteFile(dir_ / name, "bytes");
        }
        std::filesystem::create_directory(dir_ / "OLD.BMP");
        std::filesystem::permissions(dir_ / "b.bmp", std::filesystem::perms::owner_read);
    }

    TempDir dir_;
    ScopedWorkingDir cwd_{dir_.path()};
};

TEST_F(FindFileTest, ListsEveryMatchOfTheWorkingDirectoryOnce) {
    const std::map<std::string, std::uint32_t> expected = {
        {"A.BMP", FILE_ATTRIBUTE_NORMAL},           {"b.bmp", FILE_ATTRIBUTE_NORMAL},
        {".hidden.bmp", FILE_ATTRIBUTE_HIDDEN},     {"with space.BMP", FILE_ATTRIBUTE_NORMAL},
        {"caf\xC3\xA9.bmp", FILE_ATTRIBUTE_NORMAL}, {"OLD.BMP", FILE_ATTRIBUTE_DIRECTORY},
    };
    EXPECT_EQ(ListAll("*.BMP"), expected);
}

TEST_F(FindFileTest, StarDotStarListsAllButTheDotEntries) {
    const std::map<std::string, std::uint32_t> found = ListAll("*.*");
    EXPECT_EQ(found.size(), 9u);
    EXPECT_EQ(found.count("."), 0u);
    EXPECT_EQ(found.count(".."), 0u);
    EXPECT_EQ(found.count("README"), 1u);
}

TEST_F(FindFileTest, NoMatchGivesInvalidHandle) {
    WIN32_FIND_DATAA data;
    EXPECT_EQ(FindFirstFileA("*.MID", &data), INVALID_FIND_HANDLE);
    EXPECT_EQ(FindFirstFileA("MISSING\\*.BMP", &data), INVALID_FIND_HANDLE);
    EXPECT_EQ(FindFirstFileA("OLD.BMP\\", &data), INVALID_FIND_HANDLE);
    EXPECT_EQ(FindFirstFileA(nullptr, &data), INVALID_FIND_HANDLE);
    EXPECT_FALSE(FindClose(INVALID_FIND_HANDLE));
}

TEST_F(FindFileTest, FolderPartIsResolvedLikeAnyDosPath) {
    WriteFile(dir_ / "Sub" / "TUNE.MID", "MThd");
    WriteFile(dir_ / "drive_c" / "Pics" / "LOGO.BMP", "BM");
    const ScopedEnv drive_c("TESSARY_DRIVE_C", (dir_ / "drive_c").string());

    EXPECT_EQ(ListAll("SUB\\*.mid"),
              (std::map<std::string, std::uint32_t>{{"TUNE.MID", FILE_ATTRIBUTE_NORMAL}}));
    EXPECT_EQ(ListAll("C:\\PICS\\*.BMP"),
              (std::map<std::string, std::uint32_t>{{"LOGO.BMP", FILE_ATTRIBUTE_NORMAL}}));
    EXPECT_EQ(ListAll("c:/pics/*"),
              (std::map<std::string, std::uint32_t>{{"LOGO.BMP", FILE_ATTRIBUTE_NORMAL}}));
}

// As on Windows 95, a pattern also matches the short name: "*.MID" finds a
// "song.midi" (SONG~1.MID), and the name reported is the long one.
TEST_F(FindFileTest, MatchesShortNamesAndReportsLongNames) {
    WriteFile(dir_ / "tunes" / "SONG~1.MID", "MThd");
    WriteFile(dir_ / "tunes" / "song.midi", "MThd");
    WriteFile(dir_ / "tunes" / "Long Tune Name.mid", "MThd");
    WriteFile(dir_ / "tunes" / "notes.midi.txt", "");

    EXPECT_EQ(ListAll("tunes\\*.MID"), (std::map<std::string, std::uint32_t>{
                                           {"SONG~1.MID", FILE_ATTRIBUTE_NORMAL},
                                           {"song.midi", FILE_ATTRIBUTE_NORMAL},
                                           {"Long Tune Name.mid", FILE_ATTRIBUTE_NORMAL},
                                       }));
    // The tail skips the short name the folder already holds.
    WIN32_FIND_DATAA data;
    const platform::FindHandle handle = FindFirstFileA("tunes\\song~2.mid", &data);
    ASSERT_NE(handle, INVALID_FIND_HANDLE);
    EXPECT_STREQ(data.cFileName, "song.midi");
    EXPECT_STREQ(data.cAlternateFileName, "SONG~2.MID");
    EXPECT_FALSE(FindNextFileA(handle, &data));
    FindClose(handle);
    EXPECT_EQ(
        ListAll("tunes\\LONGTU~1.*"),
        (std::map<std::string, std::uint32_t>{{"Long Tune Name.mid", FILE_ATTRIBUTE_NORMAL}}));
}

}  // namespace
