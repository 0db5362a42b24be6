// SPDX-License-Identifier: GPL-3.0-or-later
#include "tune_instruments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "filtered_soundfont.h"
#include "offline_renderer.h"
#include "temp_dir.h"
#include "tune_fixtures.h"

namespace {

using platform::ChannelInstrument;
using test_support::Chunk;
using test_support::kEndOfTrack;
using test_support::kTestSoundFont;
using test_support::MidiHeader;
using test_support::SelectedPreset;
using test_support::VariableLength;
using Load = platform::SynthPreparation::SoundFontLoad;

// The default SoundFont, which has melodic banks besides bank 0.
constexpr const char* kFluidR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// One event: its delta time, then its bytes.
std::string Event(std::uint32_t delta_ticks, std::initializer_list<int> bytes) {
    // The bytes arrive as int so that callers can write 0xC0 | channel without a narrowing error,
    // and the cast below keeps the low eight bits of each.
    std::string event = VariableLength(delta_ticks);
    for (int byte : bytes) {
        event.push_back(static_cast<char>(byte));
    }
    return event;
}

// Channels count from 0 here, so channel 9 is the drum channel that the test names call channel
// 10. ProgramChange(0, 9, 25) gives the bytes 00 C9 19.
std::string ProgramChange(std::uint32_t delta_ticks, int channel, int program) {
    return Event(delta_ticks, {0xC0 | channel, program});
}

// Sends controller 0 alone, the high half of the bank number. A test that also needs the low half,
// controller 32, spells it out with Event.
std::string BankSelect(std::uint32_t delta_ticks, int channel, int msb) {
    return Event(delta_ticks, {0xB0 | channel, 0x00, msb});
}

// A note of half a second (480 ticks at the default tempo) that starts
// `delta_ticks` after the event before it.
std::string Note(std::uint32_t delta_ticks, int channel, int key) {
    // The next event's delta counts from this note's end, not its start. Two notes in a row with
    // delta 0 therefore start at ticks 0 and 480, which is where the rows with a later note expect
    // the second one.
    return Event(delta_ticks, {0x90 | channel, key, 100}) + Event(480, {0x80 | channel, key, 0});
}

std::vector<std::uint8_t> Tune(const std::vector<std::string>& tracks) {
    // One track makes a format 0 file, several make format 1, whose tracks all start at tick 0 and
    // play together. The bank, program and note events of one channel can thus be spread over
    // tracks.
    std::string file = MidiHeader(tracks.size() > 1 ? 1 : 0, static_cast<int>(tracks.size()));
    for (const std::string& events : tracks) {
        // The end-of-track event is added here, so the callers' event strings must not carry one.
        file += Chunk("MTrk", events + kEndOfTrack);
    }
    return {file.begin(), file.end()};
}

// The low bank byte is left unset, as the bank selects built above send only the high one. The
// case that needs both builds its ChannelInstrument by hand.
ChannelInstrument Instrument(int channel, int program, std::optional<std::uint8_t> msb = {}) {
    return ChannelInstrument{channel, msb, std::nullopt, static_cast<std::uint8_t>(program)};
}

using Presets = std::vector<std::pair<int, SelectedPreset>>;

// The frame of the first sample at or above -60 dBFS, or -1.
long FirstAudibleFrame(const std::vector<float>& samples, std::size_t from_frame = 0) {
    // The samples are interleaved stereo: frame n holds samples 2n and 2n + 1. Hence the start is
    // doubled and the index halved, and a sound in either channel counts.
    for (std::size_t i = 2 * from_frame; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) >= 0.001f) {
            return static_cast<long>(i / 2);
        }
    }
    return -1;
}

// One tune with two expectations: what FirstInstruments reads from the file, and which presets the
// synthesizer holds before the first event is played. A preset is written as bank, then program,
// so {128, 0} is the standard drum kit.
struct Row {
    const char* name;
    std::vector<std::uint8_t> tune;
    std::vector<ChannelInstrument> instruments;
    Presets selected;  // by channel; every other channel has none
    const char* soundfont = kTestSoundFont;
    // Ticks after which a program change in the middle of the tune must be
    // heard, or 0.
    int later_note_tick = 0;
};

TEST(TuneInstruments, OnlyTheTunesOwnAreSelectedBeforePlayAndTheFirstNoteSounds) {
    // Several rows differ only in where an instrument comes from. The bank row needs the larger
    // SoundFont, since its preset lies in melodic bank 8.
    const std::vector<Row> rows = {
        {"first program present",
         Tune({ProgramChange(0, 0, 40) + Note(0, 0, 60)}),
         {Instrument(0, 40)},
         {{0, {0, 40}}}},
        {"first program absent: the piano",
         Tune({Note(0, 0, 60)}),
         {Instrument(0, 0)},
         {{0, {0, 0}}}},
        {"channel 10 used without a program: the drum kit",
         Tune({Note(0, 9, 36) + Note(0, 0, 60)}),
         {Instrument(0, 0), Instrument(9, 0)},
         {{0, {0, 0}}, {9, {128, 0}}}},
        {"channel 10 used with a kit of its own",
         Tune({ProgramChange(0, 9, 25) + Note(0, 9, 38)}),
         {Instrument(9, 25)},
         {{9, {128, 25}}}},
        {"channel 10 unused",
         Tune({ProgramChange(0, 1, 73) + Note(0, 1, 72) + ProgramChange(0, 0, 0) + Note(0, 0, 60)}),
         {Instrument(0, 0), Instrument(1, 73)},
         {{0, {0, 0}}, {1, {0, 73}}}},
        {"bank select before the program change",
         Tune({BankSelect(0, 0, 8) + ProgramChange(0, 0, 24) + Note(0, 0, 60)}),
         {Instrument(0, 24, 8)},
         {{0, {8, 24}}},
         kFluidR3},
        {"program change in the middle of the tune",
         Tune(
             {ProgramChange(0, 0, 40) + Note(0, 0, 60) + ProgramChange(0, 0, 73) + Note(0, 0, 72)}),
         {Instrument(0, 40)},
         {{0, {0, 40}}},
         kTestSoundFont,
         480},
        {"a note before the first program change: the piano until then",
         Tune({Note(0, 0, 60) + ProgramChange(0, 0, 40) + Note(0, 0, 64)}),
         {Instrument(0, 0)},
         {{0, {0, 0}}},
         kTestSoundFont,
         480},
        {"program and notes in different tracks, at the same tick",
         Tune({ProgramChange(0, 2, 19), Note(0, 2, 60)}),
         {Instrument(2, 19)},
         {{2, {0, 19}}}},
        {"a program change on a channel that plays nothing is selected too",
         Tune({ProgramChange(0, 5, 56) + Note(0, 0, 60)}),
         {Instrument(0, 0), Instrument(5, 56)},
         {{0, {0, 0}}, {5, {0, 56}}}},
        {"controllers alone select nothing",
         Tune({Event(0, {0xB3, 7, 100}) + Note(0, 0, 60)}),
         {Instrument(0, 0)},
         {{0, {0, 0}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // This check needs no SoundFont, so it comes before the test for the file and runs for
        // every row reached.
        EXPECT_EQ(platform::FirstInstruments(row.tune), row.instruments);

        if (!std::filesystem::exists(row.soundfont)) {
            // A missing SoundFont fails the test instead of skipping it, but the loop goes on so
            // that the other rows are still checked.
            ADD_FAILURE() << row.soundfont << " is not installed";
            continue;
        }
        const auto rendering = test_support::RenderOffline(row.tune, row.soundfont);
        // A failed rendering ends the whole test, not just this row, because everything below
        // reads the result.
        ASSERT_TRUE(rendering.has_value());
        for (int channel = 0; channel < 16; ++channel) {
            // Looks the channel up by the first half of each pair. A channel that the row does not
            // list must have no preset at all, which catches a player that fills all sixteen
            // channels by default.
            const auto expected =
                std::ranges::find(row.selected, channel, &Presets::value_type::first);
            const auto& selected =
                rendering->selected_before_play[static_cast<std::size_t>(channel)];
            if (expected == row.selected.end()) {
                EXPECT_FALSE(selected.has_value()) << "channel " << channel + 1;
            } else {
                // An empty optional never equals a preset, so a channel left without an instrument
                // fails here too.
                EXPECT_EQ(selected, expected->second) << "channel " << channel + 1;
            }
        }
        // The first note starts at tick 0: heard within its attack (a flute's
        // takes some 10 ms), not after it or never, as a channel without an
        // instrument would leave it.
        const long first = FirstAudibleFrame(rendering->samples);
        // Both bounds are needed: silence gives -1, which would pass the upper one. 2205 frames
        // are 50 ms at 44100 frames a second.
        EXPECT_GE(first, 0);
        EXPECT_LT(first, 2205) << "first audible sample at frame " << first;
        if (row.later_note_tick > 0) {
            // At 120 beats a minute and 480 ticks a beat, a tick is 1/960 s.
            const auto from = static_cast<std::size_t>(row.later_note_tick * 44100 / 960);
            // Takes half a second from the later note's start. For tick 480, `from` is 480 * 44100
            // / 960 = 22050, so the copy covers samples 44100 up to 88200. The rendering must
            // reach at least that far for the iterators to be valid.
            const std::vector<float> later(
                rendering->samples.begin() + static_cast<long>(2 * from),
                rendering->samples.begin() + static_cast<long>(2 * (from + 22050)));
            // Loudness shows that the channel still sounds after the change, not which instrument
            // plays.
            EXPECT_GT(test_support::Rms(later), test_support::kSoundRms);
        }
    }
}

TEST(TuneInstruments, TheLatestProgramBeforeTheFirstNoteDecides) {
    // Two program changes before the note, one in a later track at the same
    // tick: the player sends the later track's last.
    const auto tune = Tune({ProgramChange(0, 0, 10) + ProgramChange(0, 0, 11) + Note(10, 0, 60),
                            ProgramChange(0, 0, 12) + BankSelect(0, 0, 1) + Note(20, 0, 60)});
    // The first note is at tick 10, and all three program changes lie at tick 0. Track order puts
    // 12 after 10 and 11. The bank select in the second track follows program 12, so the expected
    // instrument has no bank.
    EXPECT_EQ(platform::FirstInstruments(tune), std::vector{Instrument(0, 12)});
    // Bank selects count up to the deciding program change, from any track.
    const auto banked = Tune(
        {BankSelect(0, 0, 3) + Note(10, 0, 60), BankSelect(0, 0, 8) + Event(0, {0xB0, 32, 2}) +
                                                    ProgramChange(0, 0, 24) + BankSelect(0, 0, 9)});
    // The high byte is 8: the 3 in the first track comes earlier at the same tick, and the 9 comes
    // after the program change. The low byte 2 is the value of controller 32.
    const ChannelInstrument deciding{0, 8, 2, 24};
    EXPECT_EQ(platform::FirstInstruments(banked), std::vector{deciding});
}

TEST(OfflineRenderer, RendersTheTuneAndNothingElse) {
    const std::string tune = test_support::SmallTune(3, 240);
    // The delta 83 60 is 3 * 128 + 96 = 480 ticks, followed by the end-of-track event. The length
    // 5 is given because the last byte is zero and a plain C string would lose it. Tune() cannot
    // build this, as it has no way to put a rest before the end.
    const std::string rests_track = std::string("\x83\x60\xFF\x2F\x00", 5);
    const std::string rests = MidiHeader(0, 1) + Chunk("MTrk", rests_track);

    const auto rendered = test_support::RenderOffline({tune.begin(), tune.end()}, kTestSoundFont);
    ASSERT_TRUE(rendered.has_value());
    // Three notes of a quarter second, stereo, and the notes' release.
    EXPECT_GE(rendered->samples.size(), static_cast<std::size_t>(2 * 0.75 * 44100));
    // The length alone would also pass for silence, so the loudness is checked as well.
    EXPECT_GT(test_support::Rms(rendered->samples), test_support::kSoundRms);

    const auto silent = test_support::RenderOffline({rests.begin(), rests.end()}, kTestSoundFont);
    ASSERT_TRUE(silent.has_value());
    EXPECT_LT(test_support::Rms(silent->samples), test_support::kSilenceRms);
    // A tune without notes or program changes must leave every channel empty, so no piano is
    // selected as a fallback.
    EXPECT_TRUE(std::ranges::none_of(silent->selected_before_play,
                                     [](const auto& preset) { return preset.has_value(); }));

    // A SoundFont that cannot be opened gives an empty result, not a silent rendering.
    EXPECT_FALSE(test_support::RenderOffline({tune.begin(), tune.end()}, "/nonexistent.sf2"));
}

// Instruments that change in the middle of the tune, a bank the SoundFonts
// have and one they lack, drum kits present and absent: each selects the
// preset FluidSynth picks, or its stand-in, from the tune's presets alone.
std::vector<std::uint8_t> ManyInstrumentsTune() {
    // The bank stays in force across program changes, so program 40 on channel 0 is still asked
    // for in bank 8, and 73 in bank 5. The drum channel plays its first note before any program
    // change, so it needs program 0. The third track's note starts at tick 240, while the others
    // are sounding.
    return Tune({BankSelect(0, 0, 8) + ProgramChange(0, 0, 24) + Note(0, 0, 60) +
                     ProgramChange(0, 0, 40) + Note(0, 0, 64) + BankSelect(0, 0, 5) +
                     ProgramChange(0, 0, 73) + Note(0, 0, 72),
                 Note(0, 9, 36) + ProgramChange(0, 9, 25) + Note(0, 9, 38) +
                     ProgramChange(0, 9, 99) + Note(0, 9, 42),
                 ProgramChange(0, 1, 19) + Note(240, 1, 55)});
}

// Renders one tune twice, with the whole SoundFont and with only the tune's presets loaded, and
// demands equal output. The first rendering serves as the reference for the second.
TEST(TunesPresets, SoundAsTheWholeSoundFont) {
    for (const char* soundfont : {kTestSoundFont, kFluidR3}) {
        SCOPED_TRACE(soundfont);
        if (!std::filesystem::exists(soundfont)) {
            ADD_FAILURE() << soundfont << " is not installed";
            continue;
        }
        const auto tune = ManyInstrumentsTune();
        const auto whole = test_support::RenderOffline(tune, soundfont, Load::kWhole);
        const auto presets = test_support::RenderOffline(tune, soundfont, Load::kTunesPresets);
        ASSERT_TRUE(whole.has_value());
        ASSERT_TRUE(presets.has_value());
        // Shows that the presets were really filtered. If both loads took the whole file, the
        // comparisons below would hold without proving anything.
        EXPECT_LT(presets->preset_count, whole->preset_count / 4);
        EXPECT_EQ(presets->selected_before_play, whole->selected_before_play);
        // Rules out that the two renderings are equal only because both are silent.
        EXPECT_GT(test_support::Rms(whole->samples), test_support::kSoundRms);
        // The same presets reading the same samples: the same numbers.
        EXPECT_TRUE(presets->samples == whole->samples);
    }
}

// Where the sub-chunk `id` of the preset data starts in `file`.
std::size_t PresetTable(const std::string& file, const char* id) {
    // The search starts at the preset data because the same four letters could turn up by chance
    // earlier in the file. The result points at the id itself: the size follows at + 4 and the
    // records at + 8. If either name is missing, it is npos.
    return file.find(id, file.find("pdta"));
}

// Writes the low byte first, as RIFF files store numbers. It overwrites in place and never grows
// the file, so `at` + 1 must lie inside it.
void PutU16(std::string& file, std::size_t at, std::uint16_t value) {
    file[at] = static_cast<char>(value & 0xFF);
    file[at + 1] = static_cast<char>(value >> 8);
}

// The low half goes first, so 0x7FFFFFF0 becomes F0 FF FF 7F.
void PutU32(std::string& file, std::size_t at, std::uint32_t value) {
    PutU16(file, at, static_cast<std::uint16_t>(value & 0xFFFF));
    PutU16(file, at + 2, static_cast<std::uint16_t>(value >> 16));
}

// Each case breaks one structure of a working SoundFont. The filter must turn the file down, and
// playing with the tune's presets must then end just as playing with the whole file does, be it
// sound or refusal.
TEST(TunesPresets, AMalformedSoundFontIsLoadedWholeOrRefusedAsBefore) {
    std::ifstream in(kTestSoundFont, std::ios::binary);
    const std::string original{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(original.size(), 1000u);
    const std::size_t phdr_at = PresetTable(original, "phdr");
    const std::size_t pgen_at = PresetTable(original, "pgen");
    const std::size_t shdr_at = PresetTable(original, "shdr");
    // An offset of npos would make the damage functions write far outside the string, so the test
    // stops here if a table is not found.
    ASSERT_NE(phdr_at, std::string::npos);
    ASSERT_NE(pgen_at, std::string::npos);
    ASSERT_NE(shdr_at, std::string::npos);

    // The offsets are measured once in the undamaged file. A plain function pointer is enough
    // because the lambdas capture nothing.
    struct Case {
        const char* name;
        void (*damage)(std::string& file, std::size_t phdr, std::size_t pgen, std::size_t shdr);
    };
    const std::vector<Case> cases = {
        {"cut short inside the preset data, the form's size fitted",
         [](std::string& file, std::size_t, std::size_t pgen, std::size_t) {
             // Cuts the file 100 bytes after the start of the generator table. The RIFF size at
             // offset 4 leaves out its own 8 header bytes, so it is set to the new length less 8.
             // The outer size then agrees, and only the inner lists and tables run past the end.
             file.resize(pgen + 100);
             PutU32(file, 4, static_cast<std::uint32_t>(file.size() - 8));
         }},
        {"a table's size past the end of the list",
         [](std::string& file, std::size_t phdr, std::size_t, std::size_t) {
             PutU32(file, phdr + 4, 0x7FFFFFF0);
         }},
        {"sample headers not a whole number of records",
         [](std::string& file, std::size_t, std::size_t, std::size_t shdr) {
             // A sample header takes 46 bytes, so 45 does not hold even one.
             PutU32(file, shdr + 4, 45);
         }},
        {"a preset's zones past the last zone",
         [](std::string& file, std::size_t phdr, std::size_t, std::size_t) {
             // The offset skips the id and size (8), one whole preset header (38) and the fields
             // before the zone index (24). The second preset's first zone becomes 65535, which is
             // also where the first preset's zones end.
             PutU16(file, phdr + 8 + 38 + 24, 0xFFFF);
         }},
        {"preset zones going back", [](std::string& file, std::size_t phdr, std::size_t,
                                       std::size_t) { PutU16(file, phdr + 8 + 2 * 38 + 24, 0); }},
        {"every instrument index past the instruments",
         [](std::string& file, std::size_t, std::size_t pgen, std::size_t) {
             std::uint32_t size = 0;
             // Copies the table's size in the host's byte order, which matches the file on a
             // little-endian machine.
             std::memcpy(&size, file.data() + pgen + 4, 4);
             // A generator is four bytes, its number and then its amount. Number 41 names the
             // instrument of a preset zone, and its amount is the index to spoil.
             for (std::size_t at = pgen + 8; at + 4 <= pgen + 8 + size; at += 4) {
                 if (file[at] == 41 && file[at + 1] == 0) {
                     PutU16(file, at + 2, 0xFFFE);
                 }
             }
         }},
    };
    const auto tune = ManyInstrumentsTune();
    const test_support::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a fresh copy, so the damage of one case does not carry over to the next.
        std::string damaged = original;
        c.damage(damaged, phdr_at, pgen_at, shdr_at);
        const auto path = dir / "damaged.sf2";
        {
            // The inner block closes the stream, so that all bytes are on disk before the file is
            // opened again. Truncating matters because each case reuses the same path, and the
            // shortened one would otherwise keep an old tail.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
        }
        // Asks the filter directly. The renderings below would not show whether it had accepted a
        // damaged file.
        EXPECT_EQ(platform::FilteredSoundFont::Open(path, platform::ProgramsOfTune(tune)), nullptr);
        const auto whole = test_support::RenderOffline(tune, path, Load::kWhole);
        const auto presets = test_support::RenderOffline(tune, path, Load::kTunesPresets);
        // Whether FluidSynth accepts a given damaged file is left open; only the agreement counts.
        // Being fatal, this check also guarantees that `presets` holds a value when `whole` does.
        ASSERT_EQ(presets.has_value(), whole.has_value());
        if (whole) {
            EXPECT_TRUE(presets->samples == whole->samples);
        }
    }
}

}  // namespace
