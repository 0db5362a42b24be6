// SPDX-License-Identifier: GPL-3.0-or-later
// The tune file check, and what it protects: every file it accepts (a
// Standard MIDI File, bare or in a RIFF MIDI file) is then handed to
// FluidSynth's player as the sequencer does: the instruments the tune starts
// with selected first, then the tune played for a few blocks (which makes the
// player parse all of it). A crash or sanitizer report there means the check
// let through a file FluidSynth cannot take.
//
// Also checked: what is accepted is a Standard MIDI File lying inside the
// input, with the header the check promises; a bare one stays accepted with
// bytes appended (bytes after the last track are ignored), and as the data
// chunk of a RIFF MIDI file; the instruments name each channel once, in
// order.
#include <fluidsynth.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "midi_file.h"
#include "tune_instruments.h"

namespace {

constexpr int kBlockFrames = 64;
constexpr int kBlocksPlayed = 32;

fluid_settings_t* settings = nullptr;
fluid_synth_t* synth = nullptr;

void Silent(int, const char*, void*) {}

std::uint32_t BigEndian(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    for (const std::uint8_t byte : bytes) {
        value = (value << 8) | byte;
    }
    return value;
}

void AppendLittleEndian32(std::vector<std::uint8_t>& bytes, std::size_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
    }
}

// `smf` as the data chunk of a RIFF MIDI file.
std::vector<std::uint8_t> WrapInRiff(std::span<const std::uint8_t> smf) {
    const std::size_t padded = smf.size() + (smf.size() % 2);
    std::vector<std::uint8_t> riff = {'R', 'I', 'F', 'F'};
    AppendLittleEndian32(riff, 4 + 8 + padded);
    riff.insert(riff.end(), {'R', 'M', 'I', 'D', 'd', 'a', 't', 'a'});
    AppendLittleEndian32(riff, smf.size());
    riff.insert(riff.end(), smf.begin(), smf.end());
    riff.resize(riff.size() + padded - smf.size(), 0);
    return riff;
}

void Play(std::span<const std::uint8_t> smf) {
    // The synthesizer has no SoundFont: the selections find no preset, which
    // must be harmless too.
    std::vector<platform::ChannelInstrument> instruments = platform::FirstInstruments(smf);
    for (std::size_t i = 0; i < instruments.size(); ++i) {
        const int channel = instruments[i].channel;
        FUZZ_CHECK(channel >= 0 && channel < 16 && (i == 0 || instruments[i - 1].channel < channel),
                   "instruments out of order");
        if (instruments[i].bank_msb) {
            fluid_synth_cc(synth, channel, 0, *instruments[i].bank_msb);
        }
        if (instruments[i].bank_lsb) {
            fluid_synth_cc(synth, channel, 32, *instruments[i].bank_lsb);
        }
        fluid_synth_program_change(synth, channel, instruments[i].program);
    }
    fluid_player_t* player = new_fluid_player(synth);
    FUZZ_CHECK(player != nullptr, "no player");
    if (fluid_player_add_mem(player, smf.data(), smf.size()) == FLUID_OK &&
        fluid_player_play(player) == FLUID_OK) {
        std::array<float, 2 * kBlockFrames> samples{};
        for (int block = 0;
             block < kBlocksPlayed && fluid_player_get_status(player) == FLUID_PLAYER_PLAYING;
             ++block) {
            fluid_synth_write_float(synth, kBlockFrames, samples.data(), 0, 2, samples.data(), 1,
                                    2);
        }
        fluid_player_stop(player);
    }
    delete_fluid_player(player);
    fluid_synth_system_reset(synth);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG}) {
        fluid_set_log_function(level, Silent, nullptr);
    }
    settings = new_fluid_settings();
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    synth = new_fluid_synth(settings);
    if (synth == nullptr) {
        std::abort();
    }
    std::atexit([] {
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto found = platform::FindStandardMidiFile(bytes);
    if (!found) {
        return 0;
    }
    const std::string context =
        "accepted " + fuzz_support::Escaped(std::string(reinterpret_cast<const char*>(data), size));
    const std::span<const std::uint8_t> smf = found->smf;
    FUZZ_CHECK(smf.data() >= data && smf.data() + smf.size() <= data + size, context);
    FUZZ_CHECK(platform::IsStandardMidiFile(smf), context);
    FUZZ_CHECK((found->kind == platform::MidiFileKind::kStandard) ==
                   (smf.data() == data && smf.size() == size),
               context);
    FUZZ_CHECK(smf.size() >= 14 && BigEndian(smf.subspan(0, 4)) == 0x4D546864 &&  // "MThd"
                   BigEndian(smf.subspan(4, 4)) == 6,
               context);
    const std::uint32_t format = BigEndian(smf.subspan(8, 2));
    const std::uint32_t tracks = BigEndian(smf.subspan(10, 2));
    const std::uint32_t division = BigEndian(smf.subspan(12, 2));
    FUZZ_CHECK(format <= 2 && tracks >= 1 && tracks <= platform::kMaxMidiTracks && division != 0 &&
                   (division & 0x8000) == 0,
               context);
    if (found->kind == platform::MidiFileKind::kStandard) {
        std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
        longer.insert(longer.end(), {'M', 'T', 'r', 'k', 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
        FUZZ_CHECK(platform::IsStandardMidiFile(longer), "refused with bytes appended: " + context);
        const std::vector<std::uint8_t> riff = WrapInRiff(smf);
        const auto wrapped = platform::FindStandardMidiFile(riff);
        FUZZ_CHECK(wrapped && wrapped->kind == platform::MidiFileKind::kRiff &&
                       wrapped->smf.size() == smf.size(),
                   "refused in a RIFF MIDI file: " + context);
    }

    Play(smf);
    return 0;
}
