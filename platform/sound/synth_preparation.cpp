// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth_preparation.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <thread>

#include "audio_drivers.h"
#include "fluidsynth_library.h"
#include "output_probes.h"
#include "platform/mci.h"
#include "soundfont.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr int kSequencerPolyphony = 128;

// Added to the worker thread's nice value once the library is loaded.
constexpr int kWorkNiceness = 10;
constexpr int kLowestPriority = 19;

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
    // Load only the samples of the instruments selected: a large SoundFont
    // then takes a fraction of the time and memory of a full load, and an
    // instrument the tune changes to later is loaded when it comes.
    fluid.fluid_settings_setint(settings, "synth.dynamic-sample-loading", 1);
    fluid.fluid_settings_setint(settings, "synth.lock-memory", 0);
    // Each voice takes some 11 KiB, made with the synthesizer whether it
    // ever sounds or not: 128 is half FluidSynth's default, and more than a
    // General MIDI tune needs (the standard asks for 24 at once).
    fluid.fluid_settings_setint(settings, "synth.polyphony", kSequencerPolyphony);
    fluid.fluid_settings_setint(settings, "audio.period-size", kSequencerPeriodSizeFrames);
    fluid.fluid_settings_setint(settings, "audio.periods", kSequencerPeriodCount);
    fluid.fluid_settings_setint(settings, "audio.realtime-prio", 0);
    // The player's clock is the rendered audio, so offline rendering and a
    // file output keep time with the samples.
    fluid.fluid_settings_setstr(settings, "player.timing-source", "sample");
    // A reset at the tune's end would select the piano on fifteen channels
    // and the drum kit on the tenth, and load all their samples while the
    // output waits; a tune that starts over gets its own instruments again.
    fluid.fluid_settings_setint(settings, "player.reset-synth", 0);
    return settings;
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

constexpr int kMainArenaStepBytes = 1 << 20;

void ShareTheMainArena() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A thread of its own arena grows it a page at a time, each step a
        // change of the address space the window's thread waits on (some
        // 800 for a synthesizer and its SoundFont); the main arena grows in
        // steps of M_TOP_PAD, here larger than its default 128 KiB: pages of
        // it that are never touched take no memory. One arena for all
        // threads, then.
        ::mallopt(M_ARENA_MAX, 1);
        ::mallopt(M_TOP_PAD, kMainArenaStepBytes);
    });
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
    try {
        // The environment is read here, on the caller's thread: the one that
        // may change it later. It does not change within a run.
        std::shared_ptr<SynthPreparation> preparation(new SynthPreparation(
            SequencerSoundFontPath(), AnyAsksPulse(AudioDriverCandidates()), nullptr));
        preparation->worker_running_ = true;
        ShareTheMainArena();
        std::thread([preparation] { preparation->Speculate(); }).detach();
        slot.preparation = std::move(preparation);
    } catch (...) {
        // No thread or no memory to spare: the first device prepares its own.
    }
}

SynthPreparation::SynthPreparation(fs::path soundfont_path, bool ask_pulse, SharedTune tune,
                                   SoundFontLoad load)
    : soundfont_path_(std::move(soundfont_path)),
      ask_pulse_(ask_pulse),
      load_(load),
      tune_(std::move(tune)) {}

SynthPreparation::~SynthPreparation() {
    if (synth_ != nullptr) {
        library_->delete_fluid_synth(synth_);
    }
    if (settings_ != nullptr) {
        library_->delete_fluid_settings(settings_);
    }
}

std::shared_ptr<SynthPreparation> SynthPreparation::Start(fs::path soundfont_path, bool ask_pulse,
                                                          SharedTune tune) {
    std::shared_ptr<SynthPreparation> preparation(
        new SynthPreparation(std::move(soundfont_path), ask_pulse, std::move(tune)));
    preparation->worker_running_ = true;
    ShareTheMainArena();
    std::thread([preparation] { preparation->Work(); }).detach();
    return preparation;
}

std::shared_ptr<SynthPreparation> SynthPreparation::OnDemand(fs::path soundfont_path,
                                                             SharedTune tune, SoundFontLoad load) {
    return std::shared_ptr<SynthPreparation>(
        new SynthPreparation(std::move(soundfont_path), false, std::move(tune), load));
}

std::shared_ptr<SynthPreparation> SynthPreparation::Take(const fs::path& soundfont_path,
                                                         bool ask_pulse, SharedTune tune) {
    std::shared_ptr<SynthPreparation> speculative;
    {
        SpeculationSlot& slot = Speculation();
        const std::lock_guard lock(slot.mutex);
        speculative = std::move(slot.preparation);
    }
    if (speculative != nullptr && speculative->soundfont_path_ == soundfont_path) {
        bool taken = false;
        bool idle = false;
        {
            const std::lock_guard lock(speculative->mutex_);
            if (!speculative->gave_up_) {
                speculative->taken_ = true;
                speculative->tune_ = tune;
                taken = true;
                // Its thread stops where there was nothing more to do without
                // a tune; once it has, a thread of its own goes on.
                idle = !speculative->worker_running_;
                speculative->worker_running_ = true;
            }
        }
        if (taken) {
            speculative->stage_changed_.notify_all();
            if (idle) {
                std::thread([speculative] { speculative->Work(); }).detach();
            }
            return speculative;
        }
    }
    return Start(soundfont_path, ask_pulse, std::move(tune));
}

void SynthPreparation::Speculate() {
    // A speculation that cannot pay off costs no more than this look: no
    // SoundFont to load.
    const bool worth_it = LooksLikeSoundFont(soundfont_path_);
    {
        const std::lock_guard lock(mutex_);
        if (!worth_it && !taken_) {
            gave_up_ = true;
            stage_ = Stage::kFinished;
        }
    }
    stage_changed_.notify_all();
    Work();
}

void SynthPreparation::Work() {
    RunSteps(Stage::kSettingsMade);
    // The rest (the synthesizer, the SoundFont, the instruments' samples)
    // is most of the work and is waited for only by the first note, while
    // the program's window, which must not come later for it, is being
    // made on the other core: it yields to the window under load. A
    // thread may only lower its own priority, so this one does it after
    // the step the device's open waits for.
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int niceness = ::getpriority(PRIO_PROCESS, thread);
    if (errno == 0) {
        ::setpriority(PRIO_PROCESS, thread, std::min(niceness + kWorkNiceness, kLowestPriority));
    }
    RunSteps(Stage::kFinished, true);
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
                return Stage::kFinished;
            }
            if (ask_pulse_) {
                pulse_answers_ = PulseServerAnswers();
            }
            return Stage::kSettingsMade;
        case Stage::kSettingsMade:
            synth_ = library_->new_fluid_synth(settings_);
            return synth_ != nullptr ? Stage::kSynthMade : Stage::kFinished;
        case Stage::kSynthMade:
            soundfont_loaded_ = LoadSoundFont();
            return soundfont_loaded_ ? Stage::kSoundFontLoaded : Stage::kFinished;
        case Stage::kSoundFontLoaded: {
            SharedTune tune;
            {
                const std::lock_guard lock(mutex_);
                tune = tune_;
            }
            if (tune) {
                instruments_ = FirstInstruments(*tune);
                SelectInstruments(*library_, synth_, instruments_);
            }
            return Stage::kFinished;
        }
        case Stage::kFinished:
            break;
    }
    return Stage::kFinished;
}

bool SynthPreparation::LoadSoundFont() {
    SharedTune tune;
    {
        const std::lock_guard lock(mutex_);
        tune = tune_;
    }
    if (tune && load_ == SoundFontLoad::kTunesPresets) {
        try {
            auto view = FilteredSoundFont::Open(soundfont_path_, ProgramsOfTune(*tune));
            if (view != nullptr && AddViewLoader(*library_, settings_, synth_)) {
                soundfont_view_ = std::move(view);
            }
        } catch (const std::bad_alloc&) {
            // The whole file, then, as FluidSynth reads it.
        }
    }
    // Without a reset: that would select the piano on fifteen channels and
    // the drum kit on the tenth, and load their samples.
    if (soundfont_view_ != nullptr &&
        library_->fluid_synth_sfload(synth_, soundfont_view_->name().c_str(), 0) != FLUID_FAILED) {
        return true;
    }
    soundfont_view_.reset();
    return library_->fluid_synth_sfload(synth_, soundfont_path_.c_str(), 0) != FLUID_FAILED;
}

bool SynthPreparation::RunSteps(Stage goal, bool until_reachable) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const Stage wanted = until_reachable ? Reachable() : goal;
        if (stage_ >= wanted || cancelled_) {
            if (until_reachable) {
                worker_running_ = false;
            }
            break;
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
    return stage_ >= goal && !cancelled_;
}

const FluidSynthLibrary* SynthPreparation::WaitForLibrary() {
    return RunSteps(Stage::kSettingsMade) && library_.has_value() ? &*library_ : nullptr;
}

fluid_synth_t* SynthPreparation::WaitForSynth() {
    return RunSteps(Stage::kSynthMade) ? synth_ : nullptr;
}

bool SynthPreparation::WaitForSoundFont() {
    return RunSteps(Stage::kSoundFontLoaded) && soundfont_loaded_;
}

bool SynthPreparation::WaitForInstruments() {
    return RunSteps(Stage::kFinished) && soundfont_loaded_;
}

void SynthPreparation::CancelWaits() {
    {
        const std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    stage_changed_.notify_all();
}

}  // namespace platform
