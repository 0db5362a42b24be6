// The work done once per run at start-up: pick a picture and copy it over the
// boot screen, pick a tune and start it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace actions {

// The name (no directory part) of the match at position k, counting from 0,
// among the entries of the working directory that match `pattern`, in
// listing order; the last match when there are k or fewer; "" when nothing
// matches or k is negative. Reads no further than position k.
std::string PickFileAt(const std::string& pattern, std::int64_t k);

// PickFileAt with k drawn evenly from 0 .. count - 1. A count below 1 (the
// settings may hold a negative one) names no range to draw from: the first
// match is taken and nothing is drawn.
std::string PickFile(const std::string& pattern, std::int32_t count);

// Copies a picked "*.BMP" over C:\LOGO.SYS, whole or not at all, and gives
// the status line to show: "Changed the Windows 95 boot screen to : <name>".
// Throws EFOpenError, EFCreateError, EReadError or EWriteError.
std::string ReplaceBootScreen(std::int32_t count);

// Picks a "*.MID", opens `main_dir` + name as sequencer "TheMid" and plays
// it. Gives the status line "Playing the Midi File : <name>" when both
// commands succeeded, nothing otherwise. Never throws for a tune that cannot
// play.
std::optional<std::string> PlayTune(std::int32_t count, const std::string& main_dir);

}  // namespace actions
