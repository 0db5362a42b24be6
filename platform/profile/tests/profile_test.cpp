// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

// The largest single allocation made while measuring: a reader that keeps a
// whole line of a huge file shows up here.
namespace {
std::atomic<bool> measuring{false};
std::atomic<std::size_t> largest_allocation_bytes{0};
}  // namespace

// Not inlined: a replacement inlined into the library code instantiated here
// would pair a new seen by memory checkers with a bare free(), or the other
// way round, wherever the linker keeps that copy.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (measuring && size > largest_allocation_bytes) {
        largest_allocation_bytes = size;
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_support::ScopedEnv;
using test_support::ScopedWorkingDir;
using test_support::TempDir;
using test_support::WriteFile;

constexpr char kSentinel = '\x7e';

// The text a call placed in the buffer, up to and with its terminator(s), or
// "(sentinel)" parts where nothing was written.
struct Result {
    std::string text;
    std::uint32_t count;
    bool wrote_past_buffer;
};

class ProfileTest : public ::testing::Test {
protected:
    // Reads from C:\TEST.INI; the buffer is followed by a sentinel byte.
    Result Read(const char* section, const char* key, const char* default_value, std::uint32_t size,
                std::size_t expected_bytes, const char* file_name = R"(c:\test.ini)") {
        std::vector<char> buffer(size + 1, kSentinel);
        const std::uint32_t count = platform::GetPrivateProfileStringA(
            section, key, default_value, buffer.data(), size, file_name);
        return {std::string(buffer.data(), std::min<std::size_t>(expected_bytes, size + 1)), count,
                buffer[size] != kSentinel};
    }

    fs::path Drive() const { return dir_ / "c"; }

    TempDir dir_;
    ScopedEnv drive_c_{"TESSARY_DRIVE_C", (dir_ / "c").string()};
};

struct Case {
    const char* file;  // contents of C:\TEST.INI; nullptr: no such file
    const char* section;
    const char* key;
    const char* default_value;
    std::uint32_t size;
    std::string expected;  // the buffer's bytes, terminators included
    std::uint32_t count;
};

TEST_F(ProfileTest, ReadsLikeWindows) {
    const Case cases[] = {
        {"[General]\nNumPics=12\n", "General", "NumPics", " ", 80, "12\0"s, 2},
        // Names match without regard to case; blanks around them are trimmed.
        {"[general]\nnumpics=12\n", "GENERAL", "NUMPICS", " ", 80, "12\0"s, 2},
        {"  [ General ]  \n  NumPics  =  12  \n", "General", "NumPics", " ", 80, "12\0"s, 2},
        {"[General]\n\tNumPics\t=\t12\t\n", "General", "NumPics", " ", 80, "12\0"s, 2},
        // One matching pair of outer quotes goes.
        {"[S]\nk=\"a b\"\n", "S", "k", "", 80, "a b\0"s, 3},
        {"[S]\nk= 'x' \n", "S", "k", "", 80, "x\0"s, 1},
        {"[S]\nk=\"\"\"\"\n", "S", "k", "", 80, "\"\"\0"s, 2},
        {"[S]\nk=\"x'\n", "S", "k", "", 80, "\"x'\0"s, 3},
        {"[S]\nk=\"\n", "S", "k", "", 80, "\"\0"s, 1},
        // Comments only at line start; what follows a value belongs to it.
        {"[S]\n;k=1\n  ; k=2\nk=3\n", "S", "k", "", 80, "3\0"s, 1},
        {"[S]\nk=12 ; twelve\n", "S", "k", "", 80, "12 ; twelve\0"s, 11},
        {"[S]\nk=a=b\n", "S", "k", "", 80, "a=b\0"s, 3},
        // The first key and the first section win.
        {"[S]\nk=1\nK=2\n", "S", "k", "", 80, "1\0"s, 1},
        {"[S]\nk=1\n[s]\nj=2\n", "S", "j", "none", 80, "none\0"s, 4},
        // CR, LF and CRLF all end lines; the last line needs no end.
        {"[S]\rk=1\r", "S", "k", "", 80, "1\0"s, 1},
        {"[A]\r\nk=1\r\n[S]\r\nk=2", "S", "k", "", 80, "2\0"s, 1},
        // Keys of other sections, or before any section, are not found.
        {"k=0\n[A]\nk=1\n[B]\nj=2\n", "B", "k", "none", 80, "none\0"s, 4},
        {"k=0\n[S]\n", "S", "k", "none", 80, "none\0"s, 4},
        // A present but empty value is not the default.
        {"[S]\nk=\n", "S", "k", "d", 80, "\0"s, 0},
        {"[S]\nk\n", "S", "k", "d", 80, "\0"s, 0},
        // A damaged header still opens its section; text after ']' is ignored.
        {"[S\nk=1\n", "S", "k", "", 80, "1\0"s, 1},
        {"[A]\nj=0\n[S\nk=1\n", "A", "k", "none", 80, "none\0"s, 4},
        {"[S] x\nk=1\n", "S", "k", "", 80, "1\0"s, 1},
        // A UTF-8 byte-order mark opens the file, not its first line; elsewhere
        // it is text like any other.
        {"\xEF\xBB\xBF[General]\r\nNumPics=12\r\n", "General", "NumPics", "", 80, "12\0"s, 2},
        {"\xEF\xBB\xBF[A]\n[B]\n", nullptr, nullptr, "", 80, "A\0B\0\0"s, 4},
        {"\xEF\xBB\xBFk=1\n[S]\nk=2\n", "S", "k", "", 80, "2\0"s, 1},
        {"[S]\n\xEF\xBB\xBFk=1\n", "S", "k", "none", 80, "none\0"s, 4},
        {"\xEF\xBB\xBF\xEF\xBB\xBF[S]\nk=1\n", "S", "k", "none", 80, "none\0"s, 4},
        // Cut to size - 1, always terminated; size 0 writes nothing.
        {"[S]\nk=abcdef\n", "S", "k", "", 4, "abc\0"s, 3},
        {"[S]\nk=abcdef\n", "S", "k", "", 1, "\0"s, 0},
        {"[S]\nk=abcdef\n", "S", "k", "", 0, "~"s, 0},
        // Missing file, section or key: the default without trailing blanks.
        {nullptr, "S", "k", " ", 80, "\0"s, 0},
        {nullptr, "S", "k", "  a b  ", 80, "  a b\0"s, 5},
        {nullptr, "S", "k", nullptr, 80, "\0"s, 0},
        {nullptr, "S", "k", "abcdef", 4, "abc\0"s, 3},
        {"[S]\nk=1\n", "T", "k", "x ", 80, "x\0"s, 1},
        {"[S]\nk=1\n", "S", "j", "x ", 80, "x\0"s, 1},
        {"", "S", "k", "x", 80, "x\0"s, 1},
        // Null section: the sections; null key: the keys of the first match.
        {"[A]\nx=1\n[b]\n[B]\n[C]\n", nullptr, "k", "d", 80, "A\0b\0C\0\0"s, 6},
        {"[A]\nx=1\n; y=2\n\nY\n[B]\nz=3\n[A]\nw=4\n", "a", nullptr, "d", 80, "x\0Y\0\0"s, 4},
        {"[A]\nx=1\nX=2\n", "A", nullptr, "d", 80, "x\0\0"s, 2},
        {"[A]\nx=1\n", "B", nullptr, "d", 80, "\0\0"s, 0},
        {nullptr, nullptr, nullptr, "d", 80, "\0\0"s, 0},
        // On overflow the last name is cut, two terminators end the buffer
        // and the count is size - 2.
        {"[A]\nx=1\nlonger=2\n", "A", nullptr, "", 6, "x\0lo\0\0"s, 4},
        {"[A]\n[B]\n", nullptr, nullptr, "", 4, "A\0\0\0"s, 2},
        {"[AB]\n[C]\n", nullptr, nullptr, "", 4, "AB\0\0"s, 2},
        {"[S]\nab=1\nc=2\n", "S", nullptr, "", 4, "ab\0\0"s, 2},
        {"[A]\n", nullptr, nullptr, "", 3, "A\0\0"s, 2},
        {"[A]\n", nullptr, nullptr, "", 2, "\0\0"s, 0},
        {"[A]\n", nullptr, nullptr, "", 1, "\0"s, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("file '"s + (c.file ? c.file : "(none)") + "' [" +
                     (c.section ? c.section : "null") + "] " + (c.key ? c.key : "null") +
                     ", size " + std::to_string(c.size));
        fs::remove(Drive() / "TEST.INI");
        if (c.file != nullptr) {
            WriteFile(Drive() / "TEST.INI", c.file);
        }
        const Result result = Read(c.section, c.key, c.default_value, c.size, c.expected.size());
        EXPECT_EQ(result.text, c.expected);
        EXPECT_EQ(result.count, c.count);
        EXPECT_FALSE(result.wrote_past_buffer);
    }
}

TEST_F(ProfileTest, WinIniIsTheWindowsFolderOfDriveC) {
    WriteFile(Drive() / "windows" / "Win.ini", "[Tessary]\nMainPath=D:\\Pics\\\n");
    char buffer[80];
    EXPECT_EQ(platform::GetProfileStringA("Tessary", "MainPath", "C:\\program files\\tessary",
                                          buffer, sizeof buffer),
              8u);
    EXPECT_STREQ(buffer, "D:\\Pics\\");
}

TEST_F(ProfileTest, BareFileNameIsInTheWindowsFolder) {
    WriteFile(Drive() / "WINDOWS" / "SYSTEM.INI", "[S]\nk=windows\n");
    WriteFile(dir_ / "cwd" / "SYSTEM.INI", "[S]\nk=working dir\n");
    ScopedWorkingDir cwd(dir_ / "cwd");
    EXPECT_EQ(Read("S", "k", "", 80, 8, "system.ini").text, "windows\0"s);
    EXPECT_EQ(Read("S", "k", "", 80, 12, ".\\system.ini").text, "working dir\0"s);
    EXPECT_EQ(Read("S", "k", "none", 80, 5, "Q:\\system.ini").text, "none\0"s);
    EXPECT_EQ(Read("S", "k", "none", 80, 5, nullptr).text, "none\0"s);
}

// Whatever the file holds, the reader ends, stays inside the buffer and
// reports the count of what it wrote.
TEST_F(ProfileTest, OddFilesReadAsMissingOrAsTheirReadableStart) {
    const std::string long_line(10 * 1024 * 1024, 'x');
    struct OddFile {
        std::string name;
        std::string contents;
        const char* key;
        std::string expected;
    };
    const OddFile files[] = {
        {"binary.ini", "\xff\xfe[\0S]\0\0[S]\0k=ab\0cd\n"s, "k", "ab\0"s},
        {"binary-noise.ini", "\x01\x80\x1a\x7f\xff"s + long_line.substr(0, 5000), "k", "d\0"s},
        {"one-line.ini", "[S] k=1", "k", "d\0"s},
        {"long-value.ini", "[S]\nk=" + long_line + "\nj=2\n", "k", std::string(79, 'x') + '\0'},
        {"after-long-line.ini", "[S]\n;" + long_line + "\r\nj=2\n", "j", "2\0"s},
        {"long-header.ini", "[" + long_line + "]\nj=2\n[S]\nj=3\n", "j", "3\0"s},
    };
    for (const OddFile& file : files) {
        SCOPED_TRACE(file.name);
        WriteFile(Drive() / file.name, file.contents);
        const std::string dos_name = "C:\\" + file.name;
        largest_allocation_bytes = 0;
        measuring = true;
        const Result result = Read("S", file.key, "d", 80, file.expected.size(), dos_name.c_str());
        measuring = false;
        EXPECT_LT(largest_allocation_bytes, 1024u * 1024u);
        EXPECT_EQ(result.text, file.expected);
        EXPECT_EQ(result.count, file.expected.size() - 1);
        EXPECT_FALSE(result.wrote_past_buffer);
    }
}

TEST_F(ProfileTest, DirectoriesAndPipesReadAsMissing) {
    fs::create_directories(Drive() / "TEST.INI");
    EXPECT_EQ(Read("S", "k", "d", 80, 2).text, "d\0"s);
    // Opening a pipe for reading would wait for a writer forever.
    ASSERT_EQ(mkfifo((Drive() / "PIPE.INI").c_str(), 0600), 0);
    EXPECT_EQ(Read("S", "k", "d", 80, 2, "C:\\PIPE.INI").text, "d\0"s);
}

TEST_F(ProfileTest, UnreadableFileReadsAsMissing) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "file permissions do not bind root";
    }
    WriteFile(Drive() / "TEST.INI", "[S]\nk=1\n");
    fs::permissions(Drive() / "TEST.INI", fs::perms::none);
    EXPECT_EQ(Read("S", "k", "d", 80, 2).text, "d\0"s);
}

}  // namespace
