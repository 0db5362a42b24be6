// SPDX-License-Identifier: GPL-3.0-or-later
#include <chrono>

#include "shell/exit_deadline.h"
#include "shell/run_program.h"
#include "shell/start_and_end.h"

namespace {

// What the teardown after the quit request may take; the whole program is to
// be gone within a second of that request, the rest of it going to the Qt
// teardown before and to the kernel after.
constexpr std::chrono::milliseconds kTeardownBudget{500};

}  // namespace

int main(int argc, char** argv) {
    shell::KeepStartEnvironment();
    const int exit_status = shell::RunProgram(argc, argv);
    shell::EndProcessWithin(kTeardownBudget, exit_status);
    shell::EndRun();
    return exit_status;
}
