// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of tessary-logo, read into what to do, and the doing of
// it once the Qt application object it needs is there.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "logo/logo.h"

namespace logo {

enum class Action {
    kConvert,        // INPUT OUTPUT.BMP
    kCheck,          // --check FILE...
    kPreview,        // --preview FILE...: a window, needs a display
    kPreviewFrames,  // --preview-frames DIR FILE: PNG files, no display
    kHelp,
};

// Windows 95's own rate is not documented; this is what a frame-by-frame
// look at the standard boot screen shows: one step every 7 refreshes of its
// 70 Hz display mode.
inline constexpr double kDefaultStepsPerSecond = 10.0;
// Steps faster than the screen refreshes would never be seen.
inline constexpr double kMaxStepsPerSecond = 70.0;

struct Command {
    Action action = Action::kConvert;
    ConvertOptions convert;
    // The files the action works on, in the order given.
    std::vector<std::string> files;
    std::string frames_dir;
    // Convert only: the folder or disk image whose C:\LOGO.SYS takes the
    // picture, instead of an OUTPUT.BMP.
    std::string into;
    double steps_per_second = kDefaultStepsPerSecond;
};

// Thrown for a command line that makes no sense; its message is the line.
struct UsageError {
    std::string message;
};

// Throws UsageError.
Command ParseCommandLine(const std::vector<std::string>& args);

// The text --help prints.
std::string HelpText();

// Does what `command` says, writing results to `out`; gives the exit status
// (0 or 1). Throws LogoError, UsageError or anything the libraries throw.
int RunCommand(const Command& command, std::ostream& out);

// Runs `work` and gives its exit status, or reports what it threw as one
// line on `err` and gives 1.
int ReportingFailures(std::ostream& err, const std::function<int()>& work);

}  // namespace logo
