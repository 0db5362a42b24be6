// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the whole program in this process, on the offscreen platform, and
// reads its window from inside: the same entry point the executable calls.
#include "shell/run_program.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include "platform/mci.h"
#include "temp_dir.h"
#include "tune_fixtures.h"

namespace {

using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::ScopedWorkingDir;
using test_support::TempDir;
using test_support::WriteFile;

struct SeenWindow {
    bool seen = false;
    std::string title;
    std::string label1;
    std::string label2;
};
SeenWindow g_seen;

// Called whenever a QApplication is made: looks at the status window as soon
// as the message loop runs.
void ProbeWindow() {
    QTimer::singleShot(0, [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == "TTessary") {
                g_seen = {true, widget->windowTitle().toStdString(),
                          widget->findChild<QLabel*>("Label1")->text().toStdString(),
                          widget->findChild<QLabel*>("Label2")->text().toStdString()};
            }
        }
    });
}
Q_COREAPP_STARTUP_FUNCTION(ProbeWindow)

int RunTessary() {
    g_seen = {};
    char name[] = "tessary";
    char* argv[] = {name, nullptr};
    return shell::RunProgram(1, argv);
}

class RunProgramTest : public ::testing::Test {
protected:
    TempDir drive_c_;
    ScopedEnv platform_{"QT_QPA_PLATFORM", "offscreen"};
    ScopedEnv drive_env_{"TESSARY_DRIVE_C", drive_c_.path().string()};
    ScopedEnv soundfont_{"TESSARY_SOUNDFONT", test_support::kTestSoundFont};
    ScopedEnv driver_{"TESSARY_AUDIO_DRIVER", "file"};
    ScopedEnv audio_file_{"TESSARY_AUDIO_FILE", (drive_c_ / "out.wav").string()};
};

TEST_F(RunProgramTest, CopiesThePicturePlaysTheTuneAndEndsByItself) {
    WriteFile(drive_c_ / "WINDOWS/WIN.INI", "[Tessary]\nMainPath=C:\\Tessary\n");
    WriteFile(drive_c_ / "TESSARY/TESSARY.INI", "[General]\nNumPics=1\nNumMidis=1\nNumSeconds=2\n");
    const std::string picture(150000, '\x5A');
    WriteFile(drive_c_ / "TESSARY/SUNSET.BMP", picture);
    WriteFile(drive_c_ / "TESSARY/WALTZ.MID", test_support::SmallTune());
    WriteFile(drive_c_ / "LOGO.SYS", std::string(200000, 'o'));
    ScopedWorkingDir cwd(drive_c_ / "TESSARY");

    EXPECT_EQ(RunTessary(), 0);
    // The process would close the device on its way out; this one goes on,
    // so close it here to finish the WAV file.
    platform::mciSendStringA("close TheMid", nullptr, 0, nullptr);

    ASSERT_TRUE(g_seen.seen);
    EXPECT_EQ(g_seen.title, "The Tessary v2.0");
    EXPECT_EQ(g_seen.label1, "Changed the Windows 95 boot screen to : SUNSET.BMP");
    EXPECT_EQ(g_seen.label2, "Playing the Midi File : WALTZ.MID");
    EXPECT_TRUE(ReadFile(drive_c_ / "LOGO.SYS") == picture);
    const auto samples = test_support::ReadWavSamples(drive_c_ / "out.wav");
    ASSERT_TRUE(samples.has_value());
    EXPECT_GT(test_support::Rms(*samples), test_support::kSoundRms);
}

// TESSARY_START_IN picks the folder whatever the host working directory, and
// "*.MID" finds a long-named tune by its short name (WALTZ~1.MID).
TEST_F(RunProgramTest, StartsInTheFolderTessaryStartInNames) {
    WriteFile(drive_c_ / "TESSARY/TESSARY.INI", "[General]\nNumPics=1\nNumMidis=1\nNumSeconds=1\n");
    WriteFile(drive_c_ / "WINDOWS/WIN.INI", "[Tessary]\nMainPath=C:\\Tessary\\\n");
    const std::string picture(1000, 'p');
    WriteFile(drive_c_ / "TESSARY/SUNSET.BMP", picture);
    WriteFile(drive_c_ / "TESSARY/Vienna waltz.midi", test_support::SmallTune());
    ScopedWorkingDir cwd(std::filesystem::temp_directory_path());
    {
        const ScopedEnv start_in("TESSARY_START_IN", "C:\\TESSARY");
        EXPECT_EQ(RunTessary(), 0);
    }
    platform::mciSendStringA("close TheMid", nullptr, 0, nullptr);
    EXPECT_EQ(g_seen.label1, "Changed the Windows 95 boot screen to : SUNSET.BMP");
    EXPECT_EQ(g_seen.label2, "Playing the Midi File : Vienna waltz.midi");
    EXPECT_TRUE(ReadFile(drive_c_ / "LOGO.SYS") == picture);

    // A missing folder: the program runs, finds no tune, and says which folder.
    WriteFile(drive_c_ / "TESSARY/TESSARY.INI", "[General]\nNumMidis=1\nNumSeconds=1\n");
    const ScopedEnv start_in("TESSARY_START_IN", "C:\\NoSuch");
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunTessary(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "tessary: the start folder C:\\NoSuch (TESSARY_START_IN) does not exist\n"),
              std::string::npos);
    EXPECT_EQ(g_seen.label2, "Did not play a Midi File");
}

// Drive C a disk image that is refused: the refusal is said once, and the
// start folder inside it is not said to be missing, only its drive unusable.
TEST_F(RunProgramTest, AStartFolderOnARefusedImageIsNotSaidToBeMissing) {
    const std::filesystem::path image = drive_c_ / "blank.img";
    WriteFile(image, std::string(1 << 20, '\0'));
    const ScopedEnv drive_c("TESSARY_DRIVE_C", image.string());
    const ScopedEnv start_in("TESSARY_START_IN", "C:\\TESSARY");
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunTessary(), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("blank.img"), std::string::npos) << said;
    EXPECT_EQ(said.find("does not exist"), std::string::npos) << said;
    EXPECT_NE(said.find("tessary: the start folder C:\\TESSARY (TESSARY_START_IN) cannot be "
                        "entered: its drive cannot be used\n"),
              std::string::npos)
        << said;
}

TEST_F(RunProgramTest, DefaultsShowTheInitialLinesAndEndAfterThreeTicks) {
    ScopedWorkingDir cwd(drive_c_.path());
    EXPECT_EQ(RunTessary(), 0);
    ASSERT_TRUE(g_seen.seen);
    EXPECT_EQ(g_seen.label1, "Did not change the Windows 95 boot screen.");
    EXPECT_EQ(g_seen.label2, "Did not play a Midi File");
    EXPECT_FALSE(std::filesystem::exists(drive_c_ / "LOGO.SYS"));
}

}  // namespace
