// SPDX-License-Identifier: GPL-3.0-or-later
// Starts a program that plays a tune and times how long it takes for its
// first audible sample to come out, from just before the fork:
//
// --wav FILE: the program writes a WAV file. The file is watched with inotify
//   and read as it grows; the clock stops when a sample at or above the
//   threshold can be read back, so the time is that of the write that
//   carried the sample, give or take the watcher's wake-up.
// --monitor SOURCE: the program plays to a PulseAudio sink, and SOURCE is
//   that sink's monitor (the server is the one PULSE_SERVER names). A parec
//   started before the program records the monitor in blocks of a few
//   milliseconds; the clock stops at the audible sample's place in the block
//   that carries it (the block's arrival less the frames after the sample),
//   so the time includes everything the server adds, as a listener hears it.
//
// Usage: first_sound (--wav FILE | --monitor SOURCE) [--threshold FRACTION]
//                    [--timeout-ms N] [--log FILE] -- PROGRAM ARGS...
//
// Prints sound_ms (wall time) and, for a WAV file, position_ms (where in the
// audio the sample lies), ends the program and exits 0; exits 2 when no sound
// came in time, 3 when the program could not be set up.

#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

std::uint32_t Le32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint16_t Le16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

struct Format {
    bool is_float = false;
    unsigned bits_per_sample = 0;
    unsigned channels = 0;
    unsigned sample_rate_hz = 0;
    std::size_t data_offset = 0;
};

constexpr std::uint16_t kWaveFormatPcm = 1;
constexpr std::uint16_t kWaveFormatFloat = 3;
constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;

// The sample format and where the samples start, once the header is complete
// in `bytes`. The data chunk's size is ignored: writers fill it in at the end.
std::optional<Format> ParseHeader(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    Format format;
    bool have_format = false;
    std::size_t offset = 12;
    while (offset + 8 <= bytes.size()) {
        const std::uint8_t* chunk = bytes.data() + offset;
        const std::uint32_t size = Le32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) {
                return std::nullopt;
            }
            format.data_offset = offset + 8;
            return format;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (offset + 8 + 16 > bytes.size()) {
                return std::nullopt;
            }
            std::uint16_t tag = Le16(chunk + 8);
            format.channels = Le16(chunk + 10);
            format.sample_rate_hz = Le32(chunk + 12);
            format.bits_per_sample = Le16(chunk + 22);
            if (tag == kWaveFormatExtensible && size >= 40 && offset + 8 + 26 <= bytes.size()) {
                tag = Le16(chunk + 8 + 24);  // the sub-format's first two bytes
            }
            format.is_float = tag == kWaveFormatFloat;
            if ((tag != kWaveFormatPcm && !format.is_float) || format.channels == 0 ||
                format.sample_rate_hz == 0 ||
                (format.bits_per_sample != 16 && format.bits_per_sample != 24 &&
                 format.bits_per_sample != 32)) {
                bench::Fail("unsupported WAV sample format");
            }
            have_format = true;
        }
        offset += 8 + size + (size & 1);
    }
    return std::nullopt;
}

// The magnitude of one sample as a fraction of full scale.
double Magnitude(const Format& format, const std::uint8_t* sample) {
    if (format.is_float) {
        float value = 0;
        std::memcpy(&value, sample, sizeof value);
        return std::fabs(static_cast<double>(value));
    }
    switch (format.bits_per_sample) {
        case 16:
            return std::fabs(static_cast<std::int16_t>(Le16(sample)) / 32768.0);
        case 24: {
            const std::int32_t value =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(Le16(sample)) << 8 |
                                          static_cast<std::uint32_t>(sample[2]) << 24) >>
                8;
            return std::fabs(value / 8388608.0);
        }
        default:
            return std::fabs(static_cast<std::int32_t>(Le32(sample)) / 2147483648.0);
    }
}

constexpr int kMonitorRateHz = 44100;
constexpr int kMonitorChannels = 2;

// Records `source` with parec into a pipe; gives the recorder's process and
// the pipe's read end, once the first bytes have come (the stream runs).
std::pair<pid_t, int> StartRecorder(const std::string& source, const std::string& log_path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        bench::Fail("pipe failed");
    }
    bench::Launch recorder;
    recorder.argv = {"parec",
                     "--device=" + source,
                     "--raw",
                     "--format=s16le",
                     "--rate=" + std::to_string(kMonitorRateHz),
                     "--channels=" + std::to_string(kMonitorChannels),
                     "--latency-msec=5"};
    recorder.output_path = log_path;
    recorder.stdout_fd = fds[1];
    const pid_t pid = bench::Start(recorder, {fds[0]});
    close(fds[1]);
    pollfd readable{fds[0], POLLIN, 0};
    if (poll(&readable, 1, 10000) <= 0) {
        bench::Fail("parec gave nothing from " + source);
    }
    return {pid, fds[0]};
}

// The wall time (ms since start_ms) of the first audible sample on the
// recorder's pipe, or -1 when none came before the timeout or the pipe ended.
double FirstSoundOnMonitor(int pipe_fd, double start_ms, double timeout_ms, double threshold) {
    // Whatever the recorder holds from before the start is not the program's.
    std::vector<std::uint8_t> block(1 << 16);
    fcntl(pipe_fd, F_SETFL, fcntl(pipe_fd, F_GETFL) | O_NONBLOCK);
    while (read(pipe_fd, block.data(), block.size()) > 0) {
    }
    const auto level = static_cast<int>(threshold * 32768.0);
    std::size_t carried = 0;  // bytes of an incomplete frame kept from the last read
    constexpr std::size_t kFrameBytes = 2 * kMonitorChannels;
    while (bench::NowMs() - start_ms < timeout_ms) {
        pollfd readable{pipe_fd, POLLIN, 0};
        poll(&readable, 1, 20);
        const ssize_t got = read(pipe_fd, block.data() + carried, block.size() - carried);
        const double read_ms = bench::NowMs();
        if (got == 0) {
            return -1;
        }
        if (got < 0) {
            continue;
        }
        const std::size_t filled = carried + static_cast<std::size_t>(got);
        const std::size_t frames = filled / kFrameBytes;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            for (int channel = 0; channel < kMonitorChannels; ++channel) {
                const std::uint8_t* sample = block.data() + frame * kFrameBytes + 2 * channel;
                if (std::abs(static_cast<int>(static_cast<std::int16_t>(Le16(sample)))) >= level) {
                    const double after_ms =
                        1e3 * static_cast<double>(frames - frame - 1) / kMonitorRateHz;
                    return read_ms - after_ms - start_ms;
                }
            }
        }
        carried = filled - frames * kFrameBytes;
        std::copy_n(block.data() + frames * kFrameBytes, carried, block.data());
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::CommandLine line = bench::SplitCommandLine(argc, argv);
    std::string wav_path;
    std::string monitor_source;
    double threshold = 0.001;  // -60 dBFS: far above dither, far below any note
    double timeout_ms = 30000;
    bench::Launch launch;
    for (std::size_t i = 0; i < line.options.size(); ++i) {
        const std::string& option = line.options[i];
        if (i + 1 >= line.options.size()) {
            bench::Fail("option without a value: " + option);
        }
        const std::string& value = line.options[++i];
        if (option == "--wav") {
            wav_path = value;
        } else if (option == "--monitor") {
            monitor_source = value;
        } else if (option == "--threshold") {
            threshold = std::stod(value);
        } else if (option == "--timeout-ms") {
            timeout_ms = static_cast<double>(bench::ParseLong(value, "--timeout-ms"));
        } else if (option == "--log") {
            launch.output_path = value;
        } else {
            bench::Fail("unknown option: " + option);
        }
    }
    if (wav_path.empty() == monitor_source.empty() || line.program.empty()) {
        bench::Fail("usage: first_sound (--wav FILE | --monitor SOURCE) [options] -- PROGRAM...");
    }
    launch.argv = line.program;

    if (!monitor_source.empty()) {
        const auto [recorder, pipe_fd] = StartRecorder(
            monitor_source, launch.output_path.empty() ? "/dev/null" : launch.output_path);
        const double start_ms = bench::NowMs();
        const pid_t pid = bench::Start(launch, {pipe_fd});
        const double sound_ms = FirstSoundOnMonitor(pipe_fd, start_ms, timeout_ms, threshold);
        const bench::ChildCost cost = bench::Stop(pid);
        bench::Stop(recorder);
        close(pipe_fd);
        if (WIFEXITED(cost.status) && WEXITSTATUS(cost.status) == 126) {
            std::fprintf(stderr, "first_sound: the program could not be set up\n");
            return 3;
        }
        if (sound_ms < 0) {
            std::fprintf(stderr, "first_sound: no sound at %s\n", monitor_source.c_str());
            return 2;
        }
        std::printf("sound_ms=%.3f\nmax_rss_kb=%ld\n", sound_ms, cost.max_rss_kb);
        return 0;
    }

    const std::filesystem::path wav = std::filesystem::absolute(wav_path);
    std::filesystem::remove(wav);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, wav.parent_path().c_str(),
                                       IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        bench::Fail("cannot watch " + wav.parent_path().string());
    }

    const double start_ms = bench::NowMs();
    const pid_t pid = bench::Start(launch, {watch});

    std::vector<std::uint8_t> bytes;
    std::optional<Format> format;
    std::size_t scanned = 0;  // bytes of samples already looked at
    FILE* file = nullptr;
    double sound_ms = -1;
    double position_ms = -1;
    bool ended = false;
    bench::ChildCost cost;
    while (sound_ms < 0 && bench::NowMs() - start_ms < timeout_ms) {
        pollfd watched{watch, POLLIN, 0};
        poll(&watched, 1, 5);
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
        if (file == nullptr) {
            file = std::fopen(wav.c_str(), "rb");
        }
        if (file != nullptr) {
            std::uint8_t chunk[65536];
            std::size_t got = 0;
            std::clearerr(file);
            while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
                bytes.insert(bytes.end(), chunk, chunk + got);
            }
            const double read_ms = bench::NowMs();
            if (!format) {
                format = ParseHeader(bytes);
                if (format) {
                    scanned = format->data_offset;
                }
            }
            if (format) {
                const std::size_t sample_bytes = format->bits_per_sample / 8;
                for (; scanned + sample_bytes <= bytes.size(); scanned += sample_bytes) {
                    if (Magnitude(*format, bytes.data() + scanned) >= threshold) {
                        sound_ms = read_ms - start_ms;
                        const std::size_t frame =
                            (scanned - format->data_offset) / (sample_bytes * format->channels);
                        position_ms = 1e3 * static_cast<double>(frame) / format->sample_rate_hz;
                        break;
                    }
                }
            }
        }
        if (ended) {
            break;  // the file was read once more after the program's end
        }
        cost = bench::WaitFor(pid, 0);
        ended = cost.exited;
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    if (!ended) {
        cost = bench::Stop(pid);
    }
    if (WIFEXITED(cost.status) && WEXITSTATUS(cost.status) == 126) {
        std::fprintf(stderr, "first_sound: the program could not be set up\n");
        return 3;
    }
    if (sound_ms < 0) {
        std::fprintf(stderr, "first_sound: no sound in %s%s\n", wav.c_str(),
                     ended ? " (the program ended)" : "");
        return 2;
    }
    std::printf("sound_ms=%.3f\nposition_ms=%.3f\nmax_rss_kb=%ld\n", sound_ms, position_ms,
                cost.max_rss_kb);
    return 0;
}
