// SPDX-License-Identifier: GPL-3.0-or-later
#include "disk_image/nbd_library.h"

#include <dlfcn.h>

#include <atomic>
#include <type_traits>

namespace disk_image {
namespace {

// Every function of the table from `library_name`, or nothing. The soname
// carries the major version, so the signatures are those of the header.
std::optional<NbdLibrary> Load(const char* library_name) {
    void* handle = ::dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return std::nullopt;
    }
    NbdLibrary library;
    bool resolved = true;
    const auto resolve = [&](const char* name, auto* slot) {
        void* address = resolved ? ::dlsym(handle, name) : nullptr;
        resolved = address != nullptr;
        *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(address);
    };
#define TESSARY_NBD_RESOLVE(name) resolve(#name, &library.name);
    TESSARY_NBD_FUNCTIONS(TESSARY_NBD_RESOLVE)
#undef TESSARY_NBD_RESOLVE
    if (!resolved) {
        ::dlclose(handle);
        return std::nullopt;
    }
    return library;
}

std::atomic<const std::optional<NbdLibrary>*> g_substitute{nullptr};

}  // namespace

// No exit-time destructor may take the table from under a device that
// static storage closes later.
static_assert(std::is_trivially_destructible_v<std::optional<NbdLibrary>>);

const NbdLibrary* Nbd() {
    if (const auto* substitute = g_substitute.load(std::memory_order_acquire)) {
        return substitute->has_value() ? &**substitute : nullptr;
    }
    static const std::optional<NbdLibrary> library = Load(kNbdLibraryName);
    return library.has_value() ? &*library : nullptr;
}

namespace internal {

ScopedNbdLibraryName::ScopedNbdLibraryName(const char* library_name)
    : library_(Load(library_name)) {
    g_substitute.store(&library_, std::memory_order_release);
}

ScopedNbdLibraryName::~ScopedNbdLibraryName() {
    g_substitute.store(nullptr, std::memory_order_release);
}

}  // namespace internal
}  // namespace disk_image
