#include "synth_preparation.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "fluidsynth_library.h"
#include "platform/find_file.h"
#include "platform/mci.h"
#include "sequencer.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr int kPreparationNiceness = 19;

void SilentFluidLog(int /*level*/, const char* /*message*/, void* /*data*/) {}

void SilentAlsaError(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                     const char* /*fmt*/, ...) {}

void SilentGlibLog(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* /*message*/,
                   gpointer /*data*/) {}

fluid_settings_t* NewSettings(const FluidSynthLibrary& fluid) {
    fluid_settings_t* settings = fluid.new_fluid_settings();
    if (settings == nullptr) {
        return nullptr;
    }
    fluid.fluid_settings_setnum(settings, "synth.sample-rate", kSequencerSampleRateHz);
    // Load only the samples of the instruments a tune selects: a large
    // SoundFont then takes a fraction of the time and memory of a full load.
    fluid.fluid_settings_setint(settings, "synth.dynamic-sample-loading", 1);
    fluid.fluid_settings_setint(settings, "synth.lock-memory", 0);
    fluid.fluid_settings_setint(settings, "audio.period-size", kSequencerPeriodSizeFrames);
    fluid.fluid_settings_setint(settings, "audio.periods", kSequencerPeriodCount);
    fluid.fluid_settings_setint(settings, "audio.realtime-prio", 0);
    // The player's clock is the rendered audio, so offline rendering and a
    // file output keep time with the samples.
    fluid.fluid_settings_setstr(settings, "player.timing-source", "sample");
    return settings;
}

// Whether the current directory, where the tune step picks its tune, holds
// a *.MID file: asked of the pick's own listing (drives, the start folder,
// short names), on the caller's thread, before anything is started.
bool CurrentDirectoryHoldsTunes() {
    WIN32_FIND_DATAA found;
    const FindHandle listing = FindFirstFileA("*.MID", &found);
    if (listing == INVALID_FIND_HANDLE) {
        return false;
    }
    FindClose(listing);
    return true;
}

// Gives the calling thread the least share of the processor: when the
// program's own thread wants it (to bring up the window), that thread gets
// it; when it waits (for the display, the disk, or this work), this one runs.
// On a machine with a core to spare, the work runs there at full speed.
void YieldToTheProgram() {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kPreparationNiceness);
}

// The speculative preparation, until a device takes it. Never destroyed: a
// preparation nobody took is dropped with the process, not freed on the way
// out, and its thread may still be loading then.
struct SpeculationSlot {
    std::mutex mutex;
    bool started = false;
    std::shared_ptr<SynthPreparation> preparation;
};

SpeculationSlot& Speculation() {
    static auto* const slot = new SpeculationSlot;
    return *slot;
}

}  // namespace

void SilenceAudioLibraries(const FluidSynthLibrary& fluid) {
    static std::once_flag once;
    std::call_once(once, [&fluid] {
        for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG}) {
            fluid.fluid_set_log_function(level, SilentFluidLog, nullptr);
        }
        if (const AlsaLibrary* alsa = Alsa()) {
            alsa->snd_lib_error_set_handler(SilentAlsaError);
        }
        // The libraries FluidSynth reads files with (libinstpatch, which it
        // tries a SoundFont on that it cannot read itself, for one) complain
        // through GLib, whose default handler prints; the loader gives the
        // process's one GLib, the one they share.
        if (const GlibLibrary* glib = Glib()) {
            glib->g_log_set_default_handler(SilentGlibLog, nullptr);
        }
    });
}

void PrepareSequencer() {
    SpeculationSlot& slot = Speculation();
    const std::lock_guard lock(slot.mutex);
    if (slot.started) {
        return;
    }
    slot.started = true;
    if (!CurrentDirectoryHoldsTunes()) {
        return;  // no tune the tune step could pick: nothing to prepare
    }
    try {
        // The environment is read here, on the caller's thread: the one that
        // may change it later. It does not change within a run.
        const std::vector<std::string> candidates = SequencerDriverCandidates();
        std::shared_ptr<SynthPreparation> preparation(
            new SynthPreparation(SequencerSoundFontPath(),
                                 std::ranges::find(candidates, "pulseaudio") != candidates.end()));
        std::thread([preparation] {
            YieldToTheProgram();
            preparation->Speculate();
        }).detach();
        slot.preparation = std::move(preparation);
    } catch (...) {
        // No thread or no memory to spare: the first device prepares its own.
    }
}

SynthPreparation::SynthPreparation(fs::path soundfont_path, bool ask_pulse)
    : soundfont_path_(std::move(soundfont_path)), ask_pulse_(ask_pulse) {}

SynthPreparation::~SynthPreparation() {
    if (synth_ != nullptr) {
        library_->delete_fluid_synth(synth_);
    }
    if (settings_ != nullptr) {
        library_->delete_fluid_settings(settings_);
    }
}

std::shared_ptr<SynthPreparation> SynthPreparation::Start(fs::path soundfont_path, bool ask_pulse) {
    std::shared_ptr<SynthPreparation> preparation(
        new SynthPreparation(std::move(soundfont_path), ask_pulse));
    std::thread([preparation] { preparation->RunSteps(Stage::kDone, false); }).detach();
    return preparation;
}

std::shared_ptr<SynthPreparation> SynthPreparation::Make(fs::path soundfont_path) {
    std::shared_ptr<SynthPreparation> preparation(
        new SynthPreparation(std::move(soundfont_path), false));
    preparation->RunSteps(Stage::kDone, false);
    return preparation;
}

std::shared_ptr<SynthPreparation> SynthPreparation::Take(const fs::path& soundfont_path,
                                                         bool ask_pulse) {
    std::shared_ptr<SynthPreparation> speculative;
    {
        SpeculationSlot& slot = Speculation();
        const std::lock_guard lock(slot.mutex);
        speculative = std::move(slot.preparation);
    }
    if (speculative != nullptr && speculative->soundfont_path_ == soundfont_path) {
        const std::lock_guard lock(speculative->mutex_);
        if (!speculative->gave_up_) {
            speculative->taken_ = true;
            return speculative;
        }
    }
    return Start(soundfont_path, ask_pulse);
}

void SynthPreparation::Speculate() {
    // A speculation that cannot pay off costs no more than this look: no
    // SoundFont to load.
    const bool worth_it = LooksLikeSoundFont(soundfont_path_);
    {
        const std::lock_guard lock(mutex_);
        if (!worth_it && !taken_) {
            gave_up_ = true;
            stage_ = Stage::kDone;
        }
    }
    stage_changed_.notify_all();
    RunSteps(Stage::kDone, true);
}

SynthPreparation::Stage SynthPreparation::RunStep(Stage from) {
    switch (from) {
        case Stage::kStarting:
            if (const FluidSynthLibrary* loaded = FluidSynth()) {
                library_ = *loaded;
                SilenceAudioLibraries(*library_);
                settings_ = NewSettings(*library_);
            }
            if (settings_ == nullptr) {
                return Stage::kDone;
            }
            if (ask_pulse_) {
                pulse_answers_ = PulseServerAnswers();
            }
            return Stage::kSettingsMade;
        case Stage::kSettingsMade:
            synth_ = library_->new_fluid_synth(settings_);
            return synth_ != nullptr ? Stage::kSynthMade : Stage::kDone;
        case Stage::kSynthMade:
            soundfont_loaded_ =
                library_->fluid_synth_sfload(synth_, soundfont_path_.c_str(), 1) != FLUID_FAILED;
            return Stage::kDone;
        case Stage::kDone:
            break;
    }
    return Stage::kDone;
}

bool SynthPreparation::RunSteps(Stage goal, bool speculative) {
    std::unique_lock lock(mutex_);
    while (stage_ < goal && !cancelled_) {
        if (speculative && taken_) {
            return false;  // the device's thread goes on from here, at its own priority
        }
        if (step_running_) {
            stage_changed_.wait(lock);
            continue;
        }
        // The step's results are written here and read by others only once
        // the stage it reaches is published under the lock.
        step_running_ = true;
        const Stage from = stage_;
        lock.unlock();
        const Stage reached = RunStep(from);
        lock.lock();
        step_running_ = false;
        stage_ = reached;
        stage_changed_.notify_all();
    }
    return stage_ >= goal;
}

const FluidSynthLibrary* SynthPreparation::WaitForLibrary() {
    return RunSteps(Stage::kSettingsMade, false) && library_.has_value() ? &*library_ : nullptr;
}

fluid_synth_t* SynthPreparation::WaitForSynth() {
    return RunSteps(Stage::kSynthMade, false) ? synth_ : nullptr;
}

bool SynthPreparation::WaitForSoundFont() {
    return RunSteps(Stage::kDone, false) && soundfont_loaded_;
}

void SynthPreparation::CancelWaits() {
    {
        const std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    stage_changed_.notify_all();
}

}  // namespace platform
