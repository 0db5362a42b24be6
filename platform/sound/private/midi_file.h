// SPDX-License-Identifier: GPL-3.0-or-later
// The check that a file holds a tune the sequencer can play, made on the
// file's bytes before anything is loaded: a Standard MIDI File, bare or
// wrapped in a RIFF MIDI file ("RMID", as Windows' MIDI sequencer plays and
// saves them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform {

// Tunes are kilobytes; anything past this is not taken for one, so that a
// stray huge file cannot hold up the open or fill memory.
inline constexpr std::size_t kMaxMidiFileSizeBytes = 16 * 1024 * 1024;

// The player takes at most this many tracks.
inline constexpr std::uint32_t kMaxMidiTracks = 128;

// True when `bytes` hold an "MThd" header of 6 bytes (format 0, 1 or 2, at
// least one track, a non-zero division in ticks per quarter note; SMPTE time
// is not played) followed by chunks that each fit in the file, among them as
// many "MTrk" chunks as the header announces, and every event inside those
// tracks is well formed up to the chunk's end or its End of Track event.
// Unknown chunks are skipped; bytes after the last announced track are
// ignored. Never reads outside `bytes`.
bool IsStandardMidiFile(std::span<const std::uint8_t> bytes);

// The bodies of the announced "MTrk" chunks, in order, of bytes that
// IsStandardMidiFile accepts.
std::vector<std::span<const std::uint8_t>> MidiTrackBodies(std::span<const std::uint8_t> smf);

enum class MidiFileKind {
    kStandard,  // a Standard MIDI File as it is
    kRiff,      // a RIFF MIDI file whose "data" chunk holds one
};

struct MidiFileContents {
    MidiFileKind kind = MidiFileKind::kStandard;
    std::span<const std::uint8_t> smf;  // the Standard MIDI File, inside the given bytes
};

// The Standard MIDI File the bytes of a tune file hold, or nothing when they
// hold none. A RIFF file counts only as a whole: form "RMID", every chunk
// inside the form's size and that size inside the file (bytes after the form
// are ignored, as after a Standard MIDI File's last track), and a "data"
// chunk whose contents IsStandardMidiFile accepts; the first "data" chunk is
// the tune. Never reads outside `bytes`.
std::optional<MidiFileContents> FindStandardMidiFile(std::span<const std::uint8_t> bytes);

}  // namespace platform
