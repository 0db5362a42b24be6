// SPDX-License-Identifier: GPL-3.0-or-later
// `tessary -- COMMAND [ARGS...]`: the program a run starts once its boot
// picture step is over, in practice the emulator that boots Windows 95, so
// that the tune plays while it boots.
#pragma once

#include <string>
#include <vector>

namespace actions {

// Starts `command` (a program, then its arguments, all as given; nothing at
// all when it is empty) once every disk image has been let go of, so that
// an emulator finds its image free and unchanging: nothing of the run reads
// or mounts an image again. The files the run still reads afterwards (DOS
// paths, as it will open them: the settings file, the tune) are named in
// `read_later`; those inside an image are kept in memory first. The program
// gets the run's environment, working directory and standard streams, and
// runs on when the run ends. Returns 0, or the errno that kept it from
// starting; the run goes on either way.
int StartCommand(const std::vector<std::string>& command,
                 const std::vector<std::string>& read_later);

// For a run that cannot go ahead (no display): runs `command` in the
// program's place, so that the emulator still starts; its exit status is
// then the program's. Returns only when it cannot, with the errno.
int RunCommandInstead(const std::vector<std::string>& command);

}  // namespace actions
