// SPDX-License-Identifier: GPL-3.0-or-later
// PickFile's cost over a large folder: the time of one PickFileAt call and
// the process's peak resident memory.
//
// Usage: pick_bench --populate DIR COUNT   creates COUNT empty "*.BMP" files
//        pick_bench DIR K                  picks the match at position K in DIR
//
// Prints pick_ms, max_rss_kb and the picked name.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "actions/actions.h"
#include "bench_support.h"

namespace {

int Populate(const std::string& dir, long count) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        bench::Fail("cannot create " + dir);
    }
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        bench::Fail("cannot open " + dir);
    }
    char name[32];
    for (long i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "%07ld.BMP", i);
        const int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            bench::Fail(std::string("cannot create ") + name);
        }
        close(fd);
    }
    close(dir_fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (argc == 4 && first == "--populate") {
        return Populate(argv[2], bench::ParseLong(argv[3], "COUNT"));
    }
    if (argc != 3) {
        bench::Fail("usage: pick_bench --populate DIR COUNT | pick_bench DIR K");
    }
    const std::int64_t k = bench::ParseLong(argv[2], "K");
    if (chdir(argv[1]) != 0) {
        bench::Fail(std::string("cannot enter ") + argv[1]);
    }
    const double start_ms = bench::NowMs();
    const std::string name = actions::PickFileAt("*.BMP", k);
    const double pick_ms = bench::NowMs() - start_ms;
    std::printf("pick_ms=%.4f\nmax_rss_kb=%ld\nname=%s\n", pick_ms, bench::SelfMaxRssKb(),
                name.c_str());
    return name.empty() ? 2 : 0;
}
