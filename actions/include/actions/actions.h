// SPDX-License-Identifier: GPL-3.0-or-later
// The work done once per run at start-up: pick a picture and copy it over the
// boot screen, pick a tune and start it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace actions {

enum class StartFolderEntry {
    kEntered,
    kMissing,           // the named folder does not exist on its drive
    kDriveUnavailable,  // its drive cannot be used now (unmapped, its host folder
                        // missing, its disk image refused), so nothing is known of the folder
};

// Makes the start folder the program's current directory, where the
// pictures and tunes are picked: the folder settings::NamedStartFolder
// names, else the working directory. When the named folder cannot be
// entered, the program runs in it all the same and finds nothing there, as
// a shortcut whose "Start in" folder is missing still starts its program.
StartFolderEntry EnterStartFolder();

// The name (no directory part) of the match at position k, counting from 0,
// among the entries of the working directory that match `pattern`, in
// listing order; the last match when there are k or fewer; "" when nothing
// matches or k is negative. Reads no further than position k.
std::string PickFileAt(const std::string& pattern, std::int64_t k);

// PickFileAt with k drawn evenly from 0 .. count - 1. A count below 1 (the
// settings may hold a negative one) names no range to draw from: the first
// match is taken and nothing is drawn.
std::string PickFile(const std::string& pattern, std::int32_t count);

// The matches PickFileAt counts through, in the same order: the first
// `max_names` names, and how many match in all.
struct Matches {
    std::vector<std::string> names;
    std::int64_t count = 0;
};
Matches ListMatches(const std::string& pattern, std::size_t max_names);

// How many of the first matches PickFile(pattern, count) can land on when
// `matches` names match: the first `count` of them (the last match standing
// in for positions past the end), or only the first for a count below 1.
std::int64_t PickableMatches(std::int32_t count, std::int64_t matches);

// Copies a picked "*.BMP" over C:\LOGO.SYS, whole or not at all, and gives
// the status line to show: "Changed the Windows 95 boot screen to : <name>".
// Throws EFOpenError, EFCreateError, EReadError or EWriteError.
std::string ReplaceBootScreen(std::int32_t count);

// The tune step in two halves: the pick, then the playing. Whatever the
// step reads from the drives is known after the first (the tune's file
// itself is read when it is opened), so a run can let the disk go between
// them (StartCommand).
struct PickedTune {
    std::string name;  // as the start folder lists it; "" when nothing matched
    std::string path;  // the DOS path the open command names: `main_dir` + name
};

// Picks a "*.MID" among `count`, as PickFile does. Never throws: out of
// memory, it picks nothing (an empty name and path, which never plays).
PickedTune PickTune(std::int32_t count, const std::string& main_dir) noexcept;

// Opens the picked tune as sequencer "TheMid" and plays it. Gives the status
// line "Playing the Midi File : <name>" when both commands succeeded,
// nothing otherwise. Never throws for a tune that cannot play.
std::optional<std::string> PlayTune(const PickedTune& tune);

// Stops the tune PlayTune started, if any, and lets go of the sound device
// and the synthesizer: for the end of a run that goes on without its sound
// (waiting for the command it started).
void EndTune() noexcept;

// Gets the synthesizer ready for PlayTune in the background, when the start
// folder holds a tune it could pick and NumMidis lets the tune step run, so
// that the tune is heard as soon as it is opened. Meant for the start of a
// run, once the start folder is entered and before the window is made;
// anything else starts nothing.
void PrepareTune();

// Whether PlayTune, given `name` picked, would get as far as playing it,
// judged without opening a device: the file part of the open command only.
enum class TuneCheck {
    kPlayable,              // a Standard MIDI File
    kPlayableRiff,          // a RIFF MIDI file, whose data chunk is played
    kUnsafeName,            // holds a character the command cannot carry
    kNotFound,              // no such file in `main_dir`, or not a file
    kNotAStandardMidiFile,  // the sequencer refuses it
};
TuneCheck CheckTune(const std::string& main_dir, const std::string& name);

}  // namespace actions
