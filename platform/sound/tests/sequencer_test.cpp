// SPDX-License-Identifier: GPL-3.0-or-later
#include "sequencer_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "fat_images.h"
#include "fluidsynth_library.h"
#include "soundfont.h"
#include "temp_dir.h"
#include "tune_fixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::SequencerDevice;
using test_support::kSilenceRms;
using test_support::kSoundRms;
using test_support::kTestSoundFont;
using test_support::Rms;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

using Mode = SequencerDevice::Mode;

// Waits (at most a generous while, so that a fault fails instead of hanging)
// until the device reaches `mode`.
bool WaitForMode(const SequencerDevice& device, Mode mode) {
    for (int i = 0; i < 2000; ++i) {
        if (device.GetMode() == mode) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits until the device's load has failed, which a play then says; a play
// before that only asks for the tune to start once it is in.
bool WaitForFailedLoad(SequencerDevice& device) {
    for (int i = 0; i < 2000; ++i) {
        if (device.Play() == platform::MCIERR_DEVICE_NOT_READY) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(LooksLikeSoundFont, ChecksTheRiffForm) {
    TempDir dir;
    WriteFile(dir / "wave.sf2", std::string("RIFF\x04\x00\x00\x00WAVE", 12));
    WriteFile(dir / "short.sf2", std::string("RIFF\x04\x00\x00\x00sfb", 11));
    WriteFile(dir / "empty.sf2", "");
    // A download cut short keeps its header; only the size tells.
    const std::string whole = test_support::ReadFile(kTestSoundFont);
    WriteFile(dir / "cut.sf2", whole.substr(0, 64 * 1024));
    WriteFile(dir / "padded.sf2", whole + "x");
    EXPECT_TRUE(platform::LooksLikeSoundFont(kTestSoundFont));
    EXPECT_FALSE(platform::LooksLikeSoundFont(dir / "wave.sf2"));
    EXPECT_FALSE(platform::LooksLikeSoundFont(dir / "short.sf2"));
    EXPECT_FALSE(platform::LooksLikeSoundFont(dir / "empty.sf2"));
    EXPECT_FALSE(platform::LooksLikeSoundFont(dir / "cut.sf2"));
    EXPECT_FALSE(platform::LooksLikeSoundFont(dir / "padded.sf2"));
    EXPECT_FALSE(platform::LooksLikeSoundFont(dir / "missing.sf2"));
    EXPECT_FALSE(platform::LooksLikeSoundFont(dir.path()));
    // Special files are refused without waiting on them.
    ASSERT_EQ(mkfifo((dir / "pipe.sf2").c_str(), 0600), 0);
    EXPECT_FALSE(platform::LooksLikeSoundFont(dir / "pipe.sf2"));
    EXPECT_FALSE(platform::LooksLikeSoundFont("/dev/zero"));
}

TEST(LooksLikeSoundFont, DefaultsToTheSystemSoundFont) {
    {
        const ScopedEnv unset("TESSARY_SOUNDFONT", std::nullopt);
        EXPECT_EQ(platform::SequencerSoundFontPath(), "/usr/share/sounds/sf2/default-GM.sf2");
    }
    const ScopedEnv set("TESSARY_SOUNDFONT", "/x/y.sf2");
    EXPECT_EQ(platform::SequencerSoundFontPath(), "/x/y.sf2");
}

// Devices that play into a WAV file in a fresh folder.
class FileDeviceTest : public ::testing::Test {
protected:
    FileDeviceTest()
        : soundfont_("TESSARY_SOUNDFONT", kTestSoundFont),
          driver_("TESSARY_AUDIO_DRIVER", "file"),
          audio_file_("TESSARY_AUDIO_FILE", (dir_ / "out.wav").string()) {}

    static std::unique_ptr<SequencerDevice> Open(const std::string& tune,
                                                 platform::MCIERROR* error) {
        return SequencerDevice::Open({tune.begin(), tune.end()}, error);
    }

    TempDir dir_;
    ScopedEnv soundfont_;
    ScopedEnv driver_;
    ScopedEnv audio_file_;
};

TEST_F(FileDeviceTest, PlaysTheTuneIntoTheFile) {
    platform::MCIERROR error = 1;
    auto device = Open(test_support::SmallTune(3, 240), &error);
    ASSERT_TRUE(device) << error;
    EXPECT_EQ(error, 0u);
    // At once, most likely before the SoundFont is in: the tune starts when
    // it is.
    EXPECT_EQ(device->Play(), 0u);
    ASSERT_TRUE(WaitForMode(*device, Mode::kPlaying));
    ASSERT_TRUE(test_support::WaitForMoreAudio(dir_ / "out.wav", 0.6));
    device.reset();

    const auto samples = test_support::ReadWavSamples(dir_ / "out.wav");
    ASSERT_TRUE(samples.has_value());
    EXPECT_GT(Rms(*samples), kSoundRms);
}

// Where the first sample at or above -60 dBFS lies in interleaved stereo
// audio at 44.1 kHz, in milliseconds of audio; -1 when there is none.
double FirstAudibleMs(const std::vector<float>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) >= 0.001f) {
            return 1000.0 * static_cast<double>(i / 2) / 44100.0;
        }
    }
    return -1;
}

// The device's WAV file holds the tune from its first note on, with no
// silence written while the SoundFont and the instruments loaded: its first
// audible sample lies no later than in `fluidsynth -F`'s rendering of the
// same tune with the same SoundFont. A position in the audio, not a time.
TEST_F(FileDeviceTest, TheFirstNoteLiesWhereFluidsynthRendersIt) {
    const struct {
        const char* name;
        std::string tune;
    } tunes[] = {
        {"piano from tick 0", test_support::SmallTune(4, 240)},
        {"drums and bass from tick 0",
         test_support::MidiHeader(1, 2) +
             test_support::Chunk("MTrk", test_support::NotesTrack(4, 240, 9, 0)) +
             test_support::Chunk("MTrk", test_support::NotesTrack(2, 480, 1, 33))},
    };
    for (const auto& t : tunes) {
        SCOPED_TRACE(t.name);
        WriteFile(dir_ / "tune.mid", t.tune);
        test_support::MustRun("fluidsynth -ni -q -r 44100 -F " +
                              test_support::Quote(dir_ / "reference.wav") + " " +
                              test_support::Quote(kTestSoundFont) + " " +
                              test_support::Quote(dir_ / "tune.mid") + " </dev/null");
        const auto reference = test_support::ReadWavSamples(dir_ / "reference.wav");
        ASSERT_TRUE(reference.has_value());

        fs::remove(dir_ / "out.wav");
        platform::MCIERROR error = 1;
        auto device = Open(t.tune, &error);
        ASSERT_TRUE(device) << error;
        ASSERT_EQ(device->Play(), 0u);
        ASSERT_TRUE(WaitForMode(*device, Mode::kPlaying));
        ASSERT_TRUE(test_support::WaitForMoreAudio(dir_ / "out.wav", 0.3));
        device.reset();  // the file's header is complete once closed
        const auto ours = test_support::ReadWavSamples(dir_ / "out.wav");
        ASSERT_TRUE(ours.has_value());

        const double reference_ms = FirstAudibleMs(*reference);
        const double ours_ms = FirstAudibleMs(*ours);
        ASSERT_GE(reference_ms, 0.0);
        ASSERT_GE(ours_ms, 0.0);
        EXPECT_LE(ours_ms, reference_ms + 1.0) << "fluidsynth -F: " << reference_ms << " ms";
    }
}

TEST_F(FileDeviceTest, StopsResumesAndStartsOver) {
    platform::MCIERROR error = 1;
    // One short note: the end comes after the player's grace of two seconds.
    auto device = Open(test_support::SmallTune(1, 48), &error);
    ASSERT_TRUE(device) << error;
    // Opened, not yet played: stopped once the SoundFont is in.
    ASSERT_TRUE(WaitForMode(*device, Mode::kStopped));

    EXPECT_EQ(device->Play(), 0u);
    EXPECT_EQ(device->GetMode(), Mode::kPlaying);
    EXPECT_EQ(device->Stop(), 0u);
    EXPECT_EQ(device->GetMode(), Mode::kStopped);
    EXPECT_EQ(device->Play(), 0u);
    EXPECT_EQ(device->GetMode(), Mode::kPlaying);

    ASSERT_TRUE(WaitForMode(*device, Mode::kStopped));  // the end
    EXPECT_EQ(device->Stop(), 0u);                      // changes nothing at the end
    EXPECT_EQ(device->Play(), 0u);
    EXPECT_EQ(device->GetMode(), Mode::kPlaying);
}

TEST_F(FileDeviceTest, FailsQuietlyWithoutSoundFontOrOutput) {
    WriteFile(dir_ / "wave.sf2", std::string("RIFF\x04\x00\x00\x00WAVE", 12));
    const struct {
        const char* name;
        std::optional<std::string> soundfont;
        std::optional<std::string> driver;
        std::optional<std::string> audio_file;
        platform::MCIERROR error;
        const char* fluidsynth_library = nullptr;  // null: the installed one
    } cases[] = {
        {"missing SoundFont", (dir_ / "missing.sf2").string(), "file", std::nullopt,
         platform::MCIERR_SEQ_NOMIDIPRESENT},
        {"not a SoundFont", (dir_ / "wave.sf2").string(), "file", std::nullopt,
         platform::MCIERR_SEQ_NOMIDIPRESENT},
        {"unknown driver", kTestSoundFont, "nosuchdriver", std::nullopt, platform::MCIERR_HARDWARE},
        {"file driver that cannot write", kTestSoundFont, "file",
         (dir_ / "missing" / "out.wav").string(), platform::MCIERR_HARDWARE},
        // Special files are no output, and a FIFO nobody reads must not hang
        // the open.
        {"file driver onto a FIFO", kTestSoundFont, "file", (dir_ / "pipe.wav").string(),
         platform::MCIERR_HARDWARE},
        {"file driver onto a socket", kTestSoundFont, "file", (dir_ / "socket.wav").string(),
         platform::MCIERR_HARDWARE},
        {"file driver onto a device", kTestSoundFont, "file", "/dev/null",
         platform::MCIERR_HARDWARE},
        // Neither a PulseAudio server nor an ALSA device.
        {"no sound device", kTestSoundFont, std::nullopt, std::nullopt, platform::MCIERR_HARDWARE},
        // FluidSynth not installed, or another library under its name.
        {"no FluidSynth", kTestSoundFont, "file", std::nullopt, platform::MCIERR_HARDWARE,
         "libtessary-no-such-library.so"},
        {"not FluidSynth", kTestSoundFont, "file", std::nullopt, platform::MCIERR_HARDWARE,
         "libm.so.6"},
    };
    WriteFile(dir_ / "empty.conf", "");
    ASSERT_EQ(mkfifo((dir_ / "pipe.wav").c_str(), 0600), 0);
    const int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir_ / "socket.wav").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const ScopedEnv no_pulse("PULSE_SERVER", "unix:" + (dir_ / "no-server").string());
    const ScopedEnv no_alsa("ALSA_CONFIG_PATH", (dir_ / "empty.conf").string());
    for (const auto& c : cases) {
        const ScopedEnv soundfont("TESSARY_SOUNDFONT", c.soundfont);
        const ScopedEnv driver("TESSARY_AUDIO_DRIVER", c.driver);
        const ScopedEnv audio_file("TESSARY_AUDIO_FILE",
                                   c.audio_file.value_or((dir_ / "out.wav").string()));
        std::optional<platform::internal::ScopedFluidSynthLibraryName> library;
        if (c.fluidsynth_library != nullptr) {
            library.emplace(c.fluidsynth_library);
        }
        platform::MCIERROR error = 0;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(Open(test_support::SmallTune(), &error)) << c.name;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    close(socket_fd);
}

TEST_F(FileDeviceTest, ReportsASoundFontThatFailsToLoad) {
    // The header passes the quick look; the rest is rubbish.
    WriteFile(dir_ / "broken.sf2",
              std::string("RIFF\x20\x00\x00\x00sfbkLIST", 16) + std::string(24, '\x01'));
    const ScopedEnv soundfont("TESSARY_SOUNDFONT", (dir_ / "broken.sf2").string());
    platform::MCIERROR error = 1;
    // Quietly: neither FluidSynth nor the libraries it tries the file with
    // say anything.
    ::testing::internal::CaptureStderr();
    auto device = Open(test_support::SmallTune(), &error);
    ASSERT_TRUE(device) << error;
    const bool failed = WaitForFailedLoad(*device);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(failed);
    EXPECT_EQ(device->GetMode(), Mode::kNotReady);
}

TEST_F(FileDeviceTest, SoundFontCheckLoadsItAsTheDeviceWould) {
    using Result = platform::SoundFontCheck::Result;
    WriteFile(dir_ / "wave.sf2", std::string("RIFF\x04\x00\x00\x00WAVE", 12));
    WriteFile(dir_ / "broken.sf2",
              std::string("RIFF\x20\x00\x00\x00sfbkLIST", 16) + std::string(24, '\x01'));
    const struct {
        std::string soundfont;
        Result result;
    } cases[] = {
        {kTestSoundFont, Result::kLoads},
        {(dir_ / "missing.sf2").string(), Result::kMissing},
        {(dir_ / "wave.sf2").string(), Result::kNotASoundFont},
        {(dir_ / "broken.sf2").string(), Result::kDoesNotLoad},
    };
    for (const auto& c : cases) {
        const ScopedEnv soundfont("TESSARY_SOUNDFONT", c.soundfont);
        const platform::SoundFontCheck check = platform::CheckSequencerSoundFont();
        EXPECT_EQ(check.path, c.soundfont);
        EXPECT_EQ(check.result, c.result) << c.soundfont;
    }
    const ScopedEnv soundfont("TESSARY_SOUNDFONT", kTestSoundFont);
    const platform::internal::ScopedFluidSynthLibraryName missing("libtessary-no-such-library.so");
    EXPECT_EQ(platform::CheckSequencerSoundFont().result, Result::kNoFluidSynth);
}

TEST_F(FileDeviceTest, AudioOutputCheckFollowsTheDevicesChoiceAndWritesNothing) {
    WriteFile(dir_ / "empty.conf", "");
    const ScopedEnv no_pulse("PULSE_SERVER", "unix:" + (dir_ / "no-server").string());
    const ScopedEnv no_alsa("ALSA_CONFIG_PATH", (dir_ / "empty.conf").string());
    const auto trials = [] {
        std::string text;
        for (const platform::AudioDriverTrial& trial :
             platform::CheckSequencerAudioOutput().trials) {
            text += trial.driver + (trial.opened ? " opened" : ": " + trial.why_not) + "; ";
        }
        return text;
    };
    EXPECT_EQ(trials(),
              "file: not opened here: it would create " + (dir_ / "out.wav").string() + "; ");
    EXPECT_FALSE(fs::exists(dir_ / "out.wav"));
    {
        const ScopedEnv driver("TESSARY_AUDIO_DRIVER", "nosuchdriver");
        EXPECT_EQ(trials(), "nosuchdriver: this FluidSynth has no such driver; ");
    }
    const ScopedEnv driver("TESSARY_AUDIO_DRIVER", std::nullopt);
    EXPECT_EQ(trials().substr(0, 42), "pulseaudio: no PulseAudio server answers; ");
}

// The preparation made at the program's start reads TESSARY_SOUNDFONT then;
// the device plays with the SoundFont named when the tune is opened. (Only
// the first PrepareSequencer of a process does anything: one case.)
TEST_F(FileDeviceTest, PlaysWithTheSoundFontNamedAtOpenNotAtTheStart) {
    ::testing::internal::CaptureStderr();
    platform::PrepareSequencer();  // with the fixture's SoundFont, which loads
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it get going
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The header passes the quick look; the rest is rubbish.
    WriteFile(dir_ / "broken.sf2",
              std::string("RIFF\x20\x00\x00\x00sfbkLIST", 16) + std::string(24, '\x01'));
    const ScopedEnv at_open("TESSARY_SOUNDFONT", (dir_ / "broken.sf2").string());

    platform::MCIERROR error = 1;
    auto device = Open(test_support::SmallTune(3, 240), &error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(WaitForFailedLoad(*device));
    EXPECT_EQ(device->GetMode(), Mode::kNotReady);
}

// A program that plays no tune ends while its preparation is still at
// work (loading FluidSynth, the synthesizer, the SoundFont): the process
// ends at once and cleanly, whatever the moment.
TEST(PrepareSequencer, IsDroppedAtAnyMomentOfTheExit) {
    // The large default SoundFont when there is one: the longest load.
    const ScopedEnv soundfont("TESSARY_SOUNDFONT",
                              fs::exists("/usr/share/sounds/sf2/default-GM.sf2")
                                  ? "/usr/share/sounds/sf2/default-GM.sf2"
                                  : kTestSoundFont);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int exit_after_ms : {0, 2, 10, 30, 60}) {
        EXPECT_EXIT(
            {
                platform::PrepareSequencer();
                std::this_thread::sleep_for(std::chrono::milliseconds(exit_after_ms));
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "^$")
            << "exit after " << exit_after_ms << " ms";
    }
}

// A PulseAudio daemon of the test's own: a null sink, a socket in a
// temporary folder, no D-Bus, no real-time scheduling. Stopped by its
// process id.
class PrivatePulseServer {
public:
    explicit PrivatePulseServer(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        const std::string socket_argument =
            "socket=" + (dir / "native").string() + " auth-anonymous=1";
        std::vector<std::string> args = {"pulseaudio",
                                         "-n",
                                         "--daemonize=no",
                                         "--system=no",
                                         "--disallow-exit",
                                         "--exit-idle-time=-1",
                                         "--use-pid-file=no",
                                         "--realtime=no",
                                         "--high-priority=no",
                                         "--log-target=stderr",
                                         "-L",
                                         "module-null-sink sink_name=tessary_null",
                                         "-L",
                                         "module-native-protocol-unix " + socket_argument};
        std::vector<std::string> env = {
            "HOME=" + dir.string(), "PULSE_RUNTIME_PATH=" + (dir / "runtime").string(),
            "XDG_RUNTIME_DIR=" + (dir / "runtime").string(), "PATH=/usr/bin:/bin"};
        pid_ = Spawn(args, env, dir / "pulseaudio.log", true);
        for (int i = 0; pid_ > 0 && i < 500; ++i) {
            if (fs::exists(dir / "native")) {
                ready_ = true;
                break;
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~PrivatePulseServer() {
        if (pid_ > 0) {
            Stop(pid_);
        }
    }
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    bool ready() const { return ready_; }
    std::string address() const { return "unix:" + (dir_ / "native").string(); }
    std::string log() const { return test_support::ReadFile(dir_ / "pulseaudio.log"); }

    // At least `seconds` of what the null sink plays, recorded from its
    // monitor by a recorder that is started now.
    std::vector<float> Record(double seconds, const std::string& name) const {
        const fs::path file = dir_ / (name + ".raw");
        const pid_t recorder =
            Spawn({"parec", "--server=" + address(), "--device=tessary_null.monitor",
                   "--latency-msec=20", "--raw", "--format=s16le", "--rate=44100", "--channels=2"},
                  {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"}, file, false);
        if (recorder <= 0) {
            return {};
        }
        test_support::WaitForMoreAudio(file, seconds);
        Stop(recorder);
        return test_support::RawS16Samples(test_support::ReadFile(file));
    }

private:
    // Asks the process to end, and makes it if it does not within a while.
    static void Stop(pid_t pid) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    // Starts a program with `env` as its whole environment and its output
    // (and, when `with_errors`, its error output) going to `output`.
    static pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const fs::path& output, bool with_errors) {
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& entry : env) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (with_errors) {
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
        pid_t pid = -1;
        const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return failed ? -1 : pid;
    }

    fs::path dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST(SequencerDeviceThroughPulseAudio, PlaysUntilClosed) {
    if (!fs::exists("/usr/bin/parec")) {
        GTEST_SKIP() << "parec (pulseaudio-utils) is not installed";
    }
    TempDir dir;
    PrivatePulseServer server(dir / "pulse");
    if (!server.ready()) {
        GTEST_SKIP() << "could not start a private PulseAudio daemon:\n" << server.log();
    }
    const ScopedEnv pulse_server("PULSE_SERVER", server.address());
    const ScopedEnv home("HOME", (dir / "pulse").string());
    const ScopedEnv driver("TESSARY_AUDIO_DRIVER", std::nullopt);
    const ScopedEnv soundfont("TESSARY_SOUNDFONT", kTestSoundFont);
    // Long enough to outlast the recording: 16 notes of half a second.
    WriteFile(dir / "tune.mid", test_support::SmallTune(16, 480));

    platform::MCIERROR error = 1;
    const std::string tune = test_support::ReadFile(dir / "tune.mid");
    auto device = SequencerDevice::Open({tune.begin(), tune.end()}, &error);
    ASSERT_TRUE(device) << error << "\n" << server.log();
    ASSERT_EQ(device->Play(), 0u);
    ASSERT_TRUE(WaitForMode(*device, Mode::kPlaying));
    EXPECT_GT(Rms(server.Record(1.0, "playing")), kSoundRms);

    device.reset();
    EXPECT_LT(Rms(server.Record(0.5, "closed")), kSilenceRms);
}

}  // namespace
