// SPDX-License-Identifier: GPL-3.0-or-later
#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "platform/random.h"
#include "temp_dir.h"

namespace {

using actions::PickFile;
using actions::PickFileAt;
using test_support::ScopedWorkingDir;
using test_support::TempDir;
using test_support::WriteFile;

// The names of `matching` in the order the host folder lists them: the order
// a pick counts positions in.
std::vector<std::string> ListingOrder(const std::filesystem::path& dir,
                                      const std::set<std::string>& matching) {
    std::vector<std::string> order;
    DIR* stream = opendir(dir.c_str());
    while (const dirent* entry = readdir(stream)) {
        if (matching.count(entry->d_name) != 0) {
            order.emplace_back(entry->d_name);
        }
    }
    closedir(stream);
    return order;
}

struct PickCase {
    const char* label;
    std::set<std::string> matching_files;
    std::set<std::string> matching_dirs;
    std::set<std::string> other_files;
    std::int64_t k;
    // Position in listing order of the expected pick; nothing for "".
    std::optional<std::size_t> expected_position;
};

TEST(PickFileAtTest, TakesTheMatchAtPositionKOrTheLast) {
    const std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
    const PickCase cases[] = {
        {"one file", {"SUNSET.BMP"}, {}, {}, 0, 0},
        {"first of two", {"A.BMP", "B.BMP"}, {}, {}, 0, 0},
        {"second of two", {"A.BMP", "B.BMP"}, {}, {}, 1, 1},
        {"k past the count takes the last", {"A.BMP", "B.BMP"}, {}, {}, 4, 1},
        {"huge k takes the last", {"A.BMP", "B.BMP", "C.BMP"}, {}, {}, kHuge, 2},
        {"a sub-directory counts", {"A.BMP"}, {"OLD.BMP"}, {}, 1, 1},
        {"dot-files count", {".logo.bmp"}, {}, {"logo.txt"}, 0, 0},
        {"spaces and non-ASCII bytes", {"my picture.bmp", "caf\xC3\xA9.BMP"}, {}, {}, 1, 1},
        {"other names are skipped", {"x.bmp"}, {}, {"x.bmp.bak", "bmp", "x.mid"}, 3, 0},
        {"no match", {}, {}, {"note.txt", "BMP"}, 0, std::nullopt},
        {"empty folder", {}, {}, {}, 2, std::nullopt},
        {"negative k", {"A.BMP"}, {}, {}, -1, std::nullopt},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        for (const std::string& name : c.matching_files) {
            WriteFile(dir / name, name);
        }
        for (const std::string& name : c.other_files) {
            WriteFile(dir / name, name);
        }
        std::set<std::string> matching = c.matching_files;
        for (const std::string& name : c.matching_dirs) {
            std::filesystem::create_directory(dir / name);
            matching.insert(name);
        }
        const ScopedWorkingDir cwd(dir.path());
        const std::vector<std::string> order = ListingOrder(dir.path(), matching);
        ASSERT_EQ(order.size(), matching.size());

        const std::string expected = c.expected_position ? order.at(*c.expected_position) : "";
        EXPECT_EQ(PickFileAt("*.BMP", c.k), expected);
    }
}

TEST(PickFileAtTest, ListsTheWorkingDirectoryAndRemembersNothing) {
    TempDir program_dir;
    TempDir work_dir;
    WriteFile(program_dir / "PROGRAM.BMP", "BM");
    WriteFile(program_dir / "TUNE.MID", "MThd");
    WriteFile(work_dir / "WORK.BMP", "BM");
    const ScopedWorkingDir cwd(work_dir.path());

    EXPECT_EQ(PickFileAt("*.BMP", 0), "WORK.BMP");
    EXPECT_EQ(PickFileAt("*.MID", 0), "") << "no name left over from the picture pick";
}

// Over many draws each of `names` is picked with about the given share.
void ExpectShares(const std::set<std::string>& names, std::int32_t count, int picks,
                  const std::map<std::string, double>& expected_shares) {
    std::map<std::string, int> picked;
    for (int i = 0; i < picks; ++i) {
        ++picked[PickFile("*.BMP", count)];
    }
    EXPECT_EQ(picked.size(), names.size());
    for (const auto& [name, share] : expected_shares) {
        // Bounds of more than six standard deviations: a sound generator never
        // trips them, a broken walk or draw does.
        EXPECT_NEAR(static_cast<double>(picked[name]) / picks, share, 0.06) << name;
    }
}

TEST(PickFileTest, ThreeFilesWithCountThreeAreEachPickedAboutAThird) {
    TempDir dir;
    const std::set<std::string> names = {"A.BMP", "B.BMP", "C.BMP"};
    for (const std::string& name : names) {
        WriteFile(dir / name, name);
    }
    const ScopedWorkingDir cwd(dir.path());
    platform::Randomize();
    ExpectShares(names, 3, 3000, {{"A.BMP", 1.0 / 3}, {"B.BMP", 1.0 / 3}, {"C.BMP", 1.0 / 3}});
}

TEST(PickFileTest, CountAboveTheFilesGivesTheSurplusToTheLast) {
    TempDir dir;
    const std::set<std::string> names = {"A.BMP", "B.BMP"};
    for (const std::string& name : names) {
        WriteFile(dir / name, name);
    }
    const ScopedWorkingDir cwd(dir.path());
    const std::vector<std::string> order = ListingOrder(dir.path(), names);
    platform::Randomize();
    ExpectShares(names, 5, 2000, {{order[0], 1.0 / 5}, {order[1], 4.0 / 5}});
}

TEST(PickFileTest, CountBelowOneTakesTheFirstMatch) {
    TempDir dir;
    const std::set<std::string> names = {"A.BMP", "B.BMP", "C.BMP"};
    for (const std::string& name : names) {
        WriteFile(dir / name, name);
    }
    const ScopedWorkingDir cwd(dir.path());
    const std::string first = ListingOrder(dir.path(), names).front();
    platform::Randomize();
    for (std::int32_t count : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_EQ(PickFile("*.BMP", count), first) << "count " << count;
    }
}

}  // namespace

namespace {

// What a report says can be picked is what the picks land on.
TEST(ListMatchesTest, NamesWhatPickFileAtCountsThroughAndWhatCanBePicked) {
    TempDir dir;
    for (const char* name : {"A.BMP", "b.bmp", "C.BMP", "NOTES.TXT"}) {
        WriteFile(dir / name, "x");
    }
    const ScopedWorkingDir cwd(dir.path());
    const actions::Matches all = actions::ListMatches("*.BMP", 100);
    ASSERT_EQ(all.count, 3);
    ASSERT_EQ(all.names.size(), 3u);
    for (std::int64_t k = 0; k < 3; ++k) {
        EXPECT_EQ(all.names[static_cast<std::size_t>(k)], PickFileAt("*.BMP", k));
    }
    const actions::Matches first = actions::ListMatches("*.BMP", 2);
    EXPECT_EQ(first.count, 3);
    EXPECT_EQ(first.names, std::vector<std::string>(all.names.begin(), all.names.begin() + 2));
    EXPECT_EQ(actions::ListMatches("*.MID", 100).count, 0);

    for (const std::int32_t count : {-2, 0, 1, 2, 3, 7}) {
        std::set<std::string> landed;
        for (std::int64_t k = 0; k < std::max(count, 1); ++k) {
            landed.insert(PickFileAt("*.BMP", count > 0 ? k : 0));
        }
        const std::int64_t pickable = actions::PickableMatches(count, all.count);
        EXPECT_EQ(landed, std::set<std::string>(all.names.begin(), all.names.begin() + pickable))
            << "count " << count;
    }
    EXPECT_EQ(actions::PickableMatches(3, 0), 0);
}

}  // namespace
