#include "sequencer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "drive.h"
#include "fluidsynth_library.h"
#include "midi_file.h"
#include "platform/exceptions.h"
#include "synth_preparation.h"

namespace platform {

// The FluidSynth objects of one device, released in the one safe order: the
// audio driver calls into the synthesizer (and through it the player) from
// its own thread, so it goes first; the synthesizer and the settings, which
// the preparation owns, go last.
struct SequencerEngine {
    const FluidSynthLibrary& fluid;
    std::shared_ptr<SynthPreparation> preparation;
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    fluid_player_t* player = nullptr;
    fluid_audio_driver_t* driver = nullptr;
    // The synthesizer a driver in callback mode renders; null until the tune
    // first starts. Until then the callback holds the driver's thread when
    // `hold_until_audible`, so that the output gets no block of silence
    // queued ahead of the first note, else it renders silence.
    std::atomic<fluid_synth_t*> audible_synth{nullptr};
    bool hold_until_audible = false;
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool releasing = false;

    explicit SequencerEngine(const FluidSynthLibrary& library) : fluid(library) {}
    SequencerEngine(const SequencerEngine&) = delete;
    SequencerEngine& operator=(const SequencerEngine&) = delete;
    ~SequencerEngine() {
        {
            const std::lock_guard lock(gate_mutex);
            releasing = true;  // a held driver thread goes on, to see that it is to end
        }
        gate_changed.notify_all();
        if (driver != nullptr) {
            fluid.delete_fluid_audio_driver(driver);
        }
        if (player != nullptr) {
            fluid.delete_fluid_player(player);
        }
    }

    void MakeAudible(fluid_synth_t* audible) {
        {
            const std::lock_guard lock(gate_mutex);
            audible_synth.store(audible, std::memory_order_release);
        }
        gate_changed.notify_all();
    }

    fluid_synth_t* WaitUntilAudible() {
        std::unique_lock lock(gate_mutex);
        gate_changed.wait(lock, [this] {
            return releasing || audible_synth.load(std::memory_order_relaxed) != nullptr;
        });
        return audible_synth.load(std::memory_order_relaxed);
    }
};

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultSoundFont = "/usr/share/sounds/sf2/default-GM.sf2";
// FluidSynth's own default, named here so that it is checked like any other.
constexpr const char* kDefaultAudioFile = "fluidsynth.wav";

// How long the check for a running PulseAudio server may take; a local
// server answers within a few milliseconds.
constexpr auto kPulseProbeTimeout = std::chrono::milliseconds(500);

// No tune runs this long; the offline renderer stops here whatever happens.
constexpr double kMaxRenderSeconds = 30.0 * 60.0;

std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return value;
}

fluid_player_t* NewPlayer(const FluidSynthLibrary& fluid, fluid_synth_t* synth,
                          const std::vector<std::uint8_t>& midi_bytes) {
    fluid_player_t* player = fluid.new_fluid_player(synth);
    if (player == nullptr) {
        return nullptr;
    }
    if (fluid.fluid_player_add_mem(player, midi_bytes.data(), midi_bytes.size()) != FLUID_OK) {
        fluid.delete_fluid_player(player);
        return nullptr;
    }
    return player;
}

// Drivers that can render through our callback: for them the synthesizer is
// made on the device's thread, after the output is already claimed.
bool HasCallbackMode(std::string_view driver) {
    return driver == "pulseaudio" || driver == "alsa" || driver == "jack" || driver == "oss";
}

int RenderCallback(void* data, int len, int nfx, float* fx[], int nout, float* out[]) {
    auto* engine = static_cast<SequencerEngine*>(data);
    fluid_synth_t* synth = engine->audible_synth.load(std::memory_order_acquire);
    if (synth == nullptr && engine->hold_until_audible) {
        synth = engine->WaitUntilAudible();
    }
    int first_silent = 0;
    if (synth != nullptr && nout >= 2) {
        if (engine->fluid.fluid_synth_write_float(synth, len, out[0], 0, 1, out[1], 0, 1) !=
            FLUID_OK) {
            return FLUID_FAILED;
        }
        first_silent = 2;
    }
    const auto frames = static_cast<std::size_t>(std::max(len, 0));
    for (int i = first_silent; i < nout; ++i) {
        std::fill_n(out[i], frames, 0.0f);
    }
    for (int i = 0; fx != nullptr && i < nfx; ++i) {
        if (fx[i] != nullptr) {
            std::fill_n(fx[i], frames, 0.0f);
        }
    }
    return FLUID_OK;
}

}  // namespace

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
    if (context != nullptr) {
        pulse->pa_context_unref(context);
    }
    pulse->pa_mainloop_free(loop);
    return ready;
}

namespace {

// Whether ALSA's default device is PulseAudio's plugin, which would start a
// daemon just as the driver would.
bool AlsaDefaultIsPulse() {
    const AlsaLibrary* alsa = Alsa();
    if (alsa == nullptr || alsa->snd_config_update() < 0 || *alsa->snd_config == nullptr) {
        return false;
    }
    snd_config_t* definition = nullptr;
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

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// Reads exactly `size_bytes`; false at an earlier end or an error.
bool ReadFully(int fd, char* buffer, std::size_t size_bytes) {
    std::size_t filled = 0;
    while (filled < size_bytes) {
        const ssize_t got = ::read(fd, buffer + filled, size_bytes - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

// Whether the file driver may write `path`: a regular file, or nothing yet.
// FluidSynth opens it plainly, so a FIFO nobody reads would hang the open
// for good, and a device or a socket is no file to fill with a tune.
bool CanBeAudioFile(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    return S_ISREG(info.st_mode);
}

MCIERROR ErrnoToOpenError(int error) {
    return error == ENOMEM ? MCIERR_OUT_OF_MEMORY : MCIERR_FILE_NOT_FOUND;
}

}  // namespace

std::vector<std::string> SequencerDriverCandidates() {
    if (auto named = Env("TESSARY_AUDIO_DRIVER")) {
        return {*named};
    }
    return {"pulseaudio", "alsa"};
}

fs::path SequencerSoundFontPath() {
    return Env("TESSARY_SOUNDFONT").value_or(kDefaultSoundFont);
}

bool LooksLikeSoundFont(const fs::path& path) {
    // Non-blocking, so that a FIFO or a device under the SoundFont's name
    // cannot hang the open; only a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    const FdCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    const auto file_size_bytes = static_cast<std::uintmax_t>(info.st_size);
    std::array<char, 12> header{};
    if (!ReadFully(fd, header.data(), header.size())) {
        return false;
    }
    const std::string_view bytes(header.data(), header.size());
    // The form's size must cover the file exactly, as FluidSynth refuses the
    // file otherwise: a file cut short is refused here, before the open
    // succeeds and the tune is taken for playing.
    std::uint32_t form_size_bytes = 0;
    for (int i = 3; i >= 0; --i) {
        form_size_bytes = (form_size_bytes << 8) | static_cast<unsigned char>(header[4 + i]);
    }
    return bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "sfbk" &&
           std::uintmax_t{form_size_bytes} + 8 == file_size_bytes;
}

std::optional<std::vector<std::uint8_t>> ReadMidiFile(const fs::path& path, MCIERROR* error) {
    // Non-blocking, so that a FIFO under a tune's name cannot hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = ErrnoToOpenError(errno);
        return std::nullopt;
    }
    const FdCloser closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        *error = MCIERR_FILE_NOT_FOUND;
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) > kMaxMidiFileSizeBytes) {
        *error = MCIERR_INVALID_FILE;
        return std::nullopt;
    }
    // One byte more than the size says, to see a file that grew meanwhile.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = MCIERR_FILE_NOT_FOUND;
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled > static_cast<std::size_t>(info.st_size)) {
        *error = MCIERR_INVALID_FILE;  // changing under us: not a file to play
        return std::nullopt;
    }
    bytes.resize(filled);
    if (!IsStandardMidiFile(bytes)) {
        *error = MCIERR_INVALID_FILE;
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::vector<float>> RenderMidiOffline(const fs::path& midi_path,
                                                    const fs::path& soundfont_path) {
    MCIERROR error = MCIERR_NO_ERROR;
    const auto midi_bytes = ReadMidiFile(midi_path, &error);
    if (!midi_bytes || !LooksLikeSoundFont(soundfont_path)) {
        return std::nullopt;
    }
    auto preparation = SynthPreparation::Make(soundfont_path);
    const FluidSynthLibrary* library = preparation->WaitForLibrary();
    if (library == nullptr || !preparation->WaitForSoundFont()) {
        return std::nullopt;
    }
    const FluidSynthLibrary& fluid = *library;
    SequencerEngine engine(fluid);  // no driver: the loop below renders
    engine.synth = preparation->WaitForSynth();
    engine.preparation = std::move(preparation);
    engine.player = NewPlayer(fluid, engine.synth, *midi_bytes);
    if (engine.player == nullptr || fluid.fluid_player_play(engine.player) != FLUID_OK) {
        return std::nullopt;
    }

    constexpr int kBlockFrames = 1024;
    const auto max_frames = static_cast<std::size_t>(kMaxRenderSeconds * kSequencerSampleRateHz);
    std::vector<float> samples;
    while (fluid.fluid_player_get_status(engine.player) == FLUID_PLAYER_PLAYING &&
           samples.size() / 2 < max_frames) {
        const std::size_t offset = samples.size();
        samples.resize(offset + 2 * kBlockFrames);
        float* block = samples.data() + offset;
        if (fluid.fluid_synth_write_float(engine.synth, kBlockFrames, block, 0, 2, block, 1, 2) !=
            FLUID_OK) {
            return std::nullopt;
        }
    }
    return samples;
}

SequencerDevice::SequencerDevice(const FluidSynthLibrary& fluid)
    : engine_(std::make_unique<SequencerEngine>(fluid)) {}

std::optional<std::vector<std::uint8_t>> ReadMidiFile(drives::ReadableFile& file, MCIERROR* error) {
    try {
        const std::int64_t size_bytes = file.Size();
        if (size_bytes < 0 || static_cast<std::uint64_t>(size_bytes) > kMaxMidiFileSizeBytes) {
            *error = MCIERR_INVALID_FILE;
            return std::nullopt;
        }
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_bytes));
        file.ReadAt(0, bytes.data(), size_bytes);
        // One byte more than the size says, to see a file that grew meanwhile.
        std::uint8_t beyond = 0;
        bool grew = true;
        try {
            file.ReadAt(size_bytes, &beyond, 1);
        } catch (const EReadError&) {
            grew = false;
        }
        if (grew || !IsStandardMidiFile(bytes)) {
            *error = MCIERR_INVALID_FILE;
            return std::nullopt;
        }
        return bytes;
    } catch (const EReadError&) {
        *error = MCIERR_FILE_NOT_FOUND;
        return std::nullopt;
    }
}

std::unique_ptr<SequencerDevice> SequencerDevice::Open(const fs::path& midi_path, MCIERROR* error) {
    auto midi_bytes = ReadMidiFile(midi_path, error);
    if (!midi_bytes) {
        return nullptr;
    }
    return Open(std::move(*midi_bytes), error);
}

std::unique_ptr<SequencerDevice> SequencerDevice::Open(std::vector<std::uint8_t> midi_bytes,
                                                       MCIERROR* error) {
    const fs::path soundfont = SequencerSoundFontPath();
    if (!LooksLikeSoundFont(soundfont)) {
        *error = MCIERR_SEQ_NOMIDIPRESENT;
        return nullptr;
    }

    // Most likely prepared while the program started, else now: a machine
    // without FluidSynth is one without a sound device.
    const std::vector<std::string> candidates = SequencerDriverCandidates();
    auto preparation = SynthPreparation::Take(
        soundfont, std::ranges::find(candidates, "pulseaudio") != candidates.end());
    const FluidSynthLibrary* library = preparation->WaitForLibrary();
    if (library == nullptr) {
        *error = MCIERR_HARDWARE;
        return nullptr;
    }
    const FluidSynthLibrary& fluid = *library;

    std::unique_ptr<SequencerDevice> device(new SequencerDevice(fluid));
    device->midi_bytes_ = std::move(midi_bytes);
    SequencerEngine& engine = *device->engine_;
    engine.settings = preparation->settings();
    engine.preparation = std::move(preparation);
    if (engine.settings == nullptr) {
        *error = MCIERR_OUT_OF_MEMORY;
        return nullptr;
    }

    // Asked once, only when it matters, unless the preparation asked.
    std::optional<bool> pulse_answers = engine.preparation->pulse_answers();
    auto pulse_reachable = [&] {
        if (!pulse_answers) {
            pulse_answers = PulseServerAnswers();
        }
        return *pulse_answers;
    };
    for (const std::string& driver : candidates) {
        if (driver == "pulseaudio" && !pulse_reachable()) {
            continue;
        }
        if (driver == "alsa" && AlsaDefaultIsPulse() && !pulse_reachable()) {
            continue;
        }
        fluid.fluid_settings_setstr(engine.settings, "audio.driver", driver.c_str());
        if (driver == "file") {
            const std::string file = Env("TESSARY_AUDIO_FILE").value_or(kDefaultAudioFile);
            if (!CanBeAudioFile(file)) {
                continue;
            }
            fluid.fluid_settings_setstr(engine.settings, "audio.file.name", file.c_str());
        }
        if (driver == "jack") {
            fluid.fluid_settings_setint(engine.settings, "audio.jack.autoconnect", 1);
        }
        // A JACK client must answer every cycle; the others can wait.
        engine.hold_until_audible = driver != "jack";
        if (driver == "pulseaudio") {
            // The server answered: the device's thread connects, while the
            // program goes on.
            device->output_opened_by_loader_ = true;
            break;
        }
        if (HasCallbackMode(driver)) {
            engine.driver = fluid.new_fluid_audio_driver2(engine.settings, RenderCallback, &engine);
        } else {
            // The driver renders the synthesizer itself, so both come first;
            // the player too, as it must not be added while the driver runs.
            if (engine.synth == nullptr) {
                engine.synth = engine.preparation->WaitForSynth();
                engine.player =
                    engine.synth ? NewPlayer(fluid, engine.synth, device->midi_bytes_) : nullptr;
                if (engine.player == nullptr) {
                    *error = MCIERR_OUT_OF_MEMORY;
                    return nullptr;
                }
            }
            engine.driver = fluid.new_fluid_audio_driver(engine.settings, engine.synth);
        }
        if (engine.driver != nullptr) {
            break;
        }
    }
    if (engine.driver == nullptr && !device->output_opened_by_loader_) {
        *error = MCIERR_HARDWARE;
        return nullptr;
    }

    device->loader_ = std::thread(&SequencerDevice::Load, device.get());
    *error = MCIERR_NO_ERROR;
    return device;
}

SequencerDevice::~SequencerDevice() {
    // A SoundFont load under way goes on without us: the preparation owns
    // what it loads into.
    if (engine_->preparation != nullptr) {
        engine_->preparation->CancelWaits();
    }
    if (loader_.joinable()) {
        loader_.join();
    }
    // engine_ goes now, driver first.
}

void SequencerDevice::Load() {
    SequencerEngine& engine = *engine_;
    const FluidSynthLibrary& fluid = engine.fluid;
    fluid_synth_t* synth = nullptr;
    fluid_player_t* player = nullptr;
    {
        const std::lock_guard lock(mutex_);
        synth = engine.synth;
        player = engine.player;
    }
    const bool callback_mode = synth == nullptr;
    if (output_opened_by_loader_) {
        fluid_audio_driver_t* driver =
            fluid.new_fluid_audio_driver2(engine.settings, RenderCallback, &engine);
        const std::lock_guard lock(mutex_);
        engine.driver = driver;
        if (driver == nullptr) {
            load_state_ = LoadState::kFailed;
            loaded_.notify_all();
            return;
        }
    }
    bool loaded = engine.preparation->WaitForSoundFont();
    if (loaded && callback_mode) {
        synth = engine.preparation->WaitForSynth();
        player = NewPlayer(fluid, synth, midi_bytes_);
        loaded = player != nullptr;
    }

    const std::lock_guard lock(mutex_);
    if (callback_mode) {
        engine.synth = synth;
        engine.player = player;
    }
    load_state_ = loaded ? LoadState::kReady : LoadState::kFailed;
    if (loaded && play_requested_) {
        StartPlayerLocked();
    }
    loaded_.notify_all();
}

void SequencerDevice::StartPlayerLocked() {
    const FluidSynthLibrary& fluid = engine_->fluid;
    fluid_player_t* player = engine_->player;
    const int status = fluid.fluid_player_get_status(player);
    if (status == FLUID_PLAYER_PLAYING) {
        return;
    }
    if (status == FLUID_PLAYER_DONE && !paused_) {
        fluid.fluid_player_set_loop(player, 1);  // the tune has ended: once more from the start
    }
    paused_ = false;
    fluid.fluid_player_play(player);
    if (engine_->audible_synth.load(std::memory_order_relaxed) == nullptr) {
        engine_->MakeAudible(engine_->synth);
    }
}

MCIERROR SequencerDevice::Play() {
    const std::lock_guard lock(mutex_);
    switch (load_state_) {
        case LoadState::kLoading:
            play_requested_ = true;
            return MCIERR_NO_ERROR;
        case LoadState::kFailed:
            return MCIERR_DEVICE_NOT_READY;
        case LoadState::kReady:
            break;
    }
    play_requested_ = true;
    StartPlayerLocked();
    return MCIERR_NO_ERROR;
}

MCIERROR SequencerDevice::Stop() {
    const std::lock_guard lock(mutex_);
    play_requested_ = false;
    if (load_state_ != LoadState::kReady) {
        return load_state_ == LoadState::kFailed ? MCIERR_DEVICE_NOT_READY : MCIERR_NO_ERROR;
    }
    const FluidSynthLibrary& fluid = engine_->fluid;
    if (fluid.fluid_player_get_status(engine_->player) == FLUID_PLAYER_PLAYING) {
        fluid.fluid_player_stop(engine_->player);
        paused_ = true;
    }
    fluid.fluid_synth_all_sounds_off(engine_->synth, -1);
    return MCIERR_NO_ERROR;
}

SequencerDevice::Mode SequencerDevice::GetMode() const {
    const std::lock_guard lock(mutex_);
    if (load_state_ != LoadState::kReady) {
        return Mode::kNotReady;
    }
    return engine_->fluid.fluid_player_get_status(engine_->player) == FLUID_PLAYER_PLAYING
               ? Mode::kPlaying
               : Mode::kStopped;
}

bool SequencerDevice::WaitUntilLoaded(int timeout_ms) const {
    std::unique_lock lock(mutex_);
    return loaded_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [this] { return load_state_ != LoadState::kLoading; });
}

}  // namespace platform
