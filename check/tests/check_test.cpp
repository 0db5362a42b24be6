// SPDX-License-Identifier: GPL-3.0-or-later
// `tessary --check` on small drives, one finding each: what it reports, the
// verdict, and that it leaves every file as it was.
#include "check/check.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fat_images.h"
#include "picture_fixtures.h"
#include "platform/dos_path.h"
#include "temp_dir.h"
#include "tune_fixtures.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::ScopedWorkingDir;
using test_support::TempDir;
using test_support::WriteFile;

// Every file and folder under `root` with its contents and modification
// time: two snapshots differ when anything was written.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    // Errors go into `error` instead of being thrown, and a failed open or step turns the iterator
    // into the end value, which finishes the walk. A root that does not exist therefore gives an
    // empty map.
    for (auto it = fs::recursive_directory_iterator(root, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat status {};
        // lstat looks at a symbolic link itself and not at what it points to, so replacing a link
        // shows up too. The time is kept down to the nanosecond field, so a file rewritten with
        // the very same bytes still gives a different state.
        lstat(it->path().c_str(), &status);
        std::string state = std::to_string(status.st_mode) + " " +
                            std::to_string(status.st_mtim.tv_sec) + "." +
                            std::to_string(status.st_mtim.tv_nsec);
        if (it->is_regular_file()) {
            state += " " + ReadFile(it->path());
        }
        // Keys are relative to the root and the map sorts them, so the comparison does not depend
        // on the order in which the file system lists its entries.
        entries[fs::relative(it->path(), root).string()] = state;
    }
    return entries;
}

// One line the report has to contain. HasLine wants the mark at the start of the line and the
// fragment anywhere in it, both on the same line, so a right text under the wrong mark does not
// count.
struct Expected {
    std::string mark;  // "ok", "note" or "PROBLEM"
    std::string fragment;
};

// One row of the big table. `setup` changes a private copy of the fixture's drive C before the
// check looks at it. `lines` names findings that must be present; further findings in the report
// are not compared, so a row lists just what its change brings about.
struct CheckCase {
    std::string name;
    std::function<void(const fs::path& drive_c)> setup;
    std::vector<Expected> lines;
    int exit_status;
    // Set after the defaults of the test, so a row can override TESSARY_DRIVE_C as well. A value
    // of nullopt stands for a variable that is not set, as the row on the default drive C needs.
    std::map<std::string, std::optional<std::string>> environment = {};
    // Created when the copied drive does not have it, then made the working directory, which is
    // the start folder as long as TESSARY_START_IN is not set.
    std::string start_folder = "TESSARY";  // under drive C
};

// Drive C that a run changes: WIN.INI naming C:\TESSARY, and there one
// proper picture, one tune and the settings.
class CheckTest : public ::testing::Test {
protected:
    // The body runs after all members are initialised, so the folder and the environment are in
    // place when the files are written. What it leaves is the drive on which the check finds
    // everything in order; the rows of the table each start from it and change one thing.
    CheckTest() {
        WriteFile(drive_c_ / "WINDOWS/WIN.INI", "[Tessary]\r\nMainPath=C:\\TESSARY\r\n");
        Settings("NumPics=1\nNumMidis=1\nNumSeconds=2\n");
        WriteFile(drive_c_ / "TESSARY/GOOD.BMP", test_support::BootPictureBytes());
        WriteFile(drive_c_ / "TESSARY/TUNE.MID", test_support::SmallTune());
        WriteFile(drive_c_ / "LOGO.SYS", "old picture");
    }

    // Replaces the whole settings file, so a key that is not passed is missing afterwards and does
    // not keep an earlier value.
    void Settings(const std::string& general) {
        WriteFile(drive_c_ / "TESSARY/TESSARY.INI", "[General]\n" + general);
    }

    // Declared first because the initialisers of drive_c_ and audio_file_ build their paths from
    // it; members are initialised in the order of declaration.
    TempDir root_;
    fs::path drive_c_ = root_ / "c";
    ScopedEnv drive_env_{"TESSARY_DRIVE_C", drive_c_.string()};
    ScopedEnv soundfont_{"TESSARY_SOUNDFONT", test_support::kTestSoundFont};
    // The "file" driver writes its sound to TESSARY_AUDIO_FILE as soon as it is opened, so the
    // check has to report it unopened. The path given below lets a test see whether that file
    // appeared.
    ScopedEnv driver_{"TESSARY_AUDIO_DRIVER", "file"};
    ScopedEnv audio_file_{"TESSARY_AUDIO_FILE", (root_ / "out.wav").string()};
};

// Goes through the report line by line and returns at the first line that has both the mark and
// the fragment. An empty report has no lines and gives false.
bool HasLine(const std::string& report, const Expected& expected) {
    std::size_t start = 0;
    while (start < report.size()) {
        const std::size_t end = report.find('\n', start);
        // On a last line without a newline `end` is npos; the count is then larger than what is
        // left and substr stops at the end of the text. Further down the same case moves `start`
        // to the size, which ends the loop.
        const std::string line = report.substr(start, end - start);
        // rfind with position 0 can match at the start alone, so this is a prefix test. The space
        // after the mark keeps it a whole word and fits the padding: "ok      drive C" begins with
        // "ok ".
        if (line.rfind(expected.mark + " ", 0) == 0 &&
            line.find(expected.fragment) != std::string::npos) {
            return true;
        }
        start = end == std::string::npos ? report.size() : end + 1;
    }
    return false;
}

TEST_F(CheckTest, EachDriveShowsItsFindingAndNothingIsWritten) {
    // This text is also the beginning of the verdict "a run changes the boot picture only when it
    // picks a picture that opens". The mark tells the two apart: the plain verdict is an ok line,
    // the conditional one a PROBLEM line.
    const std::string changes = "verdict: a run changes the boot picture";
    const std::string no_change = "verdict: a run does not change the boot picture";
    const std::vector<CheckCase> cases = {
        {"all in order",
         [](const fs::path&) {},
         {{"ok", "drive C: "},
          {"ok", "(from TESSARY_DRIVE_C), a folder"},
          {"ok", "start folder: "},
          {"ok", "(the working directory; TESSARY_START_IN is not set)"},
          {"ok", "C:\\WINDOWS\\WIN.INI: found"},
          {"ok", "MainPath=C:\\TESSARY in [Tessary] of WIN.INI"},
          {"ok", "program folder C:\\TESSARY\\: found"},
          {"ok", "C:\\TESSARY\\TESSARY.INI: found"},
          {"ok", "NumPics=1: a run picks the first of the pictures"},
          {"ok", "picture GOOD.BMP: a proper Windows 95 boot picture"},
          {"ok", "C:\\LOGO.SYS"},
          {"ok", "can be replaced"},
          {"ok", "NumMidis=1: a run picks the first of the tunes"},
          {"ok", "tune TUNE.MID: a Standard MIDI File"},
          {"ok", "SoundFont " + std::string(test_support::kTestSoundFont) + ": loads"},
          {"ok", "audio driver file: not opened here: it would create"},
          {"ok", "NumSeconds=2: a run ends after 2 ticks of one second"},
          {"ok", "C:\\MSDOS.SYS"},
          {"ok", changes}},
         0},
        {"drive C missing",
         [](const fs::path&) {},
         {{"PROBLEM", "does not exist"},
          {"PROBLEM", "TESSARY.INI: not found"},
          {"PROBLEM", no_change}},
         1,
         {{"TESSARY_DRIVE_C", "/nonexistent/tessary-drive-c"}}},
        {"drive C where it is by default",
         [](const fs::path&) {},
         {{"PROBLEM",
           "drive C: /nonexistent/data/tessary/drive_c (the default; TESSARY_DRIVE_C is not "
           "set) does not exist"},
          {"PROBLEM", no_change}},
         1,
         {{"TESSARY_DRIVE_C", std::nullopt}, {"XDG_DATA_HOME", "/nonexistent/data"}}},
        {"start folder named",
         [](const fs::path&) {},
         {{"ok", "start folder C:\\TESSARY (TESSARY_START_IN): "},
          {"ok", "; pictures and tunes are picked here"}},
         0,
         {{"TESSARY_START_IN", "C:\\TESSARY"}}},
        {"one tick",
         [](const fs::path& c) {
             // Checks the singular: "1 tick of" would not be found in "1 ticks of".
             WriteFile(c / "TESSARY/TESSARY.INI", "[General]\nNumPics=1\nNumSeconds=1\n");
         },
         {{"ok", "NumSeconds=1: a run ends after 1 tick of one second"}},
         0},
        {"no WIN.INI",
         [](const fs::path& c) { fs::remove(c / "WINDOWS/WIN.INI"); },
         {{"note", "C:\\WINDOWS\\WIN.INI: not found"},
          {"note",
           "MainPath: not set in [Tessary] of WIN.INI, so the program folder is "
           "C:\\program files\\tessary\\"},
          {"PROBLEM", "program folder C:\\program files\\tessary\\: missing"},
          {"PROBLEM", "C:\\program files\\tessary\\TESSARY.INI: not found"},
          {"PROBLEM", "NumPics (empty or missing): 0, so the boot picture is left alone"}},
         1},
        {"NumPics not a number",
         [](const fs::path& c) {
             // NumMidis is a good number here and is still expected as not read, because a run
             // stops at the bad NumPics before it gets to the later settings.
             WriteFile(c / "TESSARY/TESSARY.INI", "[General]\nNumPics=abc\nNumMidis=1\n");
         },
         {{"PROBLEM",
           "NumPics=abc: a run shows \"'abc' is not a valid integer value.\" and "
           "stops there"},
          {"note", "NumMidis: not read"},
          {"note", "NumSeconds: not read"}},
         1},
        {"NumPics 0",
         [](const fs::path& c) { WriteFile(c / "TESSARY/TESSARY.INI", "[General]\nNumPics=0\n"); },
         {{"PROBLEM", "NumPics=0: 0, so the boot picture is left alone"},
          {"ok", "picture GOOD.BMP: a proper"},
          {"note", "NumMidis (empty or missing): 0, so no tune is played"},
          {"ok", "NumSeconds (empty or missing): a run ends after 3 ticks"}},
         1},
        {"picture Windows 95 would not show",
         [](const fs::path& c) {
             // The verdict and the exit status answer whether LOGO.SYS gets replaced, not whether
             // Windows 95 would show the result. A picture with the wrong depth is thus a problem
             // in its own line while the status stays 0.
             WriteFile(c / "TESSARY/GOOD.BMP", test_support::BootPictureBytes('\x10', 24));
         },
         {{"PROBLEM", "picture GOOD.BMP: not a proper boot picture: "},
          {"PROBLEM", "24 bits per pixel"},
          {"ok", changes}},
         0},
        {"picture that cannot be opened",
         [](const fs::path& c) {
             // A folder named DIR.BMP matches *.BMP but cannot be opened as a file. With GOOD.BMP
             // gone it is the one entry to pick, so no pick changes the boot picture and the
             // status is 1.
             fs::remove(c / "TESSARY/GOOD.BMP");
             fs::create_directory(c / "TESSARY/DIR.BMP");
         },
         {{"PROBLEM", "picture DIR.BMP: a run that picks it shows \"Cannot open file DIR.BMP.\""},
          {"note", "NumMidis: not read, as a run stops before the tune"},
          {"PROBLEM", no_change}},
         1},
        {"one of two pictures cannot be opened",
         [](const fs::path& c) {
             // Here GOOD.BMP stays next to the folder and NumPics=2 puts both within reach, so the
             // outcome hangs on the pick. The report promises a change just when it holds for
             // whichever picture is picked, hence status 1.
             fs::create_directory(c / "TESSARY/DIR.BMP");
             WriteFile(c / "TESSARY/TESSARY.INI", "[General]\nNumPics=2\n");
         },
         {{"PROBLEM", "Cannot open file DIR.BMP."},
          {"PROBLEM",
           "verdict: a run changes the boot picture only when it picks a picture "
           "that opens"}},
         1},
        {"no picture",
         [](const fs::path& c) { fs::remove(c / "TESSARY/GOOD.BMP"); },
         {{"PROBLEM",
           "pictures: nothing in the start folder matches *.BMP; a run shows "
           "\"Cannot open file .\""},
          {"PROBLEM", no_change}},
         1},
        {"more pictures than NumPics",
         [](const fs::path& c) {
             for (const char* name : {"B.BMP", "C.BMP"}) {
                 WriteFile(c / "TESSARY" / name, test_support::BootPictureBytes());
             }
         },
         {{"note", "never picked with NumPics=1"}, {"ok", changes}},
         0},
        {"more pictures than are listed",
         [](const fs::path& c) {
             // With GOOD.BMP from the fixture these make 51 matches; 50 get a line of their own
             // and the remaining one is summed up as "and 1 more picture".
             for (int i = 0; i < 50; ++i) {
                 WriteFile(c / "TESSARY" / ("P" + std::to_string(i) + ".BMP"), "not a bitmap");
             }
         },
         {{"note", "and 1 more picture matches *.BMP"}, {"ok", changes}},
         0},
        {"fewer pictures than NumPics",
         [](const fs::path& c) {
             // GOOD.BMP and B.BMP are two pictures for four possible picks; the picks past the end
             // fall to the last picture, which is why it comes up more often.
             WriteFile(c / "TESSARY/B.BMP", test_support::BootPictureBytes());
             WriteFile(c / "TESSARY/TESSARY.INI", "[General]\nNumPics=4\n");
         },
         {{"note", "NumPics=4 with 2 pictures: the last one is picked more often"},
          {"ok", changes}},
         0},
        {"LOGO.SYS read-only",
         [](const fs::path& c) { fs::permissions(c / "LOGO.SYS", fs::perms::owner_read); },
         {{"PROBLEM", "read-only; a run shows \"Cannot create file C:\\LOGO.SYS.\""},
          {"PROBLEM", no_change}},
         1},
        {"LOGO.SYS a folder",
         [](const fs::path& c) {
             // The file has to go first, since a directory cannot be created under a name that a
             // regular file holds.
             fs::remove(c / "LOGO.SYS");
             fs::create_directory(c / "LOGO.SYS");
         },
         {{"PROBLEM", "not a regular file; a run shows"}, {"PROBLEM", no_change}},
         1},
        {"tune that is no MIDI file",
         [](const fs::path& c) { WriteFile(c / "TESSARY/TUNE.MID", "not a tune"); },
         {{"PROBLEM", "tune TUNE.MID: C:\\TESSARY\\TUNE.MID is not a Standard MIDI File"},
          {"ok", changes}},
         0},
        {"tune that is a RIFF MIDI file",
         [](const fs::path& c) {
             WriteFile(c / "TESSARY/TUNE.MID", test_support::RiffMidi(test_support::SmallTune()));
         },
         {{"ok", "tune TUNE.MID: a RIFF MIDI file, played from its data chunk"}, {"ok", changes}},
         0},
        {"tune that is a RIFF MIDI file cut short",
         [](const fs::path& c) {
             const std::string riff = test_support::RiffMidi(test_support::SmallTune());
             // RIFF puts a pad byte after a chunk of odd length, so losing a single byte need not
             // shorten the data itself. Losing two does.
             WriteFile(c / "TESSARY/TUNE.MID", riff.substr(0, riff.size() - 2));
         },
         {{"PROBLEM", "tune TUNE.MID: C:\\TESSARY\\TUNE.MID is not a Standard MIDI File"},
          {"ok", changes}},
         0},
        {"started outside the program folder",
         [](const fs::path& c) {
             // Names are picked in the working directory, but the tune is opened in the program
             // folder. PICS offers OTHER.MID while C:\TESSARY holds TUNE.MID alone, so the picked
             // tune is not found there. The picture is read from PICS, and the verdict stays good.
             WriteFile(c / "PICS/GOOD.BMP", test_support::BootPictureBytes());
             WriteFile(c / "PICS/OTHER.MID", test_support::SmallTune());
         },
         {{"note", "the start folder is not the program folder C:\\TESSARY\\"},
          {"PROBLEM", "tune OTHER.MID: not found as C:\\TESSARY\\OTHER.MID, where a run opens it"},
          {"ok", changes}},
         0,
         {},
         "PICS"},
        {"NumMidis not a number",
         [](const fs::path& c) {
             // The picture step comes before NumMidis is read, so the bad number stops the run
             // after LOGO.SYS was replaced: status 0, where a bad NumPics gives 1.
             WriteFile(c / "TESSARY/TESSARY.INI", "[General]\nNumPics=1\nNumMidis=$x\n");
         },
         {{"PROBLEM",
           "NumMidis=$x: a run shows \"'$x' is not a valid integer value.\" after "
           "the picture"},
          {"note", "NumSeconds: not read"},
          {"ok", changes}},
         0},
        {"NumSeconds past the cap",
         [](const fs::path& c) {
             // 400 is above the cap and is reported as 301 ticks. It is a note and no problem,
             // because the run still does its work.
             WriteFile(c / "TESSARY/TESSARY.INI", "[General]\nNumPics=1\nNumSeconds=400\n");
         },
         {{"note", "NumSeconds=400: a run ends after 301 ticks"}},
         0},
        {"missing SoundFont",
         [](const fs::path&) {},
         {{"PROBLEM", "SoundFont /nonexistent/none.sf2: missing"}},
         0,
         {{"TESSARY_SOUNDFONT", "/nonexistent/none.sf2"}}},
        {"audio driver that does not exist",
         [](const fs::path&) {},
         {{"PROBLEM",
           "audio driver: none opens, so no tune plays (nosuchdriver: this FluidSynth has no "
           "such driver)"}},
         0,
         {{"TESSARY_AUDIO_DRIVER", "nosuchdriver"}}},
        {"MSDOS.SYS hides the logo",
         [](const fs::path& c) {
             // The key is in lower case here and the finding is still expected, so key names must
             // match without regard to case. A hidden logo leaves the verdict alone, as LOGO.SYS
             // is replaced all the same.
             WriteFile(c / "MSDOS.SYS", "[Paths]\r\nWinDir=C:\\WINDOWS\r\n[Options]\r\nlogo=0\r\n");
         },
         {{"PROBLEM", "[Options] Logo=0 hides the boot picture"}, {"ok", changes}},
         0},
        {"MSDOS.SYS boots to the prompt",
         [](const fs::path& c) {
             // The file name is in lower case on purpose: on a case-sensitive host it still has to
             // be found as C:\MSDOS.SYS. Logo=1 hides nothing, which leaves BootGUI=0 as the cause
             // of the problem.
             WriteFile(c / "msdos.sys", "[Options]\r\nBootGUI=0\r\nLogo=1\r\n");
         },
         {{"PROBLEM", "[Options] BootGUI=0 starts the command prompt"}},
         0},
        {"MSDOS.SYS that shows the logo",
         [](const fs::path& c) { WriteFile(c / "MSDOS.SYS", "[Options]\r\nBootGUI=1\r\n"); },
         {{"ok", "does not hide the boot picture"}},
         0},
        {"file name with a control character",
         [](const fs::path& c) {
             // The name starts with the escape character, and a terminal would take "ESC[2J" as an
             // order to clear the screen. Just the control character becomes '?'; the printable
             // rest is kept, giving "?[2J.BMP".
             WriteFile(c / "TESSARY/\x1b[2J.BMP", test_support::BootPictureBytes());
         },
         {{"note", "picture ?[2J.BMP: a proper Windows 95 boot picture; never picked"}},
         0},
    };
    const std::string fresh_logo = ReadFile(drive_c_ / "LOGO.SYS");
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own folder and its own copy of the drive, so what one setup deletes or
        // makes read-only does not reach the next row.
        TempDir case_root;
        fs::copy(drive_c_, case_root / "c", fs::copy_options::recursive);
        const fs::path drive_c = case_root / "c";
        fs::create_directories(drive_c / c.start_folder);
        c.setup(drive_c);
        // Held by pointer, so that growing the vector moves the pointers and leaves the ScopedEnv
        // objects where they are. They last until the end of this row.
        std::vector<std::unique_ptr<ScopedEnv>> environment;
        // Goes in before the variables of the row, so that a row which sets TESSARY_DRIVE_C itself
        // has the last word.
        environment.push_back(std::make_unique<ScopedEnv>("TESSARY_DRIVE_C", drive_c.string()));
        for (const auto& [name, value] : c.environment) {
            environment.push_back(std::make_unique<ScopedEnv>(name, value));
        }
        // Declared after case_root and so destroyed before it: the process leaves the folder
        // before the folder's owner goes.
        const ScopedWorkingDir cwd(drive_c / c.start_folder);

        // Taken after the setup and after the start folder was created, so any difference below
        // comes from the check itself.
        const auto before = Snapshot(case_root.path());
        const check::Report report = check::CheckRun();
        const std::string text = check::FormatReport(report);
        EXPECT_EQ(Snapshot(case_root.path()), before) << "the check wrote something";
        // The audio file lies under root_, outside the folder the snapshots cover, and needs a
        // look of its own.
        EXPECT_FALSE(fs::exists(root_ / "out.wav"));

        EXPECT_EQ(check::ExitStatus(report), c.exit_status) << text;
        for (const Expected& line : c.lines) {
            EXPECT_TRUE(HasLine(text, line)) << line.mark << " " << line.fragment << "\n" << text;
        }
    }
}

// Drive C as the disk image an emulator boots: every finding is read inside
// the image, and an image another program holds open for writing (an
// emulator that is running it) is reported before a run would refuse it.
TEST_F(CheckTest, DriveCInsideADiskImage) {
    using test_support::Mcopy;
    const fs::path image = root_ / "win95.img";
    // mkfs.fat counts in blocks of 1024 bytes, so -C with 8192 creates a new image of 8 MiB.
    test_support::MustRun("mkfs.fat -C " + test_support::Quote(image) + " 8192 >/dev/null");
    test_support::Mmd(image, 0, "::WINDOWS");
    test_support::Mmd(image, 0, "::TESSARY");
    Mcopy(image, 0, drive_c_ / "WINDOWS/WIN.INI", "::WINDOWS/WIN.INI");
    Mcopy(image, 0, drive_c_ / "TESSARY/TESSARY.INI", "::TESSARY/TESSARY.INI");
    Mcopy(image, 0, drive_c_ / "TESSARY/GOOD.BMP", "::TESSARY/GOOD.BMP");
    Mcopy(image, 0, drive_c_ / "LOGO.SYS", "::LOGO.SYS");
    // Written beside the drive folder and not into it, as it is needed just as a source for the
    // copy into the image.
    WriteFile(root_ / "MSDOS.SYS", "[Options]\r\nLogo=0\r\n");
    Mcopy(image, 0, root_ / "MSDOS.SYS", "::MSDOS.SYS");

    const ScopedEnv drive_c("TESSARY_DRIVE_C", image.string());
    const ScopedEnv start_in("TESSARY_START_IN", "C:\\TESSARY");
    // Comes after both variables are set, because the path has to be looked up inside the image
    // and not in the fixture's folder. The rest of the test depends on it, hence ASSERT.
    ASSERT_TRUE(platform::SetCurrentDirectoryA("C:\\TESSARY"));
    const std::string image_before = ReadFile(image);

    const std::string free_text = check::FormatReport(check::CheckRun());
    for (const Expected& line : std::vector<Expected>{
             {"ok", "a disk image with a FAT volume"},
             {"ok", "C:\\WINDOWS\\WIN.INI: found (inside the disk image)"},
             {"ok", "start folder C:\\TESSARY (TESSARY_START_IN): inside the disk image"},
             {"ok", "picture GOOD.BMP: a proper Windows 95 boot picture"},
             {"ok", "C:\\LOGO.SYS (inside the disk image): can be replaced"},
             {"PROBLEM", "MSDOS.SYS (inside the disk image): [Options] Logo=0"}}) {
        EXPECT_TRUE(HasLine(free_text, line)) << line.fragment << "\n" << free_text;
    }

    // Another process with the image open for writing, as an emulator that
    // takes no locks has it while it runs. It is another program: of this
    // process it keeps nothing open but the pipe it answers on.
    int ready[2];
    // The pipe orders the two processes: the parent waits for one byte, which the child sends
    // after it has tried to open the image.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Puts the write end at 3 so that one call can close everything from 4 up. If pipe gave 3
        // and 4, dup2 replaces the inherited read end at 3 with the write end, and close_range
        // then drops the old one at 4.
        if (ready[1] != 3) {
            dup2(ready[1], 3);
            ready[1] = 3;
        }
        close_range(4, ~0U, 0);
        const int fd = open(image.c_str(), O_RDWR);
        // The child reports its result as a byte, since an assertion that fails in it would not
        // reach the parent's test result.
        const char byte = fd >= 0 ? '1' : '0';
        [[maybe_unused]] const ssize_t told = write(ready[1], &byte, 1);
        // Keeps the image open until the parent kills the process. The loop goes back to sleep if
        // a handled signal ends pause, and it keeps the child from running on into the rest of the
        // test.
        for (;;) {
            pause();
        }
    }
    char opened = '0';
    ASSERT_EQ(read(ready[0], &opened, 1), 1);
    close(ready[0]);
    close(ready[1]);
    const std::string held_text = check::FormatReport(check::CheckRun());
    // The child is ended and reaped before the results are looked at, so a failing assertion below
    // does not leave it behind with the image open.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_EQ(opened, '1');
    EXPECT_TRUE(HasLine(held_text, {"PROBLEM", "the disk image will not take it now"}))
        << held_text;
    EXPECT_TRUE(HasLine(held_text, {"PROBLEM", "verdict: a run does not change"})) << held_text;

    // One comparison covers both checks, the one on the free image and the one on the held image.
    EXPECT_EQ(ReadFile(image), image_before) << "the check wrote into the image";
    platform::ForgetCurrentDirectory();
}

// The words of a command as they would follow "--", and the one line expected for it.
struct CommandCase {
    std::vector<std::string> command;
    Expected line;
};

// The command after "--" is looked for as a run looks for it, shown as a
// shell would take it back, and never started; the verdict stays the
// picture's.
TEST_F(CheckTest, TheCommandToStartIsFoundOrNot) {
    // If the script were ever run it would create a file named after itself, bin/emulator.started,
    // and the end of the test looks for that file.
    WriteFile(root_ / "bin/emulator", "#!/bin/sh\ntouch \"$0.started\"\n");
    fs::permissions(root_ / "bin/emulator", fs::perms::owner_all);
    WriteFile(root_ / "bin/not-runnable", "#!/bin/sh\n");
    // PATH holds this one folder, so a program installed on the machine cannot answer to one of
    // the names.
    const ScopedEnv path("PATH", (root_ / "bin").string());
    const ScopedWorkingDir working_dir(drive_c_ / "TESSARY");
    const std::string found_at = ", found at " + (root_ / "bin/emulator").string();
    // The quoting rows show when a word gets quotes: a space, an apostrophe or an empty word does
    // it, plain words stay bare. The apostrophe closes the quotes, stands escaped and opens them
    // again, so it's becomes 'it'\''s'. A name without a slash is looked for on PATH; one with a
    // slash is taken as a path, and its message does not mention PATH.
    const std::vector<CommandCase> cases = {
        {{"emulator", "-hda", "win95.img"}, {"ok", "command: emulator -hda win95.img" + found_at}},
        {{"emulator", "two words", "it's", ""},
         {"ok", "command: emulator 'two words' 'it'\\''s' ''" + found_at}},
        {{(root_ / "bin/emulator").string()},
         {"ok", "found at " + (root_ / "bin/emulator").string()}},
        {{"no-such-emulator"},
         {"PROBLEM", "command: no-such-emulator, not found on PATH; a run says so"}},
        {{"./no-such-emulator"}, {"PROBLEM", "command: ./no-such-emulator, not found; a run"}},
        {{"not-runnable"},
         {"PROBLEM", "not-runnable, found but cannot be run (Permission denied)"}},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.command.front());
        const check::Report report = check::CheckRun(c.command);
        const std::string text = check::FormatReport(report);
        EXPECT_TRUE(HasLine(text, c.line)) << text;
        // The status is 0 for the commands that cannot be started as well.
        EXPECT_EQ(check::ExitStatus(report), 0) << text;
    }
    EXPECT_FALSE(fs::exists(root_ / "bin/emulator.started"));
    // Without a command the report has no line about one at all.
    EXPECT_EQ(check::FormatReport(check::CheckRun()).find("command: "), std::string::npos);
}

// Drive C as an image QEMU serves: the check names its format and what
// reaching it takes, says why it is refused when it is, and reads it only:
// every qemu-nbd it starts is a read-only one, which takes no lock.
TEST_F(CheckTest, DriveCInAnImageQemuServes) {
    using test_support::Mcopy;
    using test_support::MustRun;
    using test_support::Quote;
    const fs::path raw = root_ / "win95.raw";
    MustRun("mkfs.fat -C " + Quote(raw) + " 8192 >/dev/null");
    test_support::Mmd(raw, 0, "::WINDOWS");
    test_support::Mmd(raw, 0, "::TESSARY");
    Mcopy(raw, 0, drive_c_ / "WINDOWS/WIN.INI", "::WINDOWS/WIN.INI");
    Mcopy(raw, 0, drive_c_ / "TESSARY/TESSARY.INI", "::TESSARY/TESSARY.INI");
    // LOGO.SYS is not copied in, so "can be replaced" is expected here for a file that a run would
    // have to create.
    Mcopy(raw, 0, drive_c_ / "TESSARY/GOOD.BMP", "::TESSARY/GOOD.BMP");
    const fs::path started = root_ / "started.log";
    const fs::path shim = root_ / "qemu-nbd";
    WriteFile(shim, "#!/bin/sh\necho \"$*\" >>" + Quote(started) + "\nexec " +
                        MustRun("command -v qemu-nbd | tr -d '\\n'") + " \"$@\"\n");
    fs::permissions(shim, fs::perms::owner_all);

    // `made_as` is pasted behind -O of qemu-img and can therefore carry further options, as the
    // VHD row does. `qemu_nbd` becomes TESSARY_QEMU_NBD: the logging script, or a path where
    // nothing is.
    const struct {
        const char* name;
        const char* made_as;
        std::optional<std::string> qemu_nbd;
        bool make_differencing;
        std::vector<Expected> lines;
        int exit_status;
    } cases[] = {
        {"a qcow2 image",
         "qcow2",
         shim.string(),
         false,
         {{"ok", "a disk image with a FAT volume: a qcow2 image (version 3) holding a FAT volume"},
          {"ok", "qemu-nbd, which reads and writes this format for Tessary: " + shim.string()},
          {"ok", "libnbd, through which Tessary speaks to qemu-nbd: loads"},
          {"ok", "C:\\LOGO.SYS (inside the disk image): can be replaced"},
          {"ok", "verdict: a run changes the boot picture"}},
         0},
        {"a qcow2 image without qemu-nbd",
         "qcow2",
         (root_ / "missing").string(),
         false,
         {{"PROBLEM", "a disk image that cannot be used: "},
          {"PROBLEM",
           "qemu-nbd, which reads and writes this format for Tessary: TESSARY_QEMU_NBD "
           "names"},
          {"ok", "libnbd, through which Tessary speaks to qemu-nbd: loads"},
          {"PROBLEM", "verdict: a run does not change the boot picture"}},
         1},
        {"a differencing VHD",
         "vpc -o subformat=dynamic",
         shim.string(),
         true,
         {{"PROBLEM", "a disk image that cannot be used: "},
          {"PROBLEM", "is a differencing VHD"},
          {"PROBLEM", "verdict: a run does not change the boot picture"}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path image = root_ / "win95.image";
        fs::remove(image);
        MustRun("qemu-img convert -f raw -O " + std::string(c.made_as) + " " + Quote(raw) + " " +
                Quote(image));
        if (c.make_differencing) {
            // A dynamic VHD begins with a copy of its footer, and this is the low byte of the disk
            // type in it; 4 marks a differencing disk.
            test_support::Patch(image, 63, "\x04");
        }
        const ScopedEnv drive_c("TESSARY_DRIVE_C", image.string());
        const ScopedEnv start_in("TESSARY_START_IN", "C:\\TESSARY");
        const ScopedEnv qemu_nbd("TESSARY_QEMU_NBD", c.qemu_nbd);
        // The result is not asserted, unlike in the other tests, because some rows use an image
        // that is refused.
        platform::SetCurrentDirectoryA("C:\\TESSARY");
        const std::string before = ReadFile(image);
        // Clears the log after the directory was set, so that what follows holds just the starts
        // made by CheckRun.
        fs::remove(started);

        const check::Report report = check::CheckRun();
        const std::string text = check::FormatReport(report);
        EXPECT_EQ(check::ExitStatus(report), c.exit_status) << text;
        for (const Expected& line : c.lines) {
            EXPECT_TRUE(HasLine(text, line)) << line.mark << " " << line.fragment << "\n" << text;
        }
        // The log does not exist when the script was never run, as in the row without qemu-nbd;
        // the loop below then has nothing to look at.
        const std::string starts = fs::exists(started) ? ReadFile(started) : "";
        std::size_t at = 0;
        // Each turn takes one logged start, from `at` up to its newline, and the next begins
        // behind that newline. echo ends each entry with one, so no entry is left over.
        for (std::size_t end; (end = starts.find('\n', at)) != std::string::npos; at = end + 1) {
            EXPECT_NE(starts.substr(at, end - at).find("--read-only"), std::string::npos)
                << "the check started a qemu-nbd for writing: " << starts.substr(at, end - at);
        }
        EXPECT_EQ(ReadFile(image), before) << "the check wrote into the image";
        platform::ForgetCurrentDirectory();
    }
}

// Inside a disk image the check runs the checks the run's own write makes,
// with the picture's size: the free space and the room in the folder.
TEST_F(CheckTest, InsideADiskImageTheChecksOfTheWriteAreRunWithThePicturesSize) {
    using test_support::Mcopy;
    // Both rows share the small image built below; `fill` then uses up what the write of LOGO.SYS
    // would need, space in one row and folder entries in the other.
    const struct {
        const char* name;
        const char* mkfs_options;
        std::function<void(const fs::path& image)> fill;
        Expected problem;
    } cases[] = {
        {"a picture larger than the free space",
         "",
         [&](const fs::path& image) {
             // The image has 1440 * 1024 = 1474560 bytes, so this file leaves at most 224560, and
             // the file system's tables, the folders and GOOD.BMP itself come out of that. The old
             // LOGO.SYS is a few bytes long, so giving up its space does not make enough room.
             WriteFile(root_ / "filler", std::string(1250000, 'f'));
             Mcopy(image, 0, root_ / "filler", "::FILLER.BIN");
             Mcopy(image, 0, drive_c_ / "LOGO.SYS", "::LOGO.SYS");
         },
         {"PROBLEM",
          "picture GOOD.BMP: larger than the free space of the disk image; a run "
          "that picks it shows \"Stream write error.\""}},
        {"a full FAT12 root folder without LOGO.SYS",
         "-r 16",
         [&](const fs::path& image) {
             WriteFile(root_ / "one", "x");
             // With -r 16 the root folder has 16 entries: WINDOWS, TESSARY and these 14 files fill
             // it. A FAT12 root folder has a fixed size, and without an old LOGO.SYS the write
             // would need a seventeenth entry.
             for (int i = 0; i < 14; ++i) {
                 Mcopy(image, 0, root_ / "one", "::F" + std::to_string(i) + ".TXT");
             }
         },
         {"PROBLEM", "its folder in the disk image is full and cannot grow"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path image = root_ / "win95.img";
        fs::remove(image);
        test_support::MustRun("mkfs.fat -C " + test_support::Quote(image) + " 1440 " +
                              c.mkfs_options + " >/dev/null");
        test_support::Mmd(image, 0, "::WINDOWS");
        test_support::Mmd(image, 0, "::TESSARY");
        Mcopy(image, 0, drive_c_ / "WINDOWS/WIN.INI", "::WINDOWS/WIN.INI");
        Mcopy(image, 0, drive_c_ / "TESSARY/TESSARY.INI", "::TESSARY/TESSARY.INI");
        Mcopy(image, 0, drive_c_ / "TESSARY/GOOD.BMP", "::TESSARY/GOOD.BMP");
        // Runs after the common files are in, so that they find room and the image is full just
        // for the write under test.
        c.fill(image);
        const ScopedEnv drive_c("TESSARY_DRIVE_C", image.string());
        const ScopedEnv start_in("TESSARY_START_IN", "C:\\TESSARY");
        ASSERT_TRUE(platform::SetCurrentDirectoryA("C:\\TESSARY"));
        const std::string before = ReadFile(image);
        // Anything printed to stderr during the check is caught and dropped, which keeps it out of
        // the test's own output.
        testing::internal::CaptureStderr();
        const std::string text = check::FormatReport(check::CheckRun());
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(HasLine(text, c.problem)) << text;
        EXPECT_TRUE(HasLine(text, {"PROBLEM", "verdict: a run does not change"})) << text;
        EXPECT_EQ(ReadFile(image), before) << "the check wrote into the image";
        platform::ForgetCurrentDirectory();
    }
}

}  // namespace
