// SPDX-License-Identifier: GPL-3.0-or-later
#include "fat/short_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using fat::IsValidShortName;
using fat::ShortNameGenerator;

// Checks the short name rules on tables of literal names, with no disk image involved. One table
// pairs names with the verdict of IsValidShortName, which takes either letter case. The other
// feeds long names in order to a ShortNameGenerator, whose later answers depend on the names taken
// at the start and on those it has already made.
TEST(ShortNameTest, TellsValidShortNames) {
    const std::pair<const char*, bool> cases[] = {
        {"LOGO.SYS", true},       {"logo.sys", true}, {"SONG.MID", true},     {"A", true},
        {"TESSARY", true},        {"$~1.{}", true},   {"12345678.123", true}, {"song.midi", false},
        {"123456789.TXT", false}, {"a.b.c", false},   {".profile", false},    {"A.", false},
        {"with space", false},    {"A+B.TXT", false}, {"caf\xC3\xA9", false}, {"", false},
    };
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(IsValidShortName(name), valid) << name;
    }
}

// One folder's worth of input; long_names must not be empty, since its first entry labels a
// failure.
struct GeneratorCase {
    std::set<std::string> taken;          // short names with a tail the folder holds
    std::vector<std::string> long_names;  // in listing order
    std::vector<std::string> expected;
};

TEST(ShortNameTest, MakesTheNamesWindows95Makes) {
    // In the fourth case each of the two UTF-8 bytes of the accented letter becomes an underscore
    // and the space is dropped, so the basis is CAF__A; jpeg is cut to JPE.
    const GeneratorCase cases[] = {
        {{}, {"song.midi"}, {"SONG~1.MID"}},
        {{}, {"Long File Name.txt", "Long File Names.txt"}, {"LONGFI~1.TXT", "LONGFI~2.TXT"}},
        {{}, {"a.b.c", ".profile", "name+x[1].bmp"}, {"AB~1.C", "PROFIL~1", "NAME_X~1.BMP"}},
        {{}, {"caf\xC3\xA9 au lait.jpeg"}, {"CAF__A~1.JPE"}},
        // A short name already in the folder is skipped, not doubled.
        {{"SONG~1.MID", "SONG~3.MID"}, {"song.midi", "song.midi2"}, {"SONG~2.MID", "SONG~4.MID"}},
        // From the tenth on, the basis gives up a character to the tail.
        {{},
         {"Picture 1.bmp", "Picture 2.bmp", "Picture 3.bmp", "Picture 4.bmp", "Picture 5.bmp",
          "Picture 6.bmp", "Picture 7.bmp", "Picture 8.bmp", "Picture 9.bmp", "Picture 10.bmp"},
         {"PICTUR~1.BMP", "PICTUR~2.BMP", "PICTUR~3.BMP", "PICTUR~4.BMP", "PICTUR~5.BMP",
          "PICTUR~6.BMP", "PICTUR~7.BMP", "PICTUR~8.BMP", "PICTUR~9.BMP", "PICTU~10.BMP"}},
    };
    for (const GeneratorCase& c : cases) {
        // A fresh generator for each case, so numbers made in one do not push up the tails in the
        // next.
        ShortNameGenerator generator(c.taken);
        std::vector<std::string> made;
        for (const std::string& name : c.long_names) {
            made.push_back(generator.Next(name));
        }
        EXPECT_EQ(made, c.expected) << c.long_names.front();
    }
}

}  // namespace
