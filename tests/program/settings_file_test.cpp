// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file tessary.conf, which stands in for the TESSARY_*
// variables where no shell sets them, as --check reports it: where each
// value came from, and what it makes of a file it cannot use whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fat_images.h"
#include "program_runner.h"
#include "temp_dir.h"
#include "tune_fixtures.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProgramRun;
using test_support::ProgramStart;
using test_support::Quote;
using test_support::TempDir;
using test_support::WriteFile;

// Filler bytes and not a real bitmap. The cases below still expect the verdict that a run changes
// the boot picture.
const std::string kPicture(2000, 'p');

// Whether drive C is a folder on the host or a single file holding a FAT volume. This also decides
// where the program can be started.
enum class Drive { kFolder, kImage };
// What stands at the path of tessary.conf when the program starts: a file with the case's
// contents, nothing, or something that cannot be read as a file.
enum class File { kWritten, kMissing, kUnreadable };

// One row of the table below. The defaults describe a folder drive with a written settings file,
// started in the program folder, so a row names only what differs. Designated initializers must
// follow the order of these fields.
struct SettingsFileCase {
    std::string name = {};
    Drive drive = Drive::kFolder;
    File file = File::kWritten;
    // The file's lines; "@DRIVE@" stands for drive C's path.
    std::string contents = {};
    // Set over the test's own variables. The values may hold "@DRIVE@" too.
    std::map<std::string, std::optional<std::string>> environment = {};
    // Else in a folder off drive C; always so for an image.
    bool start_in_program_folder = true;
    std::vector<std::string> expected_lines = {};  // each in stdout, "@CONF@" the file's path
    // Stays 0 even for rows that expect a PROBLEM line about the settings file, because their
    // verdict is still that a run changes the picture.
    int exit_code = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SettingsFileCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const SettingsFileCase& c, std::ostream* os) {
    *os << c.name;
}

// Replaces every occurrence of `mark`, which must not be empty or the search would match forever.
std::string Replaced(std::string text, const std::string& mark, const std::string& value) {
    // The search resumes behind the inserted value, so a value that contains the mark is not
    // expanded again. With "drive_c = @DRIVE@\n" and "/tmp/x/drive_c", the mark is found at 10 and
    // the next search starts at 10 + 14 = 24, on the newline.
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
    }
    return text;
}

class SettingsFileTest : public ::testing::TestWithParam<SettingsFileCase> {
protected:
    // Drive C, a folder or a FAT image, on which a run changes LOGO.SYS.
    fs::path MakeDriveC(Drive drive) {
        // Both kinds of drive get the same three files. Neither gets a LOGO.SYS, so the expected
        // verdict holds for a drive that has none yet.
        const std::string win_ini = "[Tessary]\r\nMainPath=C:\\TESSARY\r\n";
        const std::string tessary_ini = "[General]\r\nNumPics=1\r\nNumSeconds=1\r\n";
        if (drive == Drive::kFolder) {
            WriteFile(dir_ / "drive_c/WINDOWS/WIN.INI", win_ini);
            WriteFile(dir_ / "drive_c/TESSARY/TESSARY.INI", tessary_ini);
            WriteFile(dir_ / "drive_c/TESSARY/SUNSET.BMP", kPicture);
            return dir_ / "drive_c";
        }
        const fs::path image = dir_ / "win95.img";
        // The volume fills the whole image, with no partition table before it. The paths go
        // through a shell, hence the quoting, and && keeps mkfs.fat from running if truncate
        // failed.
        test_support::MustRun("truncate -s 16M " + Quote(image) + " && mkfs.fat -F 16 " +
                              Quote(image));
        // The folders have to exist in the image before files are copied into them.
        test_support::Mmd(image, 0, "::WINDOWS");
        test_support::Mmd(image, 0, "::TESSARY");
        for (const auto& [bytes, dos_path] : std::vector<std::pair<std::string, std::string>>{
                 {win_ini, "::WINDOWS/WIN.INI"},
                 {tessary_ini, "::TESSARY/TESSARY.INI"},
                 {kPicture, "::TESSARY/SUNSET.BMP"}}) {
            // One scratch file on the host serves all three copies, so each must be copied into
            // the image before the next overwrites it.
            WriteFile(dir_ / "put", bytes);
            test_support::Mcopy(image, 0, dir_ / "put", dos_path);
        }
        return image;
    }

    // GoogleTest builds a new fixture for each case, so the drive, the settings file and the start
    // folder are never shared between cases.
    TempDir dir_;
};

TEST_P(SettingsFileTest, CheckSaysWhereEachValueCameFrom) {
    const SettingsFileCase& c = GetParam();
    const fs::path drive_c = MakeDriveC(c.drive);
    // Must match XDG_CONFIG_HOME below, plus tessary/tessary.conf.
    const fs::path conf = dir_ / "config/tessary/tessary.conf";
    switch (c.file) {
        case File::kWritten:
            WriteFile(conf, Replaced(c.contents, "@DRIVE@", drive_c.string()));
            break;
        case File::kMissing:
            break;
        case File::kUnreadable:
            // A folder where the file should be: unreadable also for root,
            // whom no file mode stops.
            fs::create_directories(conf);
            break;
    }
    fs::create_directories(dir_ / "elsewhere");

    ProgramStart start;
    start.arguments = {"--check"};
    // An image has no folder on the host to start in, so those cases start elsewhere and name the
    // start folder by variable or by settings file.
    start.working_dir = c.drive == Drive::kFolder && c.start_in_program_folder
                            ? drive_c / "TESSARY"
                            : dir_.path() / "elsewhere";
    // The two variables without a value are unset, so one inherited from the developer's shell
    // cannot override the settings file under test.
    start.environment = {{"XDG_CONFIG_HOME", (dir_ / "config").string()},
                         {"TESSARY_DRIVE_C", std::nullopt},
                         {"TESSARY_START_IN", std::nullopt},
                         {"TESSARY_SOUNDFONT", test_support::kTestSoundFont},
                         {"TESSARY_AUDIO_DRIVER", "file"},
                         {"TESSARY_AUDIO_FILE", (dir_ / "out.wav").string()}};
    // Comes after the defaults so that a case's own value wins.
    for (const auto& [name, value] : c.environment) {
        start.environment[name] = Replaced(value.value_or(""), "@DRIVE@", drive_c.string());
    }
    const ProgramRun run = test_support::RunProgramProcess(TESSARY_PROGRAM, start);

    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    for (const std::string& line : c.expected_lines) {
        // The paths are known only once the temporary folder exists, so the table keeps marks and
        // they are filled in here, including the one inside kFromFile.
        const std::string expected =
            Replaced(Replaced(line, "@CONF@", conf.string()), "@DRIVE@", drive_c.string());
        // Looks for a fragment anywhere in the report, so the order of the lines is not tested. A
        // missing one does not stop the loop, and all are reported.
        EXPECT_NE(run.out.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n"
                                                             << run.out;
    }
}

const std::string kFromFile = "(from drive_c in @CONF@)";

// Some rows test the file's syntax in passing: the first has a comment and a section heading, and
// the image row writes DRIVE_C in capitals without spaces around '='. The row with "Colour"
// expects the key reported in lower case.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsFileTest,
    ::testing::Values(
        SettingsFileCase{.name = "the_file_alone",
                         .contents = "# drive C of the emulator\n[paths]\ndrive_c = @DRIVE@\n",
                         .expected_lines = {"ok      settings file @CONF@: read\n",
                                            "ok      drive C: @DRIVE@ " + kFromFile + ", a folder",
                                            "verdict: a run changes the boot picture"}},
        SettingsFileCase{.name = "the_variable_over_the_file",
                         .contents = "drive_c = /nowhere\n",
                         .environment = {{"TESSARY_DRIVE_C", "@DRIVE@"}},
                         .expected_lines = {"drive C: @DRIVE@ (from TESSARY_DRIVE_C), a folder",
                                            "verdict: a run changes the boot picture"}},
        SettingsFileCase{
            .name = "a_missing_file",
            .file = File::kMissing,
            .environment = {{"TESSARY_DRIVE_C", "@DRIVE@"}},
            .expected_lines = {"ok      settings file @CONF@: not found",
                               "SoundFont " + std::string(test_support::kTestSoundFont) +
                                   " (from TESSARY_SOUNDFONT)",
                               "verdict: a run changes the boot picture"}},
        SettingsFileCase{.name = "an_unreadable_file",
                         .file = File::kUnreadable,
                         .environment = {{"TESSARY_DRIVE_C", "@DRIVE@"}},
                         .expected_lines = {"PROBLEM settings file @CONF@: cannot be read (not a "
                                            "regular file)",
                                            "verdict: a run changes the boot picture"}},
        SettingsFileCase{
            .name = "a_line_without_equals",
            .contents = "drive_c = @DRIVE@\ndrive_c /somewhere/else\n",
            .expected_lines = {"PROBLEM settings file @CONF@: line 2: 'drive_c /somewhere/else' "
                               "has no '='; a run leaves it out",
                               "drive C: @DRIVE@ " + kFromFile + ", a folder",
                               "verdict: a run changes the boot picture"}},
        SettingsFileCase{
            .name = "an_unknown_key",
            .contents = "drive_c = @DRIVE@\nColour = blue\n",
            .expected_lines = {"note    settings file @CONF@: line 2: colour is no key Tessary "
                               "knows; a run leaves it out",
                               "verdict: a run changes the boot picture"}},
        SettingsFileCase{
            .name = "a_drive_that_is_a_disk_image",
            .drive = Drive::kImage,
            .contents = "DRIVE_C=@DRIVE@\n",
            .environment = {{"TESSARY_START_IN", "C:\\TESSARY"}},
            .expected_lines = {"drive C: @DRIVE@ " + kFromFile + ", a disk image with a FAT volume",
                               "verdict: a run changes the boot picture"}},
        SettingsFileCase{
            .name = "a_start_folder_inside_the_image",
            .drive = Drive::kImage,
            .contents = "drive_c = @DRIVE@\nstart_in = C:\\TESSARY\n",
            .start_in_program_folder = false,
            .expected_lines = {"start folder C:\\TESSARY (from start_in in @CONF@): inside the "
                               "disk image",
                               "picture SUNSET.BMP", "verdict: a run changes the boot picture"}}),
    [](const ::testing::TestParamInfo<SettingsFileCase>& param_info) {
        // The name becomes part of the test's name, so it must be unique and hold only letters,
        // digits and underscores.
        return param_info.param.name;
    });

}  // namespace
