// SPDX-License-Identifier: GPL-3.0-or-later
// The program's command line: its options, read before anything else is
// touched, so that asking for help never needs a display and never changes
// a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class CommandAction {
    kRun,      // no option: the program's usual run
    kHelp,     // --help
    kVersion,  // --version
    kCheck,    // --check
    kUsageError,
};

struct CommandLine {
    CommandAction action = CommandAction::kRun;
    // For kUsageError: the first argument that is not an option of ours;
    // empty when the error is a "--" with nothing after it.
    std::string unknown_option;
    // Everything after "--", taken as it is: the program to start once the
    // boot picture step is over (an emulator), then its arguments. Empty
    // without "--".
    std::vector<std::string> command;
};

// Reads argv[1..argc-1], in the manner of nice and env: "--" ends the
// options, and every argument after it belongs to the command, options or
// not. Before it, an argument that starts with '-' and is not one of the
// options is a usage error, whatever else is given, and so is a "--" with
// nothing after it; otherwise --help wins over --version, and --version over
// --check. Arguments before "--" that do not start with '-' are ignored.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The text of --help: usage, options, environment and files, with drive C's
// host folder as it is mapped now. Ends with a newline.
std::string HelpText();

// "tessary <version>" and a newline.
std::string VersionText();

// Outside text as it may be echoed on a terminal: every byte outside
// printable ASCII becomes '?', so no control sequence gets through.
std::string PrintableText(std::string_view text);

// The one line (with its newline) a usage error writes to stderr, given the
// CommandLine's `unknown_option` (empty for a "--" without a command).
std::string UsageErrorText(const std::string& unknown_option);

// The one line (with its newline) that says a command could not be started,
// `error` the errno that kept it: "tessary: cannot start 'qemu-system-i386':
// No such file or directory".
std::string CannotStartText(const std::string& program, int error);

}  // namespace shell
