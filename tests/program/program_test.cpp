// SPDX-License-Identifier: GPL-3.0-or-later
// The built program, run as a user runs it: its options, a missing display,
// a broken stderr, and --check against what a run then does. Every case runs
// against a drive C on which a plain run changes LOGO.SYS, so "untouched"
// shows that the case did nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"
#include "tune_fixtures.h"

namespace {

using test_support::ProgramRun;
using test_support::ProgramStart;
using test_support::ReadFile;
using test_support::Stderr;
using test_support::TempDir;
using test_support::WriteFile;

const std::string kOldLogo(1000, 'o');
const std::string kPicture(2000, 'p');

// Drive C with one picture that a run copies over LOGO.SYS, no tune, and a
// run of one tick on the offscreen platform.
void MakeDriveC(const std::filesystem::path& drive_c) {
    WriteFile(drive_c / "WINDOWS/WIN.INI", "[Tessary]\nMainPath=C:\\TESSARY\n");
    WriteFile(drive_c / "TESSARY/TESSARY.INI", "[General]\nNumPics=1\nNumSeconds=1\n");
    WriteFile(drive_c / "TESSARY/SUNSET.BMP", kPicture);
    WriteFile(drive_c / "LOGO.SYS", kOldLogo);
}

// The program started in `working_dir` with `drive_c` as its drive C.
ProgramStart StartOn(const std::filesystem::path& drive_c, std::vector<std::string> arguments,
                     const std::map<std::string, std::optional<std::string>>& environment,
                     const std::filesystem::path& working_dir) {
    ProgramStart start;
    start.arguments = std::move(arguments);
    start.working_dir = working_dir;
    start.environment = {{"TESSARY_DRIVE_C", drive_c.string()},
                         {"QT_QPA_PLATFORM", "offscreen"},
                         {"TESSARY_SOUNDFONT", test_support::kTestSoundFont},
                         {"TESSARY_AUDIO_DRIVER", "file"},
                         {"TESSARY_AUDIO_FILE", (drive_c / "out.wav").string()}};
    for (const auto& [name, value] : environment) {
        start.environment[name] = value;
    }
    return start;
}

class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() { MakeDriveC(drive_c_.path()); }

    ProgramRun Run(std::vector<std::string> arguments,
                   std::map<std::string, std::optional<std::string>> environment = {},
                   Stderr stderr_mode = Stderr::kCollected,
                   std::optional<std::filesystem::path> working_dir = std::nullopt) {
        ProgramStart start = StartOn(drive_c_.path(), std::move(arguments), environment,
                                     working_dir.value_or(drive_c_ / "TESSARY"));
        start.stderr_mode = stderr_mode;
        return test_support::RunProgramProcess(TESSARY_PROGRAM, start);
    }

    bool LogoUntouched() const { return ReadFile(drive_c_ / "LOGO.SYS") == kOldLogo; }
    bool LogoReplaced() const { return ReadFile(drive_c_ / "LOGO.SYS") == kPicture; }

    TempDir drive_c_;
};

struct ArgumentCase {
    std::vector<std::string> arguments;
    int exit_code;
    std::string out_fragment;  // must be in stdout ("" for none expected)
    std::string err_fragment;  // must be in stderr ("" for an empty stderr)
    bool logo_replaced;
};

TEST_F(ProgramTest, ArgumentsDecideWhatRuns) {
    const std::string version = std::string("tessary ") + TESSARY_VERSION + "\n";
    const std::vector<ArgumentCase> cases = {
        {{}, 0, "", "", true},                          // control: the drive is one a run changes
        {{"SUNSET.BMP", "anything"}, 0, "", "", true},  // not options: ignored
        {{"--help"}, 0, "Usage: tessary", "", false},
        {{"--help"}, 0, "TESSARY_AUDIO_DRIVER", "", false},
        {{"--help"}, 0, "C:\\WINDOWS\\WIN.INI", "", false},
        {{"--help"}, 0, "Drive C: is now ", "", false},
        {{"--version"}, 0, version, "", false},
        {{"--version", "--help"}, 0, "Usage: tessary", "", false},
        {{"--check"}, 0, "verdict: a run changes the boot picture", "", false},
        {{"--check", "--version"}, 0, version, "", false},
        {{"--bogus"}, 2, "", "tessary: unknown option '--bogus'; see 'tessary --help'\n", false},
        {{"-"}, 2, "", "unknown option '-'", false},
        {{"-platform", "offscreen"}, 2, "", "unknown option '-platform'", false},
        {{"--help", "-x"}, 2, "", "unknown option '-x'", false},
        {{"--HELP"}, 2, "", "unknown option '--HELP'", false},
        {{"--version=1"}, 2, "", "unknown option '--version=1'", false},
        {{"-\x1b[2J"}, 2, "", "unknown option '-?[2J'", false},
        {{"--"}, 2, "", "tessary: '--' needs a command after it; see 'tessary --help'\n", false},
        {{"--check", "--"}, 2, "", "'--' needs a command after it", false},
        {{"--help"}, 0, "-- COMMAND [ARGS...]", "", false},
    };
    for (const ArgumentCase& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments) {
            shown += " " + argument;
        }
        SCOPED_TRACE("tessary" + shown);
        WriteFile(drive_c_ / "LOGO.SYS", kOldLogo);
        const ProgramRun run = Run(c.arguments);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, c.exit_code);
        if (c.out_fragment.empty()) {
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_NE(run.out.find(c.out_fragment), std::string::npos) << run.out;
        }
        if (c.exit_code == 2) {
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        }
        if (!c.err_fragment.empty()) {
            EXPECT_NE(run.err.find(c.err_fragment), std::string::npos) << run.err;
        }
        EXPECT_EQ(LogoReplaced(), c.logo_replaced);
        EXPECT_TRUE(c.logo_replaced || LogoUntouched());
    }
}

struct DisplayCase {
    std::string name;
    std::map<std::string, std::optional<std::string>> environment;
    std::string err_fragment;
};

TEST_F(ProgramTest, WithoutADisplayOneLineAndNothingChanged) {
    // No X server answers on this display number in a test environment.
    const std::string silent_display = ":4093";
    const std::vector<DisplayCase> cases = {
        {"no display variables, X11 asked for",
         {{"DISPLAY", {}}, {"WAYLAND_DISPLAY", {}}, {"QT_QPA_PLATFORM", "xcb"}},
         "tessary: cannot open the X display; set DISPLAY or start it from your desktop\n"},
        {"no display variables, Qt's choice",
         {{"DISPLAY", {}},
          {"WAYLAND_DISPLAY", {}},
          {"QT_QPA_PLATFORM", {}},
          {"XDG_RUNTIME_DIR", {}}},
         "neither X11 nor Wayland"},
        {"only Wayland set, X11 asked for",
         {{"DISPLAY", {}}, {"WAYLAND_DISPLAY", "wayland-9"}, {"QT_QPA_PLATFORM", "xcb"}},
         "cannot open the X display; set DISPLAY"},
        {"an X display nobody serves",
         {{"DISPLAY", silent_display}, {"QT_QPA_PLATFORM", "xcb"}},
         "cannot open the X display " + silent_display + "; check DISPLAY"},
    };
    for (const DisplayCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = Run({}, c.environment);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 1) << "signal " << run.signal;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.err_fragment), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_TRUE(LogoUntouched());
    }
}

TEST_F(ProgramTest, CheckNeedsNoDisplay) {
    const ProgramRun run =
        Run({"--check"}, {{"DISPLAY", {}}, {"WAYLAND_DISPLAY", {}}, {"QT_QPA_PLATFORM", "xcb"}});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("picture SUNSET.BMP: "), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(LogoUntouched());
}

struct AgreementCase {
    std::string name;
    std::string general_section = "NumPics=1\nNumSeconds=1\n";  // of TESSARY.INI
    std::function<void(const std::filesystem::path& drive_c)> setup = [](const auto&) {};
    std::map<std::string, std::optional<std::string>> environment = {};
    std::string start_folder = "TESSARY";
};

// How long the check says a run lasts, from its NumSeconds line: the tick it
// ends on, or nothing when its window stays until it is closed.
std::optional<int> CheckedEndingTick(const std::string& report) {
    const std::string ends = "a run ends after ";
    std::size_t start = 0;
    while (start < report.size()) {
        const std::size_t end = report.find('\n', start);
        const std::string line = report.substr(start, end - start);
        start = end == std::string::npos ? report.size() : end + 1;
        if (line.find(" NumSeconds") == std::string::npos) {
            continue;
        }
        if (const std::size_t at = line.find(ends); at != std::string::npos) {
            return std::stoi(line.substr(at + ends.size()));
        }
        EXPECT_NE(line.find("stays until closed"), std::string::npos) << line;
        return std::nullopt;
    }
    ADD_FAILURE() << "no NumSeconds line in\n" << report;
    return std::nullopt;
}

// --check, then a run, on each drive of a table, all side by side: the
// check's verdict is what the run does to LOGO.SYS, and its NumSeconds line
// is how long the run lasts.
//
// A run ends on a tick of one second, so it cannot end before that many
// seconds have passed. The picture step comes just before the timer starts:
// counted from the replacement of LOGO.SYS, a run that ends on the tick named
// is gone within a second more, before the next tick could have come. A run
// whose end the check puts at kWatchedSeconds or later (the cap, an error box
// that waits for a click) is seen still running then, past every shorter
// length a wrong reading could give (the default, the number read some other
// way), and stopped there: five minutes of the cap are left to the tick
// handler's own test, which counts that far.
TEST_F(ProgramTest, CheckAndRunAgree) {
    constexpr int kWatchedSeconds = 20;
    const std::vector<AgreementCase> cases = {
        {"as set up"},
        {"NumPics 0", "NumSeconds=1\n"},
        {"no settings file", "",
         [](const auto& c) { std::filesystem::remove(c / "TESSARY/TESSARY.INI"); }},
        {"no WIN.INI", "NumPics=1\nNumSeconds=1\n",
         [](const auto& c) { std::filesystem::remove(c / "WINDOWS/WIN.INI"); }},
        {"drive C missing",
         "NumPics=1\nNumSeconds=1\n",
         [](const auto&) {},
         {{"TESSARY_DRIVE_C", "/nonexistent/tessary-drive-c"}}},
        {"picture Windows 95 would not show", "NumPics=1\nNumSeconds=1\n",
         [](const auto& c) { WriteFile(c / "TESSARY/SUNSET.BMP", "not a bitmap"); }},
        {"MSDOS.SYS hides the logo", "NumPics=1\nNumSeconds=1\n",
         [](const auto& c) { WriteFile(c / "MSDOS.SYS", "[Options]\r\nLogo=0\r\n"); }},
        {"TESSARY_START_IN names the program folder, started elsewhere",
         "NumPics=1\nNumSeconds=1\n",
         [](const auto& c) { std::filesystem::create_directories(c / "ELSEWHERE"); },
         {{"TESSARY_START_IN", "C:\\TESSARY"}},
         "ELSEWHERE"},
        {"started outside the program folder",
         "NumPics=1\nNumSeconds=1\n",
         [](const auto& c) { WriteFile(c / "PICS/OTHER.BMP", "other"); },
         {},
         "PICS"},
        {"NumSeconds empty", "NumPics=1\nNumSeconds=\n"},
        {"NumSeconds 0", "NumPics=1\nNumSeconds=0\n"},
        {"NumSeconds -2", "NumPics=1\nNumSeconds=-2\n"},
        {"NumSeconds 302", "NumPics=1\nNumSeconds=302\n"},
        {"NumSeconds $C", "NumPics=1\nNumSeconds=$C\n"},
        {"NumSeconds not a number", "NumPics=1\nNumSeconds=12 s\n"},
    };
    std::vector<std::unique_ptr<TempDir>> drives;
    std::vector<ProgramStart> checks;
    for (const AgreementCase& c : cases) {
        const std::filesystem::path drive_c =
            drives.emplace_back(std::make_unique<TempDir>())->path();
        MakeDriveC(drive_c);
        WriteFile(drive_c / "TESSARY/TESSARY.INI", "[General]\n" + c.general_section);
        std::filesystem::create_directories(drive_c / c.start_folder);
        c.setup(drive_c);
        checks.push_back(StartOn(drive_c, {"--check"}, c.environment, drive_c / c.start_folder));
    }
    const std::vector<ProgramRun> checked =
        test_support::RunProgramProcesses(TESSARY_PROGRAM, checks);

    std::vector<ProgramStart> runs;
    std::vector<std::optional<int>> ending_ticks;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::filesystem::path logo = drives[i]->path() / "LOGO.SYS";
        ASSERT_TRUE(checked[i].exit_code == 0 || checked[i].exit_code == 1) << checked[i].err;
        EXPECT_EQ(ReadFile(logo), kOldLogo) << "the check changed LOGO.SYS";
        ending_ticks.push_back(CheckedEndingTick(checked[i].out));

        ProgramStart run = checks[i];
        run.arguments.clear();
        const std::optional<int>& ending = ending_ticks.back();
        run.time_limit = ending && *ending < kWatchedSeconds
                             ? std::chrono::seconds(*ending + 60)
                             : std::chrono::seconds(kWatchedSeconds);
        // The ticks count from the start-up handler's end, which comes after
        // the picture step and once the window is made, whose labels have
        // had their font opened (mapped) by then: the later of the two.
        run.milestone = [logo](pid_t pid) {
            if (ReadFile(logo) == kOldLogo) {
                return false;
            }
            const std::string maps = ReadFile("/proc/" + std::to_string(pid) + "/maps");
            return maps.find(".ttf\n") != std::string::npos ||
                   maps.find(".otf\n") != std::string::npos ||
                   maps.find(".ttc\n") != std::string::npos;
        };
        runs.push_back(std::move(run));
    }
    const std::vector<ProgramRun> ran = test_support::RunProgramProcesses(TESSARY_PROGRAM, runs);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const ProgramRun& run = ran[i];
        const bool logo_changed = ReadFile(drives[i]->path() / "LOGO.SYS") != kOldLogo;
        EXPECT_EQ(checked[i].exit_code == 0, logo_changed) << checked[i].out;
        const std::optional<int>& ending = ending_ticks[i];
        if (!ending || *ending >= kWatchedSeconds) {
            EXPECT_TRUE(run.timed_out) << "ended after " << run.lifetime.count() << " ms, exit "
                                       << run.exit_code.value_or(-1) << "\n"
                                       << checked[i].out;
            continue;
        }
        ASSERT_EQ(run.exit_code, 0) << "signal " << run.signal << (run.timed_out ? ", hung" : "");
        const std::chrono::seconds ticks(*ending);
        EXPECT_GE(run.lifetime, ticks) << "ended before tick " << *ending;
        if (run.milestone_at) {
            EXPECT_LT(run.lifetime - *run.milestone_at, ticks + std::chrono::seconds(1))
                << "went on past tick " << *ending;
        }
    }
}

// What --check says of a tune is what a run does with it: a RIFF MIDI file
// whose check says it plays is heard, one it says is not a MIDI file is not.
TEST_F(ProgramTest, CheckAndRunAgreeOnRiffMidiFiles) {
    const std::string smf = test_support::SmallTune(4, 240);
    const std::string riff = test_support::RiffMidi(smf);
    const struct {
        std::string name;
        std::string tune;
        bool plays;
    } cases[] = {
        {"a Standard MIDI File", smf, true},
        {"a RIFF MIDI file", riff, true},
        {"a RIFF MIDI file cut short", riff.substr(0, riff.size() - 7), false},
        {"a RIFF MIDI file whose data chunk runs past its end",
         riff.substr(0, 16) +
             test_support::LittleEndian32(static_cast<std::uint32_t>(riff.size())) +
             riff.substr(20),
         false},
        {"a RIFF MIDI file without a data chunk",
         test_support::RiffChunk("RIFF", "RMID" + test_support::RiffChunk("LIST", "INFO")), false},
    };
    std::vector<std::unique_ptr<TempDir>> drives;
    std::vector<ProgramStart> checks;
    for (const auto& c : cases) {
        const std::filesystem::path drive_c =
            drives.emplace_back(std::make_unique<TempDir>())->path();
        MakeDriveC(drive_c);
        WriteFile(drive_c / "TESSARY/TESSARY.INI", "[General]\nNumMidis=1\nNumSeconds=1\n");
        WriteFile(drive_c / "TESSARY/TUNE.MID", c.tune);
        checks.push_back(StartOn(drive_c, {"--check"}, {}, drive_c / "TESSARY"));
    }
    const std::vector<ProgramRun> checked =
        test_support::RunProgramProcesses(TESSARY_PROGRAM, checks);
    std::vector<ProgramStart> runs = checks;
    for (ProgramStart& run : runs) {
        run.arguments.clear();
    }
    const std::vector<ProgramRun> ran = test_support::RunProgramProcesses(TESSARY_PROGRAM, runs);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string& report = checked[i].out;
        const bool checked_plays = report.find("ok      tune TUNE.MID: a ") != std::string::npos;
        EXPECT_EQ(checked_plays, cases[i].plays) << report;
        ASSERT_EQ(ran[i].exit_code, 0) << ran[i].err;
        const auto samples = test_support::ReadWavSamples(drives[i]->path() / "out.wav");
        const bool heard = samples && test_support::Rms(*samples) > test_support::kSoundRms;
        EXPECT_EQ(heard, checked_plays) << report;
    }
}

TEST_F(ProgramTest, ABrokenOrClosedStderrNeverEndsTheProgram) {
    // Each of these writes to stderr before it ends.
    const ProgramRun usage = Run({"--bogus"}, {}, Stderr::kReaderGone);
    EXPECT_EQ(usage.exit_code, 2) << "signal " << usage.signal;
    const ProgramRun no_display =
        Run({}, {{"DISPLAY", ":4093"}, {"QT_QPA_PLATFORM", "xcb"}}, Stderr::kReaderGone);
    EXPECT_EQ(no_display.exit_code, 1) << "signal " << no_display.signal;
    EXPECT_TRUE(LogoUntouched());

    // Whole runs: the picture is copied whatever became of stderr, and
    // nothing meant for stderr lands in a file the program opened.
    for (const Stderr mode : {Stderr::kReaderGone, Stderr::kClosed}) {
        WriteFile(drive_c_ / "LOGO.SYS", kOldLogo);
        const ProgramRun run = Run({}, {}, mode);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 0) << "signal " << run.signal;
        EXPECT_TRUE(LogoReplaced());
    }
}

}  // namespace
