// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace shell {

// The program. First reads the command line (--help and --version answer
// and return; an unknown option returns 2), then makes sure there is a
// display to show the window on (when there is none: one line on stderr,
// before anything is touched, then the command after "--" runs in the
// program's place, or 1 is returned without one), then sets up the
// application object, creates the status window (running its start-up
// handler, which starts the command after "--"), and runs the message loop
// until a quit request. Returns the exit status. When Qt cannot open a
// display whose socket answered, once the start-up work was done ahead of
// it: the same one line, then the process lets go of what it holds and ends
// with the command's status (EndRun), or 1 without one; it never returns.
int RunProgram(int argc, char** argv);

}  // namespace shell
