// SPDX-License-Identifier: GPL-3.0-or-later
// libnbd, the NBD client library, reached through dlopen() on first use
// rather than linked: only images that QEMU serves need it, and users of
// raw images need neither it nor the TLS and XML libraries it pulls in.
//
// The table holds the functions the NBD device calls, typed from the
// library's own header; it is loaded at most once per process (thread-safe)
// and never unloaded.
#pragma once

#include <libnbd.h>

#include <optional>

namespace disk_image {

#define TESSARY_NBD_FUNCTIONS(X) \
    X(nbd_create)                \
    X(nbd_close)                 \
    X(nbd_get_error)             \
    X(nbd_aio_connect_socket)    \
    X(nbd_poll)                  \
    X(nbd_aio_is_ready)          \
    X(nbd_aio_is_closed)         \
    X(nbd_aio_is_dead)           \
    X(nbd_aio_pread)             \
    X(nbd_aio_pwrite)            \
    X(nbd_aio_flush)             \
    X(nbd_aio_command_completed) \
    X(nbd_aio_disconnect)        \
    X(nbd_get_size)              \
    X(nbd_is_read_only)          \
    X(nbd_can_flush)             \
    X(nbd_get_block_size)

#define TESSARY_NBD_SLOT(name) decltype(&::name) name = nullptr;

struct NbdLibrary {
    TESSARY_NBD_FUNCTIONS(TESSARY_NBD_SLOT)
};

#undef TESSARY_NBD_SLOT

// The loaded library, or null when it or one of its functions is missing;
// the first call loads it, later calls give the same answer.
const NbdLibrary* Nbd();

// The library's file name, for messages and for the install hint.
inline constexpr const char* kNbdLibraryName = "libnbd.so.0";

}  // namespace disk_image

namespace disk_image::internal {

// For tests: while it lives, Nbd() answers with the library of
// `library_name` instead (a name that does not load stands for a machine
// without libnbd). Make it only while no NBD device is open.
class ScopedNbdLibraryName {
public:
    explicit ScopedNbdLibraryName(const char* library_name);
    ~ScopedNbdLibraryName();
    ScopedNbdLibraryName(const ScopedNbdLibraryName&) = delete;
    ScopedNbdLibraryName& operator=(const ScopedNbdLibraryName&) = delete;

private:
    std::optional<NbdLibrary> library_;
};

}  // namespace disk_image::internal
