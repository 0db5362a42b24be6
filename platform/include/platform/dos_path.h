// SPDX-License-Identifier: GPL-3.0-or-later
// DOS-style paths ("C:\WINDOWS\WIN.INI") on a Linux host.
//
// Each drive letter is a host folder: drive X is $TESSARY_DRIVE_X when set;
// drive C defaults to $XDG_DATA_HOME/tessary/drive_c (~/.local/share/...) and
// drive Z to the host root. Other letters are unmapped unless set.
// A path without a drive letter lies in the program's current directory once
// SetCurrentDirectoryA has named one; until then on the drive of the host
// working directory: C when that is inside drive C's folder, else Z.
// '\' and '/' both separate and repeated separators count as one. Every
// existing component is found without regard to case, as on Windows; the
// components that do not exist yet keep the spelling given. "." and ".." are
// taken lexically and never climb above a drive's root; "C:foo" is "C:\foo".
// Trailing dots and spaces of any other component are dropped, as Windows
// does: "C:\TESSARY." is "C:\TESSARY".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The host folder of a drive letter (either case), or nothing when unmapped.
std::optional<std::filesystem::path> DriveFolder(char drive_letter);

// The environment variable that maps a drive letter (either case):
// "TESSARY_DRIVE_C" for drive C.
std::string DriveVariable(char drive_letter);

// Whether DriveFolder gives what the drive's variable says, rather than a
// default or nothing (an unset or empty variable counts as not set).
bool DriveSetByVariable(char drive_letter);

// The host path a DOS path names, or nothing when it is on an unmapped drive
// or cannot name a host file (a UNC path, an empty text). A relative path
// without a drive letter stays relative to the working directory, unless its
// ".." climbs above it: the result is then absolute. The host file need not
// exist.
// Nothing, too, for a file on a drive that is no host folder (a disk image).
std::optional<std::filesystem::path> ResolveDosPath(std::string_view dos_path);

// Makes the folder a DOS path names the program's current directory, against
// which paths without a drive letter are taken from then on, as the "Start
// in" folder of a Windows shortcut is. Unlike Windows, a folder that does not
// exist is taken all the same (and false returned): a shortcut whose folder
// is missing still starts its program, which then finds nothing there; so is
// a folder on an unmapped drive. False and nothing changed for a text that
// names no folder (empty, a network share) or that has no drive letter while
// there is no current directory yet.
bool SetCurrentDirectoryA(const char* dos_path);

// Whether the drive a DOS path is on can be used now: mapped, and its host
// folder there or its disk image taken (a refused image says why on standard
// error). A path without a drive letter is on the drive it would be taken
// against.
bool DriveUsable(std::string_view dos_path);

// Back to the host working directory (for tests).
void ForgetCurrentDirectory();

// For a look that must change nothing (tessary --check). A run finishes or
// undoes a write cut off in a disk image (a crash, a kill, a power cut)
// before it reads anything in the image; from this call on that is done in
// memory alone, so that what is read is what the run will read, and the
// image and the record of the cut-off write stay as they are for the run.
// (False goes back to the run's way, for tests.)
void LeaveImagesAsTheyAre(bool leave = true);

// Lets go of every drive that is a disk image, for good, so that an
// emulator started next finds the image free and nothing of this process
// reads it while the emulator runs. When this returns, every image drive
// the drive layer held is closed: its file, its locks, and any helper
// process it started (qemu-nbd), which has ended. (A file or a replacement
// a caller still has open keeps its image until the caller releases it.)
//
// The files `kept_files` names (DOS paths, as they will be opened later)
// are read whole into memory first, when they lie inside an image; a file
// that cannot be read, or holds more than 16 MiB, is not kept. From then
// on this process never opens an image again: on an image drive, the kept
// files can be read, their folders exist, and nothing else can be found,
// listed or written. Drives that are host folders stay as they are. A
// second call keeps nothing more.
void ReleaseDrives(const std::vector<std::string>& kept_files = {}) noexcept;

}  // namespace platform
