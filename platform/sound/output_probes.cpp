// SPDX-License-Identifier: GPL-3.0-or-later
#include "output_probes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform {
namespace {

// How long the check for a running PulseAudio server may take; a local
// server answers within a few milliseconds.
constexpr auto kPulseProbeTimeout = std::chrono::milliseconds(500);

}  // namespace

// Runs a private main loop on the calling thread until the context is ready, fails or the deadline
// passes. False covers a missing library and every failure too, so it means only that no server
// was reached in time.
bool PulseServerAnswers() {
    const PulseLibrary* pulse = Pulse();
    if (pulse == nullptr) {
        return false;
    }
    pa_mainloop* loop = pulse->pa_mainloop_new();
    if (loop == nullptr) {
        return false;
    }
    pa_context* context = pulse->pa_context_new(pulse->pa_mainloop_get_api(loop), "Tessary");
    bool ready = false;
    // Without the no-autospawn flag, connecting could start a server, and the probe would then
    // report one it had launched itself.
    if (context != nullptr &&
        pulse->pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + kPulseProbeTimeout;
        for (;;) {
            const pa_context_state_t state = pulse->pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                ready = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) {
                break;
            }
            // The time left is worked out anew each turn, so a run of events cannot stretch the
            // wait: 120 ms in, 380000 microseconds remain. A negative timeout would make the poll
            // wait without limit, hence the check before the cast value is used.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 ||
                pulse->pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 ||
                pulse->pa_mainloop_poll(loop) < 0 || pulse->pa_mainloop_dispatch(loop) < 0) {
                break;
            }
        }
        pulse->pa_context_disconnect(context);
    }
    // The context works through the loop's API, so its reference is dropped before the loop is
    // freed.
    if (context != nullptr) {
        pulse->pa_context_unref(context);
    }
    pulse->pa_mainloop_free(loop);
    return ready;
}

// False also when the configuration cannot be read or names no type, so only a definite match
// gives true.
bool AlsaDefaultIsPulse() {
    const AlsaLibrary* alsa = Alsa();
    if (alsa == nullptr || alsa->snd_config_update() < 0 || *alsa->snd_config == nullptr) {
        return false;
    }
    snd_config_t* definition = nullptr;
    // The search hands back an expanded copy that the caller must delete; `type` and `type_name`
    // point into it, so the comparison comes before the deletion.
    if (alsa->snd_config_search_definition(*alsa->snd_config, "pcm", "default", &definition) < 0) {
        return false;
    }
    bool is_pulse = false;
    snd_config_t* type = nullptr;
    const char* type_name = nullptr;
    if (alsa->snd_config_search(definition, "type", &type) >= 0 &&
        alsa->snd_config_get_string(type, &type_name) >= 0 && type_name != nullptr) {
        is_pulse = std::string_view(type_name) == "pulse";
    }
    alsa->snd_config_delete(definition);
    return is_pulse;
}

// Returns the reason the file cannot be used, or nothing when it can; it neither opens nor creates
// the file.
std::optional<std::string> AudioFileProblem(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            return path.string() + " is not a regular file";
        }
        if (::access(path.c_str(), W_OK) != 0) {
            return path.string() + " cannot be written";
        }
        return std::nullopt;
    }
    // Only a missing path may still be created; "a.txt/b.wav", with a.txt a regular file, gives
    // ENOTDIR and stops here.
    if (errno != ENOENT) {
        return path.string() + " cannot be written";
    }
    // Made by the driver: its folder must take a new file.
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // For a bare "out.wav" this checks ".". Creating an entry takes both write and search
    // permission on the folder.
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        ::access(folder.c_str(), W_OK | X_OK) != 0) {
        return path.string() + " cannot be made: its folder is missing or read-only";
    }
    return std::nullopt;
}

bool FluidSynthHasDriver(const FluidSynthLibrary& fluid, fluid_settings_t* settings,
                         std::string_view name) {
    struct Search {
        std::string_view name;
        bool found = false;
    } search{name};
    fluid.fluid_settings_foreach_option(settings, "audio.driver", &search,
                                        [](void* data, const char*, const char* option) {
                                            auto* wanted = static_cast<Search*>(data);
                                            // The callback runs once per option and cannot stop
                                            // the walk, so an earlier match is carried along.
                                            wanted->found = wanted->found || wanted->name == option;
                                        });
    return search.found;
}

}  // namespace platform
