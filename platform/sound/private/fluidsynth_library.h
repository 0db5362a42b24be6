// SPDX-License-Identifier: GPL-3.0-or-later
// FluidSynth, and the two sound-system libraries the sequencer asks
// directly (and GLib, whose messages it keeps quiet), reached through dlopen() on first use rather
// than linked: they pull in some forty shared libraries whose loading would slow every start of the
// program, also the many that play no tune.
//
// Each table holds the functions of one library, typed from the library's own
// header, and is loaded at most once per process (thread-safe); a library is
// never unloaded, so its functions stay callable to the end of the process,
// also from destructors of static objects.
#pragma once

#include <alsa/asoundlib.h>
#include <fluidsynth.h>
#include <glib.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>

#include <optional>

namespace platform {

// The functions the sequencer calls, by name.
#define TESSARY_FLUIDSYNTH_FUNCTIONS(X) \
    X(fluid_set_log_function)           \
    X(new_fluid_settings)               \
    X(delete_fluid_settings)            \
    X(fluid_settings_setint)            \
    X(fluid_settings_setnum)            \
    X(fluid_settings_setstr)            \
    X(fluid_settings_foreach_option)    \
    X(new_fluid_synth)                  \
    X(delete_fluid_synth)               \
    X(fluid_synth_sfload)               \
    X(new_fluid_defsfloader)            \
    X(delete_fluid_sfloader)            \
    X(fluid_sfloader_set_callbacks)     \
    X(fluid_synth_add_sfloader)         \
    X(fluid_synth_write_float)          \
    X(fluid_synth_all_sounds_off)       \
    X(fluid_synth_cc)                   \
    X(fluid_synth_program_change)       \
    X(new_fluid_player)                 \
    X(delete_fluid_player)              \
    X(fluid_player_add_mem)             \
    X(fluid_player_play)                \
    X(fluid_player_stop)                \
    X(fluid_player_get_status)          \
    X(fluid_player_set_loop)            \
    X(new_fluid_audio_driver)           \
    X(new_fluid_audio_driver2)          \
    X(delete_fluid_audio_driver)

#define TESSARY_PULSE_FUNCTIONS(X) \
    X(pa_mainloop_new)             \
    X(pa_mainloop_free)            \
    X(pa_mainloop_get_api)         \
    X(pa_mainloop_prepare)         \
    X(pa_mainloop_poll)            \
    X(pa_mainloop_dispatch)        \
    X(pa_context_new)              \
    X(pa_context_connect)          \
    X(pa_context_get_state)        \
    X(pa_context_disconnect)       \
    X(pa_context_unref)

// snd_config is the library's variable for its loaded configuration: its
// slot holds the variable's address.
#define TESSARY_ALSA_FUNCTIONS(X)   \
    X(snd_lib_error_set_handler)    \
    X(snd_config)                   \
    X(snd_config_update)            \
    X(snd_config_search_definition) \
    X(snd_config_search)            \
    X(snd_config_get_string)        \
    X(snd_config_delete)

// GLib, which the libraries below FluidSynth (libinstpatch, among others)
// report through.
#define TESSARY_GLIB_FUNCTIONS(X) X(g_log_set_default_handler)

#define TESSARY_LIBRARY_SLOT(name) decltype(&::name) name = nullptr;

struct FluidSynthLibrary {
    TESSARY_FLUIDSYNTH_FUNCTIONS(TESSARY_LIBRARY_SLOT)
};

struct PulseLibrary {
    TESSARY_PULSE_FUNCTIONS(TESSARY_LIBRARY_SLOT)
};

struct AlsaLibrary {
    TESSARY_ALSA_FUNCTIONS(TESSARY_LIBRARY_SLOT)
};

struct GlibLibrary {
    TESSARY_GLIB_FUNCTIONS(TESSARY_LIBRARY_SLOT)
};

#undef TESSARY_LIBRARY_SLOT

// The loaded library, or null when it or one of its functions is missing;
// the first call loads it, later calls give the same answer.
const FluidSynthLibrary* FluidSynth();
const PulseLibrary* Pulse();
const AlsaLibrary* Alsa();
const GlibLibrary* Glib();

}  // namespace platform

namespace platform::internal {

// For tests: while it lives, FluidSynth() answers with the library of
// `library_name` instead, so that a machine without FluidSynth can be
// played. Make it only while no device is open.
class ScopedFluidSynthLibraryName {
public:
    explicit ScopedFluidSynthLibraryName(const char* library_name);
    ~ScopedFluidSynthLibraryName();
    ScopedFluidSynthLibraryName(const ScopedFluidSynthLibraryName&) = delete;
    ScopedFluidSynthLibraryName& operator=(const ScopedFluidSynthLibraryName&) = delete;

private:
    std::optional<FluidSynthLibrary> library_;
};

}  // namespace platform::internal
