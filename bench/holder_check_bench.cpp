// SPDX-License-Identifier: GPL-3.0-or-later
// The look for other programs holding a disk image, on the path a run takes:
// drive C is the image, mounted before as a run has mounted it, and the boot
// screen's stream on C:\LOGO.SYS is made and let go of without a write. Its
// creation is the claim (the turn, the locks, the look for holders) and the
// image opened for writing with the entry's checks; the look is the part
// that grows with the files open on the machine.
//
// Usage: holder_check_bench IMAGE [--not-alone]
//          times the stream's creation; --not-alone keeps one more opening
//          of the image in this process, so that the kernel cannot answer
//          for everybody else and every process's files in /proc are looked
//          through, as the look always did before it asked the kernel
//        holder_check_bench --hold FOLDER COUNT READY
//          opens COUNT files in FOLDER (made when missing), writes READY and
//          keeps them open until it is ended: a busy desktop's open files
//
// Prints create_ms and the number of open files the machine has
// (open_files, from /proc/sys/fs/file-nr).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "platform/dos_path.h"
#include "platform/file_stream.h"

namespace {

[[noreturn]] void Hold(const std::string& folder, long count, const std::string& ready) {
    // Never left behind by a driver that ends without ending it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (static_cast<rlim_t>(count) + 16 > limit.rlim_cur) {
        bench::Fail("holder_check_bench: RLIMIT_NOFILE allows only " +
                    std::to_string(limit.rlim_cur) + " open files");
    }
    for (long i = 0; i < count; ++i) {
        const std::string path = folder + "/file-" + std::to_string(i);
        if (open(path.c_str(), O_RDONLY | O_CREAT, 0600) < 0) {
            bench::Fail("holder_check_bench: cannot open " + path);
        }
    }
    std::ofstream(ready) << "ready\n";
    for (;;) {
        pause();
    }
}

long OpenFiles() {
    std::ifstream file_nr("/proc/sys/fs/file-nr");
    long allocated = 0;
    file_nr >> allocated;
    return allocated;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--hold") {
        Hold(argv[2], bench::ParseLong(argv[3], "COUNT"), argv[4]);
    }
    const bool not_alone = argc == 3 && std::string(argv[2]) == "--not-alone";
    if (argc != 2 && !not_alone) {
        bench::Fail("usage: holder_check_bench IMAGE [--not-alone] | --hold FOLDER COUNT READY");
    }
    setenv("TESSARY_DRIVE_C", argv[1], 1);
    try {
        if (!platform::DriveUsable("C:\\")) {
            bench::Fail(std::string("drive C is not mapped to ") + argv[1]);
        }
        const int other_opening = not_alone ? open(argv[1], O_RDONLY | O_CLOEXEC) : -1;
        const double start_ms = bench::NowMs();
        {
            const platform::TFileStream destination("C:\\LOGO.SYS",
                                                    platform::FileMode::CreateReplacing);
        }
        const double create_ms = bench::NowMs() - start_ms;
        if (other_opening >= 0) {
            close(other_opening);
        }
        std::printf("create_ms=%.3f\nopen_files=%ld\n", create_ms, OpenFiles());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "holder_check_bench: %s\n", error.what());
        return 2;
    }
}
