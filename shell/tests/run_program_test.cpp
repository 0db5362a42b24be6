// Runs the whole program in this process, on the offscreen platform, and
// reads its window from inside: the same entry point the executable calls.
#include "shell/run_program.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/mci.h"
#include "temp_dir.h"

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

// A one-note Standard MIDI File, half a second long.
std::string TinyTune() {
    const unsigned char bytes[] = {'M',  'T',  'h',  'd',  0, 0,  0, 6,
                                   0,    0,    0,    1,    0, 96,         // format 0, 96 tpq
                                   'M',  'T',  'r',  'k',  0, 0,  0, 13,  //
                                   0x00, 0x90, 60,   100,                 // note on
                                   0x60, 0x80, 60,   0,                   // note off
                                   0x00, 0xFF, 0x2F, 0x00,                // end of track
                                   0x00};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes) - 1);
}

// Root mean square of the 16-bit samples of a WAV file's data chunk.
double WavRms(const std::string& wav) {
    const std::size_t data = wav.find("data");
    if (data == std::string::npos) {
        return 0.0;
    }
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = data + 8; i + 1 < wav.size(); i += 2, ++count) {
        std::int16_t sample;
        std::memcpy(&sample, wav.data() + i, sizeof(sample));
        sum += static_cast<double>(sample) * sample;
    }
    return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

class RunProgramTest : public ::testing::Test {
protected:
    TempDir drive_c_;
    ScopedEnv platform_{"QT_QPA_PLATFORM", "offscreen"};
    ScopedEnv drive_env_{"TESSARY_DRIVE_C", drive_c_.path().string()};
    ScopedEnv soundfont_{"TESSARY_SOUNDFONT", "/usr/share/sounds/sf2/TimGM6mb.sf2"};
    ScopedEnv driver_{"TESSARY_AUDIO_DRIVER", "file"};
    ScopedEnv audio_file_{"TESSARY_AUDIO_FILE", (drive_c_ / "out.wav").string()};
};

TEST_F(RunProgramTest, CopiesThePicturePlaysTheTuneAndEndsByItself) {
    WriteFile(drive_c_ / "WINDOWS/WIN.INI", "[Tessary]\nMainPath=C:\\Tessary\n");
    WriteFile(drive_c_ / "TESSARY/TESSARY.INI", "[General]\nNumPics=1\nNumMidis=1\nNumSeconds=2\n");
    const std::string picture(150000, '\x5A');
    WriteFile(drive_c_ / "TESSARY/SUNSET.BMP", picture);
    WriteFile(drive_c_ / "TESSARY/WALTZ.MID", TinyTune());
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
    EXPECT_GT(WavRms(ReadFile(drive_c_ / "out.wav")), 50.0);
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
