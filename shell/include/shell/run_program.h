#pragma once

namespace shell {

// The program. First reads the command line (--help and --version answer
// and return; an unknown option returns 2), then makes sure there is a
// display to show the window on (returns 1 with one line on stderr when
// there is none, before anything is touched), then sets up the application
// object, creates the status window (running its start-up handler), and runs
// the message loop until a quit request. Returns the exit status.
int RunProgram(int argc, char** argv);

}  // namespace shell
