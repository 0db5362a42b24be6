// The built program, run as a user runs it: its options, a missing display
// and a broken stderr. Every case runs against a drive C on which a plain
// run changes LOGO.SYS, so "untouched" shows that the case did nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"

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
class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() {
        WriteFile(drive_c_ / "WINDOWS/WIN.INI", "[Tessary]\nMainPath=C:\\TESSARY\n");
        WriteFile(drive_c_ / "TESSARY/TESSARY.INI", "[General]\nNumPics=1\nNumSeconds=1\n");
        WriteFile(drive_c_ / "TESSARY/SUNSET.BMP", kPicture);
        WriteFile(drive_c_ / "LOGO.SYS", kOldLogo);
    }

    ProgramRun Run(std::vector<std::string> arguments,
                   std::map<std::string, std::optional<std::string>> environment = {},
                   Stderr stderr_mode = Stderr::kCollected,
                   std::optional<std::filesystem::path> working_dir = std::nullopt) {
        ProgramStart start;
        start.arguments = std::move(arguments);
        start.working_dir = working_dir.value_or(drive_c_ / "TESSARY");
        start.environment = {{"TESSARY_DRIVE_C", drive_c_.path().string()},
                             {"QT_QPA_PLATFORM", "offscreen"},
                             {"TESSARY_AUDIO_DRIVER", "file"},
                             {"TESSARY_AUDIO_FILE", (drive_c_ / "out.wav").string()}};
        for (auto& [name, value] : environment) {
            start.environment[name] = value;
        }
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
    std::function<void(const std::filesystem::path& drive_c)> setup;
    std::map<std::string, std::optional<std::string>> environment = {};
    std::string start_folder = "TESSARY";
};

// The check's verdict is what a run then does. (Drives on which a run shows
// an error box, which waits for a click, are the fault campaign's.)
TEST_F(ProgramTest, CheckAndRunAgree) {
    const std::vector<AgreementCase> cases = {
        {"as set up", [](const auto&) {}},
        {"NumPics 0",
         [](const auto& c) { WriteFile(c / "TESSARY/TESSARY.INI", "[General]\nNumSeconds=1\n"); }},
        {"no settings file",
         [](const auto& c) { std::filesystem::remove(c / "TESSARY/TESSARY.INI"); }},
        {"no WIN.INI", [](const auto& c) { std::filesystem::remove(c / "WINDOWS/WIN.INI"); }},
        {"drive C missing",
         [](const auto&) {},
         {{"TESSARY_DRIVE_C", "/nonexistent/tessary-drive-c"}}},
        {"picture Windows 95 would not show",
         [](const auto& c) { WriteFile(c / "TESSARY/SUNSET.BMP", "not a bitmap"); }},
        {"MSDOS.SYS hides the logo",
         [](const auto& c) { WriteFile(c / "MSDOS.SYS", "[Options]\r\nLogo=0\r\n"); }},
        {"TESSARY_START_IN names the program folder, started elsewhere",
         [](const auto& c) { std::filesystem::create_directories(c / "ELSEWHERE"); },
         {{"TESSARY_START_IN", "C:\\TESSARY"}},
         "ELSEWHERE"},
        {"started outside the program folder",
         [](const auto& c) { WriteFile(c / "PICS/OTHER.BMP", "other"); },
         {},
         "PICS"},
    };
    const std::filesystem::path drive_c = drive_c_.path();
    for (const AgreementCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(drive_c / "TESSARY/TESSARY.INI", "[General]\nNumPics=1\nNumSeconds=1\n");
        WriteFile(drive_c / "WINDOWS/WIN.INI", "[Tessary]\nMainPath=C:\\TESSARY\n");
        WriteFile(drive_c / "TESSARY/SUNSET.BMP", kPicture);
        std::filesystem::remove_all(drive_c / "PICS");
        std::filesystem::remove(drive_c / "MSDOS.SYS");
        std::filesystem::create_directories(drive_c / c.start_folder);
        c.setup(drive_c);
        WriteFile(drive_c / "LOGO.SYS", kOldLogo);

        const ProgramRun checked =
            Run({"--check"}, c.environment, Stderr::kCollected, drive_c / c.start_folder);
        ASSERT_TRUE(checked.exit_code == 0 || checked.exit_code == 1) << checked.err;
        EXPECT_TRUE(LogoUntouched());
        const ProgramRun run = Run({}, c.environment, Stderr::kCollected, drive_c / c.start_folder);
        ASSERT_EQ(run.exit_code, 0) << "signal " << run.signal << (run.timed_out ? ", hung" : "");
        EXPECT_EQ(checked.exit_code == 0, !LogoUntouched()) << checked.out;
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
