// SPDX-License-Identifier: GPL-3.0-or-later
#include "tune_instruments.h"

#include <array>
#include <compare>
#include <limits>

#include "midi_file.h"
#include "midi_track.h"

namespace platform {
namespace {

// Where an event lies in the order the player sends events: its tick, then
// its track, then its place in the track.
struct EventPosition {
    // The sum of all deltas up to the event, in 64 bits, since many 32-bit deltas could overflow a
    // smaller type.
    std::uint64_t tick = 0;
    std::size_t track = 0;
    std::size_t index = 0;

    // The comparison goes through the fields in the order they are declared, so reordering them
    // would change which event counts as earlier.
    friend auto operator<=>(const EventPosition&, const EventPosition&) = default;
};

// Stands for "no such event". It is later than any position a tune reaches, so the first real
// position compared with it wins.
constexpr EventPosition kNever{std::numeric_limits<std::uint64_t>::max(), 0, 0};

// Calls `visit(event, position)` for every channel message of every track.
template <typename Visit>
void ForEachChannelMessage(const std::vector<std::span<const std::uint8_t>>& tracks, Visit visit) {
    // Tracks are read one after another, not merged by time. Visitors therefore see events out of
    // playing order and must compare positions instead of relying on the last call.
    for (std::size_t track = 0; track < tracks.size(); ++track) {
        MidiTrackReader reader(tracks[track]);
        MidiEvent event;
        EventPosition position{0, track, 0};
        // Any result but an event ends this track, and the next one is still read. What came
        // before the stop has already been visited.
        while (reader.Next(&event) == MidiTrackReader::Result::kEvent) {
            // The delta is added for events that are not channel messages too, as they also move
            // time forward.
            position.tick += event.delta_ticks;
            if (event.IsChannelMessage()) {
                visit(event, position);
            }
            ++position.index;
        }
    }
}

bool IsNoteOn(const MidiEvent& event) {
    // A note-on of velocity 0 ends a note.
    return event.kind() == kMidiNoteOn && event.data2 != 0;
}

bool IsBankSelect(const MidiEvent& event, std::uint8_t controller) {
    return event.kind() == kMidiControlChange && event.data1 == controller;
}

}  // namespace

// Gives at most one entry per channel, in rising channel order. A channel with neither a note nor
// a program change gets none.
std::vector<ChannelInstrument> FirstInstruments(std::span<const std::uint8_t> smf) {
    const std::vector<std::span<const std::uint8_t>> tracks = MidiTrackBodies(smf);

    // Three passes, each keeping a few positions per channel: the first
    // note; the program change that decides; the bank selects before it.
    std::array<EventPosition, kMidiChannels> first_note;
    // A default position is tick 0 of track 0, which no event could precede, so the array must be
    // filled before the pass.
    first_note.fill(kNever);
    ForEachChannelMessage(tracks, [&](const MidiEvent& event, const EventPosition& at) {
        if (IsNoteOn(event) && at < first_note[event.channel()]) {
            first_note[event.channel()] = at;
        }
    });

    struct ProgramChange {
        EventPosition at = kNever;
        std::uint8_t program = 0;
    };
    std::array<std::optional<ProgramChange>, kMidiChannels> deciding;
    ForEachChannelMessage(tracks, [&](const MidiEvent& event, const EventPosition& at) {
        if (event.kind() != kMidiProgramChange) {
            return;
        }
        const int channel = event.channel();
        auto& chosen = deciding[channel];
        // Relies on the finished first pass: a later track may still hold an earlier note, so the
        // two passes cannot be merged.
        const bool plays = first_note[channel] != kNever;
        // With a note: the last one before it. Without: the first of all.
        const bool better = plays ? at < first_note[channel] && (!chosen || chosen->at < at)
                                  : !chosen || at < chosen->at;
        // With a note at tick 10 and programs 10 and 11 in track 0 and 12 in track 1, all at tick
        // 0, the choice goes from 10 to 11 to 12. A program change after the first note is never
        // chosen on a channel that plays.
        if (better) {
            chosen = ProgramChange{at, event.data1};
        }
    });

    struct BankSelect {
        EventPosition at;
        std::uint8_t value = 0;
    };
    std::array<std::optional<BankSelect>, kMidiChannels> msb;
    std::array<std::optional<BankSelect>, kMidiChannels> lsb;
    ForEachChannelMessage(tracks, [&](const MidiEvent& event, const EventPosition& at) {
        const int channel = event.channel();
        // Bank selects at or after the deciding program change do not affect it, and without such
        // a change there is nothing for a bank to apply to.
        if (!deciding[channel] || !(at < deciding[channel]->at)) {
            return;
        }
        // `last` points at the array's entry, so the assignment below outlives the loop. The two
        // bank halves are tracked separately and may come from different tracks.
        for (auto [controller, last] :
             {std::pair{kMidiBankSelectMsb, &msb[channel]}, {kMidiBankSelectLsb, &lsb[channel]}}) {
            if (IsBankSelect(event, controller) && (!*last || (*last)->at < at)) {
                *last = BankSelect{at, event.data2};
            }
        }
    });

    std::vector<ChannelInstrument> instruments;
    for (int channel = 0; channel < kMidiChannels; ++channel) {
        ChannelInstrument instrument;
        instrument.channel = channel;
        // A channel that plays before its first program change has no deciding one and keeps the
        // defaults of ChannelInstrument, without a bank even if the tune selects one.
        if (deciding[channel]) {
            instrument.program = deciding[channel]->program;
            if (msb[channel]) {
                instrument.bank_msb = msb[channel]->value;
            }
            if (lsb[channel]) {
                instrument.bank_lsb = lsb[channel]->value;
            }
        } else if (first_note[channel] == kNever) {
            continue;
        }
        instruments.push_back(instrument);
    }
    return instruments;
}

ProgramSet ProgramsOfTune(std::span<const std::uint8_t> smf) {
    ProgramSet programs;
    // Program 0 is needed even if the tune never names it, as a channel may play before any
    // program change.
    programs.set(0);
    ForEachChannelMessage(MidiTrackBodies(smf),
                          [&programs](const MidiEvent& event, const EventPosition&) {
                              if (event.kind() == kMidiProgramChange) {
                                  // Takes every program change, not just the deciding ones, since
                                  // later changes need their presets too. The mask keeps the index
                                  // within 0 to 127.
                                  programs.set(event.data1 & 0x7F);
                              }
                          });
    return programs;
}

void SelectInstruments(const FluidSynthLibrary& fluid, fluid_synth_t* synth,
                       std::span<const ChannelInstrument> instruments) {
    // Both bank halves go out before the program change, because a bank select takes effect only
    // with the next one. An unset half is not sent, which leaves the synthesizer's own value in
    // place.
    for (const ChannelInstrument& instrument : instruments) {
        if (instrument.bank_msb) {
            fluid.fluid_synth_cc(synth, instrument.channel, kMidiBankSelectMsb,
                                 *instrument.bank_msb);
        }
        if (instrument.bank_lsb) {
            fluid.fluid_synth_cc(synth, instrument.channel, kMidiBankSelectLsb,
                                 *instrument.bank_lsb);
        }
        fluid.fluid_synth_program_change(synth, instrument.channel, instrument.program);
    }
}

}  // namespace platform
