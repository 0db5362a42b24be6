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
#include <functional>
#include <string_view>

#include "fluidsynth_library.h"
#include "midi_file.h"

namespace platform {

// The FluidSynth objects of one device, released in the one safe order: the
// audio driver calls into the synthesizer (and through it the player) from
// its own thread, so it goes first; the settings go last.
struct SequencerEngine {
    const FluidSynthLibrary& fluid;
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    fluid_player_t* player = nullptr;
    fluid_audio_driver_t* driver = nullptr;
    // The synthesizer a driver in callback mode renders; null (silence)
    // until the SoundFont is in.
    std::atomic<fluid_synth_t*> audible_synth{nullptr};

    explicit SequencerEngine(const FluidSynthLibrary& library) : fluid(library) {}
    SequencerEngine(const SequencerEngine&) = delete;
    SequencerEngine& operator=(const SequencerEngine&) = delete;
    ~SequencerEngine() {
        if (driver != nullptr) {
            fluid.delete_fluid_audio_driver(driver);
        }
        if (player != nullptr) {
            fluid.delete_fluid_player(player);
        }
        if (synth != nullptr) {
            fluid.delete_fluid_synth(synth);
        }
        if (settings != nullptr) {
            fluid.delete_fluid_settings(settings);
        }
    }
};

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultSoundFont = "/usr/share/sounds/sf2/default-GM.sf2";
// FluidSynth's own default, named here so that it is checked like any other.
constexpr const char* kDefaultAudioFile = "fluidsynth.wav";

// Background music needs no low latency: large periods mean few wake-ups.
constexpr int kPeriodSizeFrames = 2048;
constexpr int kPeriodCount = 4;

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

void SilentFluidLog(int /*level*/, const char* /*message*/, void* /*data*/) {}

void SilentAlsaError(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                     const char* /*fmt*/, ...) {}

void SilentGlibLog(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* /*message*/,
                   gpointer /*data*/) {}

// The program has no terminal to report to: the libraries' complaints about
// a missing sound device or a broken file would only litter stderr, and the
// command's error code says what matters. Called with FluidSynth loaded,
// before its first use.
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
    fluid.fluid_settings_setint(settings, "audio.period-size", kPeriodSizeFrames);
    fluid.fluid_settings_setint(settings, "audio.periods", kPeriodCount);
    fluid.fluid_settings_setint(settings, "audio.realtime-prio", 0);
    // The player's clock is the rendered audio, so offline rendering and a
    // file output keep time with the samples.
    fluid.fluid_settings_setstr(settings, "player.timing-source", "sample");
    return settings;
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

// Whether a PulseAudio (or PipeWire) server answers, asked without letting
// the client library start a daemon of its own: a failed connection from the
// audio driver would.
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

std::vector<std::string> DriverCandidates() {
    if (auto named = Env("TESSARY_AUDIO_DRIVER")) {
        return {*named};
    }
    return {"pulseaudio", "alsa"};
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

// The file the "file" driver writes.
std::string AudioFileName() {
    return Env("TESSARY_AUDIO_FILE").value_or(kDefaultAudioFile);
}

// Claims the audio output for `engine`: the candidate drivers in order, the
// first that opens is kept in engine.driver. PulseAudio is skipped when no
// server answers, and so is ALSA when its default device is PulseAudio's
// plugin, as asking either would start a daemon. `prepare_synth` makes the
// synthesizer (engine.synth) for a driver that renders it itself; when it
// fails the claim ends there. Without `open_file_driver` the file driver is
// not opened (opening creates the file) and counts as not opened. Tells how
// each candidate fared.
std::vector<AudioDriverTrial> ClaimAudioOutput(SequencerEngine& engine,
                                               const std::function<bool()>& prepare_synth,
                                               bool open_file_driver) {
    const FluidSynthLibrary& fluid = engine.fluid;
    std::vector<AudioDriverTrial> trials;
    std::optional<bool> pulse_answers;  // asked once, only when it matters
    auto pulse_reachable = [&] {
        if (!pulse_answers) {
            pulse_answers = PulseServerAnswers();
        }
        return *pulse_answers;
    };
    for (const std::string& driver : DriverCandidates()) {
        if (driver == "pulseaudio" && !pulse_reachable()) {
            trials.push_back({driver, false, "no PulseAudio server answers"});
            continue;
        }
        if (driver == "alsa" && AlsaDefaultIsPulse() && !pulse_reachable()) {
            trials.push_back({driver, false,
                              "its default device is PulseAudio's, and no PulseAudio server "
                              "answers"});
            continue;
        }
        if (driver == "file" && !CanBeAudioFile(AudioFileName())) {
            trials.push_back({driver, false, AudioFileName() + " is not a regular file"});
            continue;
        }
        if (driver == "file" && !open_file_driver) {
            trials.push_back(
                {driver, false, "not opened here: it would create " + AudioFileName()});
            continue;
        }
        fluid.fluid_settings_setstr(engine.settings, "audio.driver", driver.c_str());
        if (driver == "file") {
            fluid.fluid_settings_setstr(engine.settings, "audio.file.name",
                                        AudioFileName().c_str());
        }
        if (driver == "jack") {
            fluid.fluid_settings_setint(engine.settings, "audio.jack.autoconnect", 1);
        }
        if (HasCallbackMode(driver)) {
            engine.driver = fluid.new_fluid_audio_driver2(engine.settings, RenderCallback, &engine);
        } else {
            if (engine.synth == nullptr && !prepare_synth()) {
                return trials;
            }
            engine.driver = fluid.new_fluid_audio_driver(engine.settings, engine.synth);
        }
        if (engine.driver != nullptr) {
            trials.push_back({driver, true, {}});
            return trials;
        }
        trials.push_back({driver, false, "FluidSynth could not open it"});
    }
    return trials;
}

MCIERROR ErrnoToOpenError(int error) {
    return error == ENOMEM ? MCIERR_OUT_OF_MEMORY : MCIERR_FILE_NOT_FOUND;
}

}  // namespace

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
    const FluidSynthLibrary* library = FluidSynth();
    if (library == nullptr) {
        return std::nullopt;
    }
    const FluidSynthLibrary& fluid = *library;
    SilenceAudioLibraries(fluid);
    SequencerEngine engine(fluid);  // no driver: the loop below renders
    engine.settings = NewSettings(fluid);
    if (engine.settings == nullptr) {
        return std::nullopt;
    }
    engine.synth = fluid.new_fluid_synth(engine.settings);
    if (engine.synth == nullptr ||
        fluid.fluid_synth_sfload(engine.synth, soundfont_path.c_str(), 1) == FLUID_FAILED) {
        return std::nullopt;
    }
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

SoundFontCheck CheckSequencerSoundFont() {
    SoundFontCheck check{SequencerSoundFontPath().string(), SoundFontCheck::Result::kLoads};
    std::error_code error;
    if (!fs::exists(check.path, error)) {
        check.result = SoundFontCheck::Result::kMissing;
        return check;
    }
    if (!LooksLikeSoundFont(check.path)) {
        check.result = SoundFontCheck::Result::kNotASoundFont;
        return check;
    }
    const FluidSynthLibrary* library = FluidSynth();
    if (library == nullptr) {
        check.result = SoundFontCheck::Result::kNoFluidSynth;
        return check;
    }
    SilenceAudioLibraries(*library);
    SequencerEngine engine(*library);  // no driver: nothing is heard
    engine.settings = NewSettings(*library);
    engine.synth = engine.settings ? library->new_fluid_synth(engine.settings) : nullptr;
    if (engine.synth == nullptr ||
        library->fluid_synth_sfload(engine.synth, check.path.c_str(), 1) == FLUID_FAILED) {
        check.result = SoundFontCheck::Result::kDoesNotLoad;
    }
    return check;
}

AudioOutputCheck CheckSequencerAudioOutput() {
    AudioOutputCheck check;
    const FluidSynthLibrary* library = FluidSynth();
    check.fluidsynth_found = library != nullptr;
    if (library == nullptr) {
        return check;
    }
    SilenceAudioLibraries(*library);
    SequencerEngine engine(*library);  // released at once, driver first
    engine.settings = NewSettings(*library);
    if (engine.settings == nullptr) {
        return check;
    }
    // A driver in callback mode renders silence until a synthesizer is made;
    // one that renders the synthesizer itself gets one with nothing to play.
    auto prepare_synth = [&] {
        engine.synth = library->new_fluid_synth(engine.settings);
        return engine.synth != nullptr;
    };
    check.trials = ClaimAudioOutput(engine, prepare_synth, /*open_file_driver=*/false);
    return check;
}

SequencerDevice::SequencerDevice(const FluidSynthLibrary& fluid)
    : engine_(std::make_unique<SequencerEngine>(fluid)) {}

std::unique_ptr<SequencerDevice> SequencerDevice::Open(const fs::path& midi_path, MCIERROR* error) {
    auto midi_bytes = ReadMidiFile(midi_path, error);
    if (!midi_bytes) {
        return nullptr;
    }
    const fs::path soundfont = SequencerSoundFontPath();
    if (!LooksLikeSoundFont(soundfont)) {
        *error = MCIERR_SEQ_NOMIDIPRESENT;
        return nullptr;
    }

    // Loaded only now, for a tune that can be played: a machine without it
    // is one without a sound device.
    const FluidSynthLibrary* library = FluidSynth();
    if (library == nullptr) {
        *error = MCIERR_HARDWARE;
        return nullptr;
    }
    const FluidSynthLibrary& fluid = *library;
    SilenceAudioLibraries(fluid);

    std::unique_ptr<SequencerDevice> device(new SequencerDevice(fluid));
    device->midi_bytes_ = std::move(*midi_bytes);
    device->soundfont_path_ = soundfont;
    SequencerEngine& engine = *device->engine_;
    engine.settings = NewSettings(fluid);
    if (engine.settings == nullptr) {
        *error = MCIERR_OUT_OF_MEMORY;
        return nullptr;
    }

    bool out_of_memory = false;
    auto prepare_synth = [&] {
        // The driver renders the synthesizer itself, so both come first; the
        // player too, as it must not be added while the driver runs.
        engine.synth = fluid.new_fluid_synth(engine.settings);
        engine.player =
            engine.synth ? NewPlayer(fluid, engine.synth, device->midi_bytes_) : nullptr;
        out_of_memory = engine.player == nullptr;
        return !out_of_memory;
    };
    ClaimAudioOutput(engine, prepare_synth, /*open_file_driver=*/true);
    if (out_of_memory) {
        *error = MCIERR_OUT_OF_MEMORY;
        return nullptr;
    }
    if (engine.driver == nullptr) {
        *error = MCIERR_HARDWARE;
        return nullptr;
    }

    device->loader_ = std::thread(&SequencerDevice::Load, device.get());
    *error = MCIERR_NO_ERROR;
    return device;
}

SequencerDevice::~SequencerDevice() {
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
    if (callback_mode) {
        synth = fluid.new_fluid_synth(engine.settings);
        player = synth ? NewPlayer(fluid, synth, midi_bytes_) : nullptr;
    }
    bool loaded = player != nullptr &&
                  fluid.fluid_synth_sfload(synth, soundfont_path_.c_str(), 1) != FLUID_FAILED;

    const std::lock_guard lock(mutex_);
    if (callback_mode) {
        engine.synth = synth;
        engine.player = player;
        if (loaded) {
            engine.audible_synth.store(synth, std::memory_order_release);
        }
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
