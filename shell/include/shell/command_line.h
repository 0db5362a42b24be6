// The program's command line: its options, read before anything else is
// touched, so that asking for help never needs a display and never changes
// a file.
#pragma once

#include <string>
#include <string_view>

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
    // For kUsageError: the first argument that is not an option of ours.
    std::string unknown_option;
};

// Reads argv[1..argc-1]. An argument that starts with '-' and is not one of
// the options is a usage error, whatever else is given; otherwise --help
// wins over --version, and --version over --check. Arguments that do not
// start with '-' are ignored.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The text of --help: usage, options, environment and files, with drive C's
// host folder as it is mapped now. Ends with a newline.
std::string HelpText();

// "tessary <version>" and a newline.
std::string VersionText();

// Outside text as it may be echoed on a terminal: every byte outside
// printable ASCII becomes '?', so no control sequence gets through.
std::string PrintableText(std::string_view text);

// The one line (with its newline) a usage error writes to stderr.
std::string UsageErrorText(const std::string& unknown_option);

}  // namespace shell
