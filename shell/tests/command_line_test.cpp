// SPDX-License-Identifier: GPL-3.0-or-later
// The command line as a launcher's user writes it: options first, then "--"
// and the command, which keeps its own options and arguments as they are.
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using shell::CommandAction;

// One command line and the result expected of it. The last field is compared in rows that expect
// kUsageError and ignored in the others, so rows with another action can leave it out.
struct LineCase {
    std::vector<const char*> arguments;  // after the program's name
    CommandAction action;
    std::vector<std::string> command;
    std::string unknown_option = {};
};

TEST(CommandLineTest, EverythingAfterTheDoubleDashIsTheCommand) {
    // Two kinds of usage error are told apart by unknown_option: it is empty when nothing follows
    // "--", and holds the argument as written when an option is not known, as with "---".
    const std::vector<LineCase> cases = {
        {{}, CommandAction::kRun, {}},
        {{"--", "qemu-system-i386", "-hda", "win95.img"},
         CommandAction::kRun,
         {"qemu-system-i386", "-hda", "win95.img"}},
        // Its options are its own, "--help" and a second "--" among them.
        {{"--", "tool", "--help", "--", "--bogus", ""},
         CommandAction::kRun,
         {"tool", "--help", "--", "--bogus", ""}},
        {{"--check", "--", "qemu-system-i386"}, CommandAction::kCheck, {"qemu-system-i386"}},
        {{"ignored", "--", "86Box"}, CommandAction::kRun, {"86Box"}},
        {{"--help", "--", "86Box"}, CommandAction::kHelp, {}},
        {{"--version", "--", "86Box"}, CommandAction::kVersion, {}},
        {{"--"}, CommandAction::kUsageError, {}, ""},
        {{"--help", "--"}, CommandAction::kUsageError, {}, ""},
        {{"--bogus", "--", "86Box"}, CommandAction::kUsageError, {}, "--bogus"},
        {{"---", "86Box"}, CommandAction::kUsageError, {}, "---"},
    };
    for (const LineCase& c : cases) {
        std::vector<const char*> argv = {"tessary"};
        // Each argument is quoted in the trace, so that an empty one still shows, as ''.
        std::string shown = "tessary";
        for (const char* argument : c.arguments) {
            argv.push_back(argument);
            shown += std::string(" '") + argument + "'";
        }
        SCOPED_TRACE(shown);
        // The count includes the program's name, so the row with no arguments passes 1. No null
        // pointer follows the last entry, so the parser must stop by the count.
        const shell::CommandLine line =
            shell::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.command, c.command);
        if (c.action == CommandAction::kUsageError) {
            EXPECT_EQ(line.unknown_option, c.unknown_option);
        }
    }
}

TEST(CommandLineTest, ErrorLinesAreOneLineEach) {
    // An empty option selects the text about the missing command, matching the empty
    // unknown_option that a bare "--" yields above.
    EXPECT_EQ(shell::UsageErrorText(""),
              "tessary: '--' needs a command after it; see 'tessary --help'\n");
    EXPECT_EQ(shell::CannotStartText("qemu-system-i386", ENOENT),
              "tessary: cannot start 'qemu-system-i386': No such file or directory\n");
    // The newline and the escape character each become one '?', which keeps the message on one
    // line; the printable "[2J" after them stays.
    EXPECT_EQ(shell::CannotStartText("emu\n\x1b[2J", EACCES),
              "tessary: cannot start 'emu??[2J': Permission denied\n");
}

}  // namespace
