// SPDX-License-Identifier: GPL-3.0-or-later
// Times how long a program takes to start the command it is given: from
// just before the fork to the moment the command runs, which the command
// (this same helper, started with --stamp) writes down on the shared
// monotonic clock as its first act.
//
// Usage: command_start --stamp FILE
//        command_start --stamp-file FILE [--timeout-ms N] [--log FILE] -- PROGRAM ARGS...
//
// The second form prints command_ms, then ends the program (SIGTERM) and
// prints its peak resident memory (max_rss_kb). Exits 0 when the command ran,
// 2 otherwise.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"

namespace {

int Stamp(const std::string& path) {
    const double now_ms = bench::NowMs();
    const std::string part = path + ".part";
    {
        std::ofstream out(part);
        out.precision(17);
        out << now_ms << "\n";
    }
    std::filesystem::rename(part, path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--stamp") {
        return Stamp(argv[2]);
    }
    const bench::CommandLine line = bench::SplitCommandLine(argc, argv);
    double timeout_ms = 20000;
    std::string stamp_path;
    bench::Launch launch;
    for (std::size_t i = 0; i < line.options.size(); ++i) {
        const std::string& option = line.options[i];
        if (i + 1 >= line.options.size()) {
            bench::Fail("option without a value: " + option);
        }
        const std::string& value = line.options[++i];
        if (option == "--timeout-ms") {
            timeout_ms = static_cast<double>(bench::ParseLong(value, "--timeout-ms"));
        } else if (option == "--stamp-file") {
            stamp_path = value;
        } else if (option == "--log") {
            launch.output_path = value;
        } else {
            bench::Fail("unknown option: " + option);
        }
    }
    if (line.program.empty() || stamp_path.empty()) {
        bench::Fail("usage: command_start --stamp-file FILE [options] -- PROGRAM ARGS...");
    }
    std::filesystem::remove(stamp_path);
    launch.argv = line.program;
    const double start_ms = bench::NowMs();
    const pid_t pid = bench::Start(launch);
    const double deadline_ms = start_ms + timeout_ms;
    while (!std::filesystem::exists(stamp_path) && bench::NowMs() < deadline_ms) {
        bench::SleepMs(0.5);
    }
    double stamp_ms = -1;
    std::ifstream(stamp_path) >> stamp_ms;
    const bench::ChildCost cost = bench::Stop(pid);
    if (stamp_ms < 0) {
        std::fprintf(stderr, "the command did not start\n");
        return 2;
    }
    std::printf("command_ms=%.3f\nmax_rss_kb=%ld\n", stamp_ms - start_ms, cost.max_rss_kb);
    return 0;
}
