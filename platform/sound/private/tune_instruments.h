// SPDX-License-Identifier: GPL-3.0-or-later
// The instruments a tune starts with, selected in the synthesizer before it
// plays. The SoundFont is loaded without a reset and its samples only as
// instruments are selected, so the tune's own instruments are all that is
// loaded: selecting them before play puts their samples in memory before
// the first block is rendered, and a program change later in the tune still
// loads its instrument when it comes.
#pragma once

#include <fluidsynth.h>

#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fluidsynth_library.h"

namespace platform {

// What one channel is set to before play.
struct ChannelInstrument {
    int channel = 0;  // 0 to 15; channel 10 is 9
    // The bank selects that come before the program change, as the tune
    // last sets them there; none for a channel given the default.
    std::optional<std::uint8_t> bank_msb;
    std::optional<std::uint8_t> bank_lsb;
    std::uint8_t program = 0;

    friend bool operator==(const ChannelInstrument&, const ChannelInstrument&) = default;
};

// For the Standard MIDI File `smf` (one IsStandardMidiFile accepts), in
// channel order: each channel that plays a note gets the program it plays
// its first note with: the last program change before that note, or, when
// none comes before it, program 0, which on channel 10 is the drum kit (what
// a reset would select). A channel that plays no note but changes its
// program gets its first program change, so that the player finds it
// selected rather than loading it while it renders. A channel that does
// neither gets nothing. Events are ordered as the player sends them: by
// tick, then by track.
std::vector<ChannelInstrument> FirstInstruments(std::span<const std::uint8_t> smf);

// MIDI program numbers, 0 to 127.
using ProgramSet = std::bitset<128>;

// Every program the tune can select on any channel, in any bank: 0, which
// a channel has until it is changed and a reset gives it, and the program of
// every program change.
ProgramSet ProgramsOfTune(std::span<const std::uint8_t> smf);

// Sends each channel its bank selects and program change, in the order the
// tune would, so that FluidSynth picks the preset (and, for a bank it lacks,
// its stand-in) as it does during play. Loads those presets' samples before
// it returns.
void SelectInstruments(const FluidSynthLibrary& fluid, fluid_synth_t* synth,
                       std::span<const ChannelInstrument> instruments);

}  // namespace platform
