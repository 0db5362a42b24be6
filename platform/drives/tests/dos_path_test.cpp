// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/dos_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::ScopedWorkingDir;
using test_support::TempDir;
using test_support::WriteFile;

std::string Upper(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    if (auto at = text.find(from); at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Drive C and drive D mapped to folders of a temp dir, Z left at the host root.
class DosPathTest : public ::testing::Test {
protected:
    DosPathTest() {
        WriteFile(dir_ / "c/WINDOWS/WIN.INI", "");
        WriteFile(dir_ / "c/Program Files/Tessary/LOGO.bmp", "");
        // Two names that differ only in case.
        WriteFile(dir_ / "c/twins/aB", "");
        WriteFile(dir_ / "c/twins/Ab", "");
        fs::create_directories(dir_ / "elsewhere");
    }

    // Expected paths name the folders as {C}, {D} and {T} (the temp dir).
    std::string Expand(std::string text) const {
        text = Replace(text, "{C}", (dir_ / "c").string());
        text = Replace(text, "{D}", (dir_ / "d").string());
        return Replace(text, "{T}", dir_.path().string());
    }

    TempDir dir_;
    ScopedEnv drive_c_{"TESSARY_DRIVE_C", (dir_ / "c").string()};
    ScopedEnv drive_d_{"TESSARY_DRIVE_D", (dir_ / "d").string()};
    ScopedEnv drive_q_{"TESSARY_DRIVE_Q", std::nullopt};
    ScopedEnv drive_z_{"TESSARY_DRIVE_Z", std::nullopt};
};

struct ResolveCase {
    const char* working_dir;  // below the temp dir
    const char* dos_path;     // {UT}: the temp dir in upper case with backslashes
    const char* expected;     // nullptr: no host path
};

TEST_F(DosPathTest, ResolvesLikeWindows) {
    const ResolveCase cases[] = {
        // Drive letters, either case; components found without regard to case.
        {"elsewhere", R"(C:\WINDOWS\WIN.INI)", "{C}/WINDOWS/WIN.INI"},
        {"elsewhere", R"(c:\windows\win.ini)", "{C}/WINDOWS/WIN.INI"},
        {"elsewhere", R"(C:/program files//TESSARY\\logo.BMP)",
         "{C}/Program Files/Tessary/LOGO.bmp"},
        {"elsewhere", "C:windows", "{C}/WINDOWS"},
        {"elsewhere", "C:", "{C}"},
        {"elsewhere", R"(C:\)", "{C}"},
        {"elsewhere", R"(D:\Pics\A.BMP)", "{D}/Pics/A.BMP"},
        // Exact spelling wins; otherwise the byte-wise first of the case twins.
        {"elsewhere", R"(C:\twins\aB)", "{C}/twins/aB"},
        {"elsewhere", R"(C:\twins\ab)", "{C}/twins/Ab"},
        // New names keep their spelling, and so does everything below them.
        {"elsewhere", R"(C:\Windows\New Dir\win.ini)", "{C}/WINDOWS/New Dir/win.ini"},
        // "." and ".." are lexical and stop at the drive's root.
        {"elsewhere", R"(C:\NoSuch\..\windows\.\win.ini)", "{C}/WINDOWS/WIN.INI"},
        {"elsewhere", R"(C:\..\..\windows)", "{C}/WINDOWS"},
        // Trailing dots and spaces of a component go, as on Windows.
        {"elsewhere", R"(C:\WINDOWS.\WIN.INI. .)", "{C}/WINDOWS/WIN.INI"},
        {"elsewhere", R"(C:\Program Files  \Tessary)", "{C}/Program Files/Tessary"},
        {"elsewhere", R"(C:\New Dir. \x.)", "{C}/New Dir/x"},
        {"elsewhere", R"(C:\windows\...\. .\win.ini)", "{C}/WINDOWS/WIN.INI"},
        {"elsewhere", R"(C:\.x.\.)", "{C}/.x"},
        {"c/Program Files", R"(..\windows.)", "{C}/WINDOWS"},
        // Unmapped drives, network shares and empty text name no host file.
        {"elsewhere", R"(Q:\x)", nullptr},
        {"elsewhere", R"(\\server\share\x)", nullptr},
        {"elsewhere", "//server/share", nullptr},
        {"elsewhere", "", nullptr},
        // Drive Z is the host root.
        {"elsewhere", "Z:{UT}", "{T}"},
        // Without a drive letter: the drive of the working directory.
        {"c/Program Files", R"(\windows\win.ini)", "{C}/WINDOWS/WIN.INI"},
        {"elsewhere", R"({UT}\ELSEWHERE)", "{T}/elsewhere"},
        {"elsewhere", R"(\)", "/"},
        // Relative paths stay relative unless they climb above the working directory.
        {"c/Program Files", R"(tessary\logo.bmp)", "Tessary/LOGO.bmp"},
        {"c/Program Files", R"(.\new.txt)", "new.txt"},
        {"c/Program Files", ".", "."},
        {"c/Program Files", R"(..\windows)", "{C}/WINDOWS"},
        {"c/Program Files", R"(..\..\..\windows)", "{C}/WINDOWS"},
        {"elsewhere", R"(..\ELSEWHERE\x)", "{T}/elsewhere/x"},
    };
    const std::string upper_temp = Replace(Upper(dir_.path().string()), "/", "\\");
    for (const ResolveCase& c : cases) {
        ScopedWorkingDir cwd(dir_ / c.working_dir);
        const std::string dos_path = Replace(c.dos_path, "{UT}", upper_temp);
        SCOPED_TRACE(std::string("cwd ") + c.working_dir + ", path '" + dos_path + "'");
        const auto host = platform::ResolveDosPath(dos_path);
        if (c.expected == nullptr) {
            EXPECT_FALSE(host.has_value()) << *host;
        } else {
            EXPECT_EQ(host.value_or("(none)").string(), Expand(c.expected));
        }
    }
}

// A "Start in" folder: paths without a drive letter are taken there, whatever
// the host working directory, and a missing one is kept all the same.
TEST_F(DosPathTest, CurrentDirectoryTakesPathsWithoutDriveLetter) {
    struct Restore {
        ~Restore() { platform::ForgetCurrentDirectory(); }
    } restore;
    ScopedWorkingDir cwd(dir_ / "elsewhere");
    const struct {
        const char* start_in;
        bool exists;
        const char* dos_path;
        const char* expected;
    } cases[] = {
        {R"(C:\program files\TESSARY)", true, "logo.bmp", "{C}/Program Files/Tessary/LOGO.bmp"},
        {R"(C:\program files\TESSARY)", true, R"(..\..\windows\win.ini)", "{C}/WINDOWS/WIN.INI"},
        {R"(C:\program files\TESSARY)", true, R"(\windows)", "{C}/WINDOWS"},
        {R"(C:\program files\TESSARY)", true, R"(D:\x)", "{D}/x"},
        {"c:windows", true, "win.ini", "{C}/WINDOWS/WIN.INI"},
        {R"(D:\NoSuch)", false, "A.BMP", "{D}/NoSuch/A.BMP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start_in) + " then " + c.dos_path);
        EXPECT_EQ(platform::SetCurrentDirectoryA(c.start_in), c.exists);
        EXPECT_EQ(platform::ResolveDosPath(c.dos_path).value_or("(none)").string(),
                  Expand(c.expected));
    }
    // A network share is refused and leaves the current directory as it was;
    // a folder on an unmapped drive is taken, and nothing is found there.
    EXPECT_FALSE(platform::SetCurrentDirectoryA(R"(\\server\share)"));
    EXPECT_EQ(platform::ResolveDosPath("A.BMP").value_or("(none)").string(),
              Expand("{D}/NoSuch/A.BMP"));
    EXPECT_FALSE(platform::SetCurrentDirectoryA(R"(Q:\x)"));
    EXPECT_FALSE(platform::ResolveDosPath("A.BMP").has_value());
}

struct DriveCase {
    char letter;
    const char* variable;  // environment variable set for this case, or nullptr
    const char* value;
    const char* expected;  // nullptr: unmapped
    bool set_by_variable = false;
};

TEST(DriveFolderTest, MapsLettersFromTheEnvironment) {
    ScopedEnv home("HOME", "/home/ann");
    ScopedEnv c_drive("TESSARY_DRIVE_C", std::nullopt);
    ScopedEnv z_drive("TESSARY_DRIVE_Z", std::nullopt);
    ScopedEnv q_drive("TESSARY_DRIVE_Q", std::nullopt);
    ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
    const DriveCase cases[] = {
        {'C', nullptr, nullptr, "/home/ann/.local/share/tessary/drive_c"},
        {'c', "XDG_DATA_HOME", "/data", "/data/tessary/drive_c"},
        {'C', "XDG_DATA_HOME", "relative/data", "/home/ann/.local/share/tessary/drive_c"},
        {'C', "TESSARY_DRIVE_C", "/mnt/c", "/mnt/c", true},
        {'c', "TESSARY_DRIVE_C", "/mnt/c", "/mnt/c", true},
        {'C', "TESSARY_DRIVE_C", "", "/home/ann/.local/share/tessary/drive_c"},
        {'Z', nullptr, nullptr, "/"},
        {'z', "TESSARY_DRIVE_Z", "/srv", "/srv", true},
        {'Q', nullptr, nullptr, nullptr},
        {'q', "TESSARY_DRIVE_Q", "/mnt/q", "/mnt/q", true},
        {'1', nullptr, nullptr, nullptr},
        {'\\', nullptr, nullptr, nullptr},
    };
    for (const DriveCase& c : cases) {
        SCOPED_TRACE(std::string("drive ") + c.letter);
        std::optional<ScopedEnv> env;
        if (c.variable != nullptr) {
            env.emplace(c.variable, c.value);
        }
        const auto folder = platform::DriveFolder(c.letter);
        if (c.expected == nullptr) {
            EXPECT_FALSE(folder.has_value());
        } else {
            EXPECT_EQ(folder.value_or("(none)").string(), c.expected);
        }
        EXPECT_EQ(platform::DriveSetByVariable(c.letter), c.set_by_variable);
        // The variable named is the one that maps the drive.
        if (c.variable != nullptr && std::string(c.variable).starts_with("TESSARY_DRIVE_")) {
            EXPECT_EQ(platform::DriveVariable(c.letter), c.variable);
        }
    }
}

}  // namespace

// A drive is usable when its folder is there or its disk image is taken.
TEST(DriveUsableTest, TellsADriveThatIsThereFromOneThatIsNot) {
    TempDir dir;
    fs::create_directories(dir / "folder");
    WriteFile(dir / "not an image", std::string(4096, 'x'));
    const std::string image = (dir / "fat.img").string();
    ASSERT_EQ(std::system(("mkfs.fat -C '" + image + "' 1440 >/dev/null").c_str()), 0);
    const struct {
        const char* name;
        std::optional<std::string> drive_c;
        bool usable;
    } cases[] = {
        {"a folder", (dir / "folder").string(), true},
        {"a missing folder", (dir / "missing").string(), false},
        {"a FAT image", image, true},
        {"a file that is no disk image", (dir / "not an image").string(), false},
    };
    const ScopedEnv quiet_drive_d("TESSARY_DRIVE_D", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv drive_c("TESSARY_DRIVE_C", c.drive_c);
        testing::internal::CaptureStderr();
        EXPECT_EQ(platform::DriveUsable("C:\\TESSARY"), c.usable);
        testing::internal::GetCapturedStderr();
    }
    EXPECT_FALSE(platform::DriveUsable("D:\\TESSARY")) << "an unmapped letter";
}
