// SPDX-License-Identifier: GPL-3.0-or-later
// What main does around RunProgram.
#pragma once

namespace shell {

// The very first thing main does, before Qt or anything else may change the
// environment: keeps it as the program was given it, for the command after
// "--", which gets exactly that.
void KeepStartEnvironment() noexcept;

// Once the run is over (RunProgram has returned and the window went with the
// application object, or Qt could not open the display): lets go of the
// tune's sound device and synthesizer, and then, when the run started a
// command after "--", waits for it and ends the process with its exit
// status. Returns only when there is no command to wait for.
void EndRun() noexcept;

}  // namespace shell
