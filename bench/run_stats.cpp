// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a command line and reports what it cost: wall time, CPU time (user
// plus system, all processes) and the largest peak resident memory of any of
// its processes.
//
// Usage: run_stats [--stop-after-ms N] [--steady-from-ms N] [--keep-output]
//                  [--log FILE] -- PROGRAM ARGS... [::pipe:: PROGRAM ARGS...] [::then:: ...]
//
// "::pipe::" pipes one program into the next, "::then::" runs the next pipeline once
// the previous one has succeeded (no shell is involved in either).
// --stop-after-ms ends a single program with SIGTERM after that time;
// --steady-from-ms then also reports the CPU share between that moment and
// the stop (steady_cpu_share), read from /proc, which leaves out start-up.
// --keep-output passes the programs' output through instead of dropping it.
//
// Prints wall_ms, cpu_ms, cpu_share, max_rss_kb and exit_status; exits 2 when
// a program failed.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using Pipeline = std::vector<std::vector<std::string>>;

// The CPU time `pid` has used so far (all its threads), from /proc.
double ProcessCpuMs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold blanks; the fields after it are fixed.
    const std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(after_name + 2));
    std::string field;
    double user_ticks = 0;
    double system_ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            user_ticks = std::stod(field);
        } else if (index == 15) {
            system_ticks = std::stod(field);
            break;
        }
    }
    return (user_ticks + system_ticks) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    const bench::CommandLine line = bench::SplitCommandLine(argc, argv);
    double stop_after_ms = -1;
    double steady_from_ms = -1;
    bool keep_output = false;
    std::string log_path;
    for (std::size_t i = 0; i < line.options.size(); ++i) {
        const std::string& option = line.options[i];
        if (option == "--keep-output") {
            keep_output = true;
            continue;
        }
        if (i + 1 >= line.options.size()) {
            bench::Fail("option without a value: " + option);
        }
        const std::string& value = line.options[++i];
        if (option == "--stop-after-ms") {
            stop_after_ms = static_cast<double>(bench::ParseLong(value, "--stop-after-ms"));
        } else if (option == "--steady-from-ms") {
            steady_from_ms = static_cast<double>(bench::ParseLong(value, "--steady-from-ms"));
        } else if (option == "--log") {
            log_path = value;
        } else {
            bench::Fail("unknown option: " + option);
        }
    }

    std::vector<Pipeline> sequence(1, Pipeline(1));
    for (const std::string& word : line.program) {
        if (word == "::pipe::") {
            sequence.back().emplace_back();
        } else if (word == "::then::") {
            sequence.emplace_back(1);
        } else {
            sequence.back().back().push_back(word);
        }
    }
    for (const Pipeline& pipeline : sequence) {
        for (const auto& program : pipeline) {
            if (program.empty()) {
                bench::Fail("usage: run_stats [options] -- PROGRAM... [::pipe:: PROGRAM...]");
            }
        }
    }
    const bool single = sequence.size() == 1 && sequence.front().size() == 1;
    if ((stop_after_ms >= 0 || steady_from_ms >= 0) && !single) {
        bench::Fail("--stop-after-ms and --steady-from-ms take a single program");
    }

    const double start_ms = bench::NowMs();
    bool failed = false;
    int exit_status = 0;
    double steady_cpu_share = -1;
    for (const Pipeline& pipeline : sequence) {
        std::vector<pid_t> pids;
        int previous_read = -1;
        for (std::size_t stage = 0; stage < pipeline.size(); ++stage) {
            int fds[2] = {-1, -1};
            const bool last = stage + 1 == pipeline.size();
            if (!last && pipe2(fds, O_CLOEXEC) != 0) {
                bench::Fail("pipe failed");
            }
            bench::Launch launch;
            launch.argv = pipeline[stage];
            launch.inherit_output = keep_output;
            launch.output_path = log_path;
            launch.stdin_fd = previous_read;
            launch.stdout_fd = last ? -1 : fds[1];
            pids.push_back(bench::Start(launch));
            if (previous_read >= 0) {
                close(previous_read);
            }
            if (!last) {
                close(fds[1]);
                previous_read = fds[0];
            }
        }
        if (single && stop_after_ms >= 0) {
            double steady_start_cpu_ms = -1;
            if (steady_from_ms >= 0 &&
                bench::WaitFor(pids[0], steady_from_ms - (bench::NowMs() - start_ms)).exited) {
                bench::Fail("the program ended before " + std::to_string(steady_from_ms) + " ms");
            }
            steady_start_cpu_ms = steady_from_ms >= 0 ? ProcessCpuMs(pids[0]) : -1;
            const double remaining_ms = stop_after_ms - (bench::NowMs() - start_ms);
            bench::ChildCost cost = bench::WaitFor(pids[0], remaining_ms);
            if (!cost.exited) {
                if (steady_start_cpu_ms >= 0) {
                    const double cpu_now_ms = ProcessCpuMs(pids[0]);
                    steady_cpu_share = (cpu_now_ms - steady_start_cpu_ms) /
                                       (bench::NowMs() - start_ms - steady_from_ms);
                }
                cost = bench::Stop(pids[0]);
                // Ended by us on purpose: not a failure.
                exit_status = 0;
            } else {
                exit_status = WIFEXITED(cost.status) ? WEXITSTATUS(cost.status) : 128;
                failed = exit_status != 0;
            }
        } else {
            for (std::size_t stage = 0; stage < pids.size(); ++stage) {
                const bench::ChildCost cost = bench::WaitFor(pids[stage], -1);
                // Earlier stages of a pipeline may end by SIGPIPE when a
                // later one stops reading; that is how "| head" works.
                const bool last = stage + 1 == pids.size();
                if (last) {
                    exit_status = WIFEXITED(cost.status) ? WEXITSTATUS(cost.status) : 128;
                    failed = failed || exit_status != 0;
                } else if (WIFSIGNALED(cost.status) && WTERMSIG(cost.status) != SIGPIPE) {
                    failed = true;
                }
            }
        }
        if (failed) {
            break;
        }
    }
    const double wall_ms = bench::NowMs() - start_ms;
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    const double cpu_ms = bench::CpuMs(children);
    std::printf("wall_ms=%.3f\ncpu_ms=%.1f\ncpu_share=%.4f\nmax_rss_kb=%ld\nexit_status=%d\n",
                wall_ms, cpu_ms, cpu_ms / wall_ms, children.ru_maxrss, exit_status);
    if (steady_cpu_share >= 0) {
        std::printf("steady_cpu_share=%.4f\n", steady_cpu_share);
    }
    return failed ? 2 : 0;
}
