// SPDX-License-Identifier: GPL-3.0-or-later
// The events of one track of a Standard MIDI File, read the way the player
// reads them, for the file check and for what the tune selects before play.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

struct MidiEvent {
    std::uint32_t delta_ticks = 0;
    // 0x80 to 0xEF for a channel message (running status already applied),
    // 0xF0 or 0xF7 for a system exclusive message, 0xFF for a meta event.
    std::uint8_t status = 0;
    std::uint8_t meta_type = 0;  // meta events only
    // Channel messages only; data2 is 0 for the messages with one data byte.
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;

    bool IsChannelMessage() const { return status >= 0x80 && status < 0xF0; }
    std::uint8_t kind() const { return status & 0xF0; }
    int channel() const { return status & 0x0F; }
};

inline constexpr std::uint8_t kMidiNoteOn = 0x90;
inline constexpr std::uint8_t kMidiControlChange = 0xB0;
inline constexpr std::uint8_t kMidiProgramChange = 0xC0;
inline constexpr std::uint8_t kMidiBankSelectMsb = 0;
inline constexpr std::uint8_t kMidiBankSelectLsb = 32;
inline constexpr int kMidiChannels = 16;

// Reads a track chunk's body front to back; no read goes past its end.
class MidiTrackReader {
public:
    enum class Result { kEvent, kEnd, kMalformed };

    explicit MidiTrackReader(std::span<const std::uint8_t> body) : body_(body) {}

    // The next event; kEnd at the end of the chunk or after End of Track
    // (whatever follows that in the chunk is never read), kMalformed at an
    // event the player would refuse. Neither changes after it is given once.
    Result Next(MidiEvent* event);

private:
    bool Byte(std::uint8_t* byte);
    bool VariableLength(std::uint32_t* value);
    bool Skip(std::uint32_t size_bytes);

    std::span<const std::uint8_t> body_;
    std::size_t position_ = 0;
    bool ended_ = false;
    bool malformed_ = false;
    std::uint8_t running_status_ = 0;  // 0: none
};

}  // namespace platform
