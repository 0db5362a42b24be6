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
// gets the environment the program was given, its working directory and
// standard streams, and stays in its process group, so that it shares the
// terminal with the program. From then on SIGTERM, SIGHUP and SIGINT end
// the run as they would, are passed on to the command (unless the terminal
// sent them to both already), and the program then waits for the command
// (EndWithCommand). Returns 0, or the errno that kept it from starting; the
// run goes on either way.
int StartCommand(const std::vector<std::string>& command,
                 const std::vector<std::string>& read_later);

// For the end of the run, once the window and the tune are gone: when
// StartCommand started a command, waits for it, the terminal staying with
// it, and ends the process with its exit status (128 + N when signal N ended
// it). While it waits the process holds nothing of the run and passes on
// the signals as above; a SIGKILL ends it without touching the command.
// Returns only when no command was started.
void EndWithCommand() noexcept;

// For a run that cannot go ahead (no display): runs `command` in the
// program's place, so that the emulator still starts; its exit status is
// then the program's. Returns only when it cannot, with the errno.
int RunCommandInstead(const std::vector<std::string>& command);

}  // namespace actions
