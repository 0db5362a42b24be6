// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/exit_deadline.h"
#include "shell/run_program.h"
#include "shell/start_and_end.h"

// Runs the program between keeping the start environment and ending the run, and returns the
// program's status.
int main(int argc, char** argv) {
    shell::KeepStartEnvironment();
    const int exit_status = shell::RunProgram(argc, argv);
    // Comes before EndRun, so the budget covers it.
    shell::EndProcessWithin(shell::kTeardownBudget, exit_status);
    shell::EndRun();
    return exit_status;
}
