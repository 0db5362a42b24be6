// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/random.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

namespace platform {
namespace {

std::mt19937_64& Generator() {
    // Unseeded until Randomize runs, so a test that never seeds still draws
    // the same fixed sequence every time.
    static std::mt19937_64 generator;
    return generator;
}

void AddWords(std::vector<std::uint32_t>& words, std::uint64_t value) {
    words.push_back(static_cast<std::uint32_t>(value));
    words.push_back(static_cast<std::uint32_t>(value >> 32));
}

}  // namespace

void Randomize() {
    // Wall-clock nanoseconds tell runs apart; the steady clock and the process
    // id keep two runs apart even when the wall clock is coarse or was set back.
    std::vector<std::uint32_t> words;
    AddWords(words, static_cast<std::uint64_t>(
                        std::chrono::system_clock::now().time_since_epoch().count()));
    AddWords(words, static_cast<std::uint64_t>(
                        std::chrono::steady_clock::now().time_since_epoch().count()));
    AddWords(words, static_cast<std::uint64_t>(getpid()));
    std::seed_seq seed(words.begin(), words.end());
    Generator().seed(seed);
}

std::int32_t Random(std::int32_t range) {
    if (range < 1) {
        return 0;
    }
    std::uniform_int_distribution<std::int32_t> distribution(0, range - 1);
    return distribution(Generator());
}

}  // namespace platform
