// SPDX-License-Identifier: GPL-3.0-or-later
// `tessary --check`: what a run started now, in the working directory, would
// find and do, told one finding a line. Reads and reports; never writes a
// file, never plays a note, needs no display. Every question goes through
// the code a run uses (the settings reader, the pick's listing, the file
// streams, the sequencer), so the answer is the run's own.
#pragma once

#include <string>
#include <vector>

namespace check {

enum class Mark {
    kOk,       // as it should be
    kNote,     // worth knowing, changes nothing by itself
    kProblem,  // keeps a run from doing part of its work
};

struct Finding {
    Mark mark;
    std::string text;
};

struct Report {
    std::vector<Finding> findings;
    // Whether a run would replace C:\LOGO.SYS, whichever picture it picks.
    bool changes_boot_picture = false;
};

// Makes every look from now on one that changes nothing, also where a run
// would first repair something (a write cut off in a disk image, which is
// then repaired in memory alone). Called before the first path is looked
// up; CheckRun calls it too.
void LookWithoutChanging();

// Looks at drive C, the settings, the start folder's pictures and tunes, the
// sound set-up, C:\LOGO.SYS and C:\MSDOS.SYS, and at the command a run
// starts once its picture step is over (what follows "--"; none when
// empty): whether it is found as the run looks for it. Starts nothing.
Report CheckRun(const std::vector<std::string>& command_to_start = {});

// One line a finding ("ok      ...", "note    ...", "PROBLEM ..."), then the
// verdict; control characters from file names are shown as '?'.
std::string FormatReport(const Report& report);

// The exit status of `tessary --check`: 0 when a run would change the boot
// picture, 1 otherwise.
int ExitStatus(const Report& report);

}  // namespace check
