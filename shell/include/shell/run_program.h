#pragma once

namespace shell {

// The program: sets up the application object, creates the status window
// (running its start-up handler), and runs the message loop until a quit
// request. Command-line arguments are not read. Returns the exit status.
int RunProgram(int argc, char** argv);

}  // namespace shell
