// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/start_and_end.h"

#include "actions/actions.h"
#include "actions/command.h"
#include "platform/process.h"

namespace shell {

// Thin forwards to the platform and actions code.
void KeepStartEnvironment() noexcept {
    platform::KeepStartEnvironment();
}

void EndRun() noexcept {
    // Comes first: EndWithCommand does not return when there is a command.
    actions::EndTune();
    actions::EndWithCommand();
}

}  // namespace shell
