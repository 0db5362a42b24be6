// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>

namespace shell {

// What the teardown after the quit request may take; the whole program is to
// be gone within a second of that request, the rest of it going to the Qt
// teardown before and to the kernel after.
inline constexpr std::chrono::milliseconds kTeardownBudget{500};

// Ends the process with `exit_status` once `budget` has passed, unless it has
// ended by itself before then. Armed when the program has finished its work:
// the orderly teardown that follows (closing the tune's audio output among
// it) waits on a sound server, a device or a driver thread that may never
// answer, and a background program started at every login must not linger
// because of them. Nothing the program writes is open at that point, so
// cutting the teardown short loses nothing. When the run started a command
// after "--", the process goes on to wait for it instead of ending
// (actions::EndWithCommand). Returns at once.
void EndProcessWithin(std::chrono::milliseconds budget, int exit_status) noexcept;

}  // namespace shell
