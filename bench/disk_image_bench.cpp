// SPDX-License-Identifier: GPL-3.0-or-later
// Replacing LOGO.SYS inside a FAT disk image the way a run does: drive C is
// the image, the picture is read from a host file, and the boot screen's own
// stream calls copy it. Times the path from the stream's creation (the
// emulator guard's look, the locks, the image opened for writing, the entry
// checks) through Commit (the intent record, the checks over the whole FAT,
// the writes in their crash-safe order, the last flush); drive C is mounted
// before, as a run has mounted it to read WIN.INI. Also the process's peak
// resident memory.
//
// Usage: disk_image_bench IMAGE FILE   replaces C:\LOGO.SYS in IMAGE with FILE
//
// Prints replace_ms, max_rss_kb and the volume's description.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench_support.h"
#include "disk_image/disk_image.h"
#include "platform/dos_path.h"
#include "platform/file_stream.h"
#include "platform/qemu_nbd_search.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        bench::Fail("usage: disk_image_bench IMAGE FILE");
    }
    setenv("TESSARY_DRIVE_C", argv[1], 1);
    setenv("TESSARY_DRIVE_Z", "/", 1);
    try {
        if (!platform::DriveUsable("C:\\")) {
            bench::Fail(std::string("drive C is not mapped to ") + argv[1]);
        }
        platform::TFileStream source(std::string("Z:") + argv[2],
                                     platform::FileMode::OpenReadExclusive);
        const double start_ms = bench::NowMs();
        {
            platform::TFileStream destination("C:\\LOGO.SYS", platform::FileMode::CreateReplacing);
            destination.CopyFrom(source, source.Size());
            destination.Commit();
        }
        const double replace_ms = bench::NowMs() - start_ms;
        const auto image = disk_image::DiskImage::Open(argv[1], disk_image::ImageAccess::kReadOnly,
                                                       platform::FindQemuNbd());
        std::printf("replace_ms=%.3f\nmax_rss_kb=%ld\nvolume=%s\n", replace_ms,
                    bench::SelfMaxRssKb(), image->volume().description().c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "disk_image_bench: %s\n", error.what());
        return 2;
    }
}
