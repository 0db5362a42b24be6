// Replacing LOGO.SYS inside a FAT disk image with the engine the FAT drive
// uses: the time of the replacement (open, check, write in its safe order
// with its three flushes) and the process's peak resident memory.
//
// Usage: disk_image_bench IMAGE FILE   replaces \LOGO.SYS in IMAGE with FILE
//
// Prints replace_ms, max_rss_kb and the volume's description.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>

#include "bench_support.h"
#include "disk_image.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        bench::Fail("usage: disk_image_bench IMAGE FILE");
    }
    const int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        bench::Fail(std::string("cannot open ") + argv[2]);
    }
    try {
        const double start_ms = bench::NowMs();
        const auto image =
            platform::fat::DiskImage::Open(argv[1], platform::fat::ImageAccess::kReadWrite);
        image->volume().ReplaceFile({}, "LOGO.SYS", static_cast<std::uint64_t>(status.st_size),
                                    [fd](std::span<std::byte> buffer) {
                                        ssize_t n;
                                        do {
                                            n = read(fd, buffer.data(), buffer.size());
                                        } while (n < 0 && errno == EINTR);
                                        if (n < 0) {
                                            throw std::runtime_error("cannot read the picture");
                                        }
                                        return static_cast<std::size_t>(n);
                                    });
        const double replace_ms = bench::NowMs() - start_ms;
        std::printf("replace_ms=%.3f\nmax_rss_kb=%ld\nvolume=%s\n", replace_ms,
                    bench::SelfMaxRssKb(), image->volume().description().c_str());
        close(fd);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "disk_image_bench: %s\n", error.what());
        return 2;
    }
}
