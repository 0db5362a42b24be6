// SPDX-License-Identifier: GPL-3.0-or-later
// ReplaceBootScreen's cost for one picture: the time of the call (which
// includes the flush and the rename) and the process's peak resident memory.
//
// Usage: copy_bench --make FILE BYTES   writes FILE with BYTES of noise
//        copy_bench --evict FILE...     flushes FILEs and drops them from the
//                                       page cache, so the next read is cold
//        copy_bench                     copies the working directory's one
//                                       "*.BMP" over C:\LOGO.SYS
//
// Prints copy_ms, max_rss_kb and the status line.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "bench_support.h"

namespace {

// Noise, so that no layer below can make the copy cheaper by compressing or
// deduplicating it.
int Make(const std::string& path, long size_bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        bench::Fail("cannot create " + path);
    }
    constexpr std::size_t kBlockBytes = 1 << 20;
    std::vector<std::uint64_t> block(kBlockBytes / sizeof(std::uint64_t));
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (long left = size_bytes; left > 0;) {
        for (std::uint64_t& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const auto chunk =
            static_cast<std::size_t>(std::min<long>(left, static_cast<long>(kBlockBytes)));
        if (write(fd, block.data(), chunk) != static_cast<ssize_t>(chunk)) {
            bench::Fail("cannot write " + path);
        }
        left -= static_cast<long>(chunk);
    }
    fsync(fd);
    close(fd);
    return 0;
}

int Evict(int count, char** paths) {
    for (int i = 0; i < count; ++i) {
        const int fd = open(paths[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;  // nothing cached for a file that is not there
        }
        // Dirty pages cannot be dropped: flush them first.
        fsync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (argc == 4 && first == "--make") {
        return Make(argv[2], bench::ParseLong(argv[3], "BYTES"));
    }
    if (argc >= 2 && first == "--evict") {
        return Evict(argc - 2, argv + 2);
    }
    if (argc != 1) {
        bench::Fail("usage: copy_bench --make FILE BYTES | --evict FILE... | (no arguments)");
    }
    try {
        const double start_ms = bench::NowMs();
        const std::string status = actions::ReplaceBootScreen(1);
        const double copy_ms = bench::NowMs() - start_ms;
        std::printf("copy_ms=%.3f\nmax_rss_kb=%ld\nstatus=%s\n", copy_ms, bench::SelfMaxRssKb(),
                    status.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "copy_bench: %s\n", error.what());
        return 2;
    }
}
