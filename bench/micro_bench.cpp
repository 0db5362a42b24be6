// SPDX-License-Identifier: GPL-3.0-or-later
// Micro-benchmarks of the platform layer's hot spots, each next to the
// nearest thing the C library offers, where there is one:
//   - the profile reader finding a key near the end of a 1 MB WIN.INI,
//     against plain read() of the same file (the floor any reader pays);
//   - StrToInt against strtol on the same texts;
//   - MatchesWildcard against fnmatch(FNM_CASEFOLD) on the same pairs;
//   - the MCI command parser, through a command that fails once parsed (an
//     alias nobody opened), so that no device is involved.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/find_file.h"
#include "platform/mci.h"
#include "platform/profile.h"
#include "platform/str_to_int.h"
#include "temp_dir.h"

namespace {

constexpr std::size_t kWinIniBytes = 1 << 20;

// A drive C whose WIN.INI is 1 MB of ordinary sections, with [Tessary] last.
class LargeWinIni {
public:
    LargeWinIni() : drive_c_env_("TESSARY_DRIVE_C", drive_c_.path().string()) {
        std::string text;
        text.reserve(kWinIniBytes + 4096);
        for (int section = 0; text.size() < kWinIniBytes; ++section) {
            text += "[Section" + std::to_string(section) + "]\r\n";
            for (int key = 0; key < 8; ++key) {
                text += "Key" + std::to_string(key) + "=some value of a typical length " +
                        std::to_string(section * 8 + key) + "\r\n";
            }
            text += "\r\n";
        }
        text += "[Tessary]\r\nMainPath=C:\\TESSARY\r\n";
        path_ = drive_c_ / "WINDOWS" / "WIN.INI";
        test_support::WriteFile(path_, text);
    }

    const std::filesystem::path& path() const { return path_; }

private:
    test_support::TempDir drive_c_;
    test_support::ScopedEnv drive_c_env_;
    std::filesystem::path path_;
};

void BM_ProfileKeyNearEndOf1MB(benchmark::State& state) {
    const LargeWinIni win_ini;
    char buffer[80];
    for (auto _ : state) {
        const std::uint32_t length =
            platform::GetProfileStringA("Tessary", "MainPath", "", buffer, sizeof buffer);
        benchmark::DoNotOptimize(length);
        if (length != 10) {
            state.SkipWithError("the key was not found");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kWinIniBytes));
}
BENCHMARK(BM_ProfileKeyNearEndOf1MB);

void BM_ReadAll1MB(benchmark::State& state) {
    const LargeWinIni win_ini;
    static char chunk[64 * 1024];
    for (auto _ : state) {
        const int fd = open(win_ini.path().c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t total = 0;
        for (ssize_t got = 0; (got = read(fd, chunk, sizeof chunk)) > 0;) {
            total += got;
        }
        close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kWinIniBytes));
}
BENCHMARK(BM_ReadAll1MB);

// Typical settings values: small decimals, an extreme, a '$' hex value and
// leading blanks.
constexpr std::array<std::string_view, 4> kNumbers = {"12", "-2147483647", "$7FFFFFFF", "   42"};

void BM_StrToInt(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string_view text : kNumbers) {
            benchmark::DoNotOptimize(platform::StrToInt(text));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNumbers.size()));
}
BENCHMARK(BM_StrToInt);

// The same conversions with strtol, with the checks a caller has to add.
void BM_Strtol(benchmark::State& state) {
    std::array<std::string, kNumbers.size()> texts;
    for (std::size_t i = 0; i < kNumbers.size(); ++i) {
        texts[i] = std::string(kNumbers[i]);
    }
    for (auto _ : state) {
        for (const std::string& text : texts) {
            const char* digits = text.c_str();
            while (*digits == ' ') {
                ++digits;
            }
            const bool hex = *digits == '$';
            char* end = nullptr;
            errno = 0;
            const long value = std::strtol(hex ? digits + 1 : digits, &end, hex ? 16 : 10);
            const bool ok = errno == 0 && *end == '\0' && value <= INT_MAX && value >= -INT_MAX;
            benchmark::DoNotOptimize(ok ? value : 0);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNumbers.size()));
}
BENCHMARK(BM_Strtol);

struct WildcardCase {
    const char* pattern;
    const char* name;
};

// Names a picture folder holds, and one pattern that makes a naive matcher
// backtrack.
constexpr std::array<WildcardCase, 4> kWildcards = {{
    {"*.BMP", "SUNRISE.bmp"},
    {"*.MID", "LULLABY.MID"},
    {"*.BMP", "a-rather-long-file-name-that-does-not-match.txt"},
    {"*a*b*c*d", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbbbc"},
}};

void BM_MatchesWildcard(benchmark::State& state) {
    for (auto _ : state) {
        for (const WildcardCase& pair : kWildcards) {
            benchmark::DoNotOptimize(platform::MatchesWildcard(pair.pattern, pair.name));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWildcards.size()));
}
BENCHMARK(BM_MatchesWildcard);

void BM_Fnmatch(benchmark::State& state) {
    for (auto _ : state) {
        for (const WildcardCase& pair : kWildcards) {
            benchmark::DoNotOptimize(fnmatch(pair.pattern, pair.name, FNM_CASEFOLD));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWildcards.size()));
}
BENCHMARK(BM_Fnmatch);

void BM_MciParseStatus(benchmark::State& state) {
    char result[128];
    for (auto _ : state) {
        const platform::MCIERROR error =
            platform::mciSendStringA("status NoSuch mode", result, sizeof result, nullptr);
        benchmark::DoNotOptimize(error);
        if (error != platform::MCIERR_INVALID_DEVICE_NAME) {
            state.SkipWithError("the command did not fail at the alias");
            break;
        }
    }
}
BENCHMARK(BM_MciParseStatus);

}  // namespace

BENCHMARK_MAIN();
