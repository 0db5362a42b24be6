// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "actions/actions.h"
#include "platform/mci.h"
#include "temp_dir.h"
#include "tune_fixtures.h"

namespace {

namespace fs = std::filesystem;
using actions::PickTune;
using actions::PlayTune;
using test_support::ScopedEnv;
using test_support::ScopedWorkingDir;
using test_support::TempDir;
using test_support::WriteFile;

// The answer to "status <alias> mode": the error code, and the mode once the
// SoundFont is in.
std::pair<platform::MCIERROR, std::string> Mode(const std::string& alias) {
    char mode[32] = "";
    const std::string command = "status " + alias + " mode";
    platform::MCIERROR error = 0;
    for (int i = 0; i < 2000; ++i) {
        error = platform::mciSendStringA(command.c_str(), mode, sizeof mode, nullptr);
        if (error != 0 || std::strcmp(mode, "not ready") != 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {error, mode};
}

// The program's folder is drive M:'s root; the sound goes to a WAV file.
class PlayTuneTest : public ::testing::Test {
protected:
    PlayTuneTest()
        : drive_("TESSARY_DRIVE_M", (dir_ / "main").string()),
          soundfont_("TESSARY_SOUNDFONT", test_support::kTestSoundFont),
          driver_("TESSARY_AUDIO_DRIVER", "file"),
          audio_file_("TESSARY_AUDIO_FILE", (dir_ / "out.wav").string()) {
        fs::create_directories(dir_ / "main");
        fs::create_directories(dir_ / "elsewhere");
    }
    ~PlayTuneTest() override {
        // The step never closes its device; the next test needs the alias.
        platform::mciSendStringA("close TheMid", nullptr, 0, nullptr);
    }

    TempDir dir_;
    ScopedEnv drive_;
    ScopedEnv soundfont_;
    ScopedEnv driver_;
    ScopedEnv audio_file_;
};

TEST_F(PlayTuneTest, PlaysThePickedTuneFromTheProgramFolder) {
    WriteFile(dir_ / "main" / "WALTZ.MID", test_support::SmallTune(8, 960));
    const ScopedWorkingDir cwd(dir_ / "main");

    EXPECT_EQ(PlayTune(PickTune(1, "M:\\")), "Playing the Midi File : WALTZ.MID");
    EXPECT_EQ(Mode("TheMid"), std::make_pair(platform::MCIERROR{0}, std::string("playing")));
}

TEST_F(PlayTuneTest, OpensTheNameUnderTheProgramFolderWhateverItsCase) {
    // The listing is made in the working directory, the open in the
    // program's folder, where the name exists in another case.
    WriteFile(dir_ / "elsewhere" / "A.MID", "not a tune");
    WriteFile(dir_ / "main" / "a.mid", test_support::SmallTune(8, 960));
    const ScopedWorkingDir cwd(dir_ / "elsewhere");

    EXPECT_EQ(PlayTune(PickTune(1, "M:\\")), "Playing the Midi File : A.MID");
    EXPECT_EQ(Mode("TheMid").second, "playing");
}

TEST_F(PlayTuneTest, LeavesTheStatusLineWhenNothingPlays) {
    const std::string tune = test_support::SmallTune();
    const std::string cut_tune = tune.substr(0, tune.size() - 5);
    std::string bad_length = tune;
    bad_length[21] = '\x7F';  // the track's length now runs past the end
    const std::string no_dir = (dir_ / "no such folder" / "out.wav").string();
    const std::string no_server = "unix:" + (dir_ / "no-server").string();
    WriteFile(dir_ / "empty.conf", "");
    WriteFile(dir_ / "cut.sf2",
              test_support::ReadFile(test_support::kTestSoundFont).substr(0, 65536));

    const struct {
        const char* name;
        std::map<std::string, std::string> main_files;
        std::map<std::string, std::string> cwd_files;  // none: run in the program's folder
        std::map<std::string, std::optional<std::string>> env;
    } cases[] = {
        {"no tune at all", {}, {}, {}},
        {"tune only in the working directory", {}, {{"A.MID", tune}}, {}},
        {"empty file", {{"A.MID", ""}}, {}, {}},
        {"truncated tune", {{"A.MID", cut_tune}}, {}, {}},
        {"track longer than the file", {{"A.MID", bad_length}}, {}, {}},
        {"bitmap renamed", {{"A.MID", test_support::BitmapBytes()}}, {}, {}},
        {"missing SoundFont",
         {{"A.MID", tune}},
         {},
         {{"TESSARY_SOUNDFONT", (dir_ / "missing.sf2").string()}}},
        // Its header is whole, so only its size gives it away before the
        // load, which would fail after the tune had been reported playing.
        {"SoundFont cut short",
         {{"A.MID", tune}},
         {},
         {{"TESSARY_SOUNDFONT", (dir_ / "cut.sf2").string()}}},
        {"driver that does not exist",
         {{"A.MID", tune}},
         {},
         {{"TESSARY_AUDIO_DRIVER", "nosuchdriver"}}},
        {"output file that cannot be made",
         {{"A.MID", tune}},
         {},
         {{"TESSARY_AUDIO_FILE", no_dir}}},
        {"no sound device",
         {{"A.MID", tune}},
         {},
         {{"TESSARY_AUDIO_DRIVER", std::nullopt},
          {"PULSE_SERVER", no_server},
          {"ALSA_CONFIG_PATH", (dir_ / "empty.conf").string()}}},
        // A quote in the name would end the quoted path early and let the
        // rest of the name speak as part of the command.
        {"name with a double quote", {{"x\" alias Other.MID", tune}}, {}, {}},
    };
    for (const auto& c : cases) {
        TempDir run;
        fs::create_directories(run / "main");
        const ScopedEnv drive("TESSARY_DRIVE_M", (run / "main").string());
        for (const auto& [name, bytes] : c.main_files) {
            WriteFile(run / "main" / name, bytes);
        }
        for (const auto& [name, bytes] : c.cwd_files) {
            WriteFile(run / "cwd" / name, bytes);
        }
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env) {
            env.push_back(std::make_unique<ScopedEnv>(name, value));
        }
        const ScopedWorkingDir cwd(c.cwd_files.empty() ? run / "main" : run / "cwd");

        EXPECT_EQ(PlayTune(PickTune(1, "M:\\")), std::nullopt) << c.name;
        EXPECT_EQ(Mode("TheMid").first, platform::MCIERR_INVALID_DEVICE_NAME) << c.name;
        EXPECT_EQ(Mode("Other").first, platform::MCIERR_INVALID_DEVICE_NAME) << c.name;
    }
}

}  // namespace

namespace {

// The check says "playable" exactly when the step plays the tune, a RIFF
// MIDI file among them.
TEST_F(PlayTuneTest, CheckTuneAgreesWithWhatTheStepDoes) {
    const std::string tune = test_support::SmallTune();
    const std::string riff = test_support::RiffMidi(tune);
    const struct {
        const char* name;
        std::string main_file;  // "" for none in the program folder
        actions::TuneCheck check;
    } cases[] = {
        {"A.MID", tune, actions::TuneCheck::kPlayable},
        {"B.MID", "not a tune", actions::TuneCheck::kNotAStandardMidiFile},
        {"C.MID", "", actions::TuneCheck::kNotFound},
        {"QUOTE\".MID", tune, actions::TuneCheck::kUnsafeName},
        {"RIFF.MID", riff, actions::TuneCheck::kPlayableRiff},
        {"RIFFCUT.MID", riff.substr(0, riff.size() - 1), actions::TuneCheck::kNotAStandardMidiFile},
        {"RIFFBIG.MID",
         riff.substr(0, 16) +
             test_support::LittleEndian32(static_cast<std::uint32_t>(riff.size())) +
             riff.substr(20),
         actions::TuneCheck::kNotAStandardMidiFile},
        {"RIFFNONE.MID", test_support::RiffChunk("RIFF", "RMID"),
         actions::TuneCheck::kNotAStandardMidiFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir cwd_dir;
        WriteFile(cwd_dir / c.name, tune);
        fs::remove_all(dir_ / "main");
        fs::create_directories(dir_ / "main");
        if (!c.main_file.empty()) {
            WriteFile(dir_ / "main" / c.name, c.main_file);
        }
        const ScopedWorkingDir cwd(cwd_dir.path());
        EXPECT_EQ(actions::CheckTune("M:\\", c.name), c.check);
        EXPECT_EQ(PlayTune(PickTune(1, "M:\\")).has_value(),
                  c.check == actions::TuneCheck::kPlayable ||
                      c.check == actions::TuneCheck::kPlayableRiff);
        platform::mciSendStringA("close TheMid", nullptr, 0, nullptr);
    }
}

}  // namespace

namespace {

// Whether this process has FluidSynth loaded, waiting up to `wait_ms` for it.
bool FluidSynthLoaded(int wait_ms) {
    for (int waited_ms = 0;; waited_ms += 10) {
        if (test_support::ReadFile("/proc/self/maps").find("libfluidsynth") != std::string::npos) {
            return true;
        }
        if (waited_ms >= wait_ms) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The preparation, which loads FluidSynth and the SoundFont beside the
// window's making, starts only when the tune step is to play: a tune in the
// start folder and a NumMidis that lets the step run. Each row in a process of
// its own, as only the first preparation of a process does anything.
TEST(PrepareTune, StartsOnlyWhenTheTuneStepIsToPlay) {
    const struct {
        const char* name;
        bool tune_in_start_folder;
        const char* num_midis;  // the line in TESSARY.INI; null: no such line
        bool prepares;
    } cases[] = {
        {"a tune, NumMidis=1", true, "NumMidis=1", true},
        {"a tune, NumMidis=-2", true, "NumMidis=-2", true},
        {"a tune, NumMidis=$3", true, "NumMidis=$3", true},
        {"a tune, NumMidis=0", true, "NumMidis=0", false},
        {"a tune, NumMidis empty", true, "NumMidis=", false},
        {"a tune, no NumMidis", true, nullptr, false},
        {"a tune, NumMidis not a number", true, "NumMidis=abc", false},
        {"no tune, NumMidis=1", false, "NumMidis=1", false},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir drive_c;
        WriteFile(drive_c / "WINDOWS/WIN.INI", "[Tessary]\nMainPath=C:\\TESSARY\n");
        WriteFile(drive_c / "TESSARY/TESSARY.INI",
                  std::string("[General]\n") + (c.num_midis ? c.num_midis : "") + "\n");
        if (c.tune_in_start_folder) {
            WriteFile(drive_c / "TESSARY/TUNE.MID", test_support::SmallTune());
        }
        const ScopedEnv drive("TESSARY_DRIVE_C", drive_c.path().string());
        const ScopedEnv soundfont("TESSARY_SOUNDFONT", test_support::kTestSoundFont);
        const ScopedWorkingDir cwd(drive_c / "TESSARY");
        EXPECT_EXIT(
            {
                actions::PrepareTune();
                std::exit(FluidSynthLoaded(c.prepares ? 10000 : 500) ? 3 : 4);
            },
            ::testing::ExitedWithCode(c.prepares ? 3 : 4), "");
    }
}

}  // namespace
