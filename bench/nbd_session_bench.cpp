// SPDX-License-Identifier: GPL-3.0-or-later
// The floor of one qemu-nbd session, as libnbd makes it on its own: qemu-nbd
// started by socket activation, one sector read through libnbd, the
// connection shut down and the helper reaped. What writing into an image
// through qemu-nbd costs on top of the raw path is held against it.
//
// Usage: nbd_session_bench FORMAT IMAGE   (FORMAT as QEMU names it: qcow2, vdi, ...)
//
// Prints session_ms, timed from the start of the helper to its end.

#include <libnbd.h>

#include <cstdio>
#include <string>

#include "bench_support.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        bench::Fail("usage: nbd_session_bench FORMAT IMAGE");
    }
    std::string image;
    for (const char* c = argv[2]; *c != '\0'; ++c) {
        image += *c == ',' ? std::string(",,") : std::string(1, *c);
    }
    // The options the write through the drive layer gives the helper.
    std::string options = std::string("driver=") + argv[1] +
                          (std::string(argv[1]) == "qcow2" ? ",lazy-refcounts=off" : "") +
                          ",file.driver=file,file.filename=" + image;
    std::string program = "qemu-nbd";
    std::string image_opts = "--image-opts";
    char* command[] = {program.data(), image_opts.data(), options.data(), nullptr};
    char sector[512];

    const double start_ms = bench::NowMs();
    nbd_handle* handle = nbd_create();
    if (handle == nullptr || nbd_connect_systemd_socket_activation(handle, command) != 0 ||
        nbd_pread(handle, sector, sizeof sector, 0, 0) != 0 || nbd_shutdown(handle, 0) != 0) {
        bench::Fail(std::string("nbd_session_bench: ") + nbd_get_error());
    }
    nbd_close(handle);  // waits for the helper to exit
    const double session_ms = bench::NowMs() - start_ms;
    std::printf("session_ms=%.3f\n", session_ms);
    return 0;
}
