// The check that a file holds a Standard MIDI File the sequencer can play,
// made on the file's bytes before anything is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

}  // namespace platform
