// The Standard MIDI File check, and what it protects: every file it accepts
// is then handed to FluidSynth's player, as the sequencer does, and played for
// a few blocks (which makes the player parse all of it). A crash or sanitizer
// report there means the check let through a file FluidSynth cannot take.
//
// Also checked: an accepted file has the header the check promises, and stays
// accepted with bytes appended (bytes after the last track are ignored).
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

void Play(std::span<const std::uint8_t> bytes) {
    fluid_player_t* player = new_fluid_player(synth);
    FUZZ_CHECK(player != nullptr, "no player");
    if (fluid_player_add_mem(player, bytes.data(), bytes.size()) == FLUID_OK &&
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
    if (!platform::IsStandardMidiFile(bytes)) {
        return 0;
    }
    const std::string context =
        "accepted " + fuzz_support::Escaped(std::string(reinterpret_cast<const char*>(data), size));
    FUZZ_CHECK(size >= 14 && BigEndian(bytes.subspan(0, 4)) == 0x4D546864 &&  // "MThd"
                   BigEndian(bytes.subspan(4, 4)) == 6,
               context);
    const std::uint32_t format = BigEndian(bytes.subspan(8, 2));
    const std::uint32_t tracks = BigEndian(bytes.subspan(10, 2));
    const std::uint32_t division = BigEndian(bytes.subspan(12, 2));
    FUZZ_CHECK(format <= 2 && tracks >= 1 && tracks <= platform::kMaxMidiTracks && division != 0 &&
                   (division & 0x8000) == 0,
               context);
    std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
    longer.insert(longer.end(), {'M', 'T', 'r', 'k', 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
    FUZZ_CHECK(platform::IsStandardMidiFile(longer), "refused with bytes appended: " + context);

    Play(bytes);
    return 0;
}
