// SPDX-License-Identifier: GPL-3.0-or-later
#include "fluidsynth_library.h"

#include <dlfcn.h>

#include <atomic>
#include <type_traits>

namespace platform {
namespace {

// The sonames of the libraries the program was built against: another major
// version could differ in the functions' signatures.
constexpr const char* kFluidSynthLibraryName = "libfluidsynth.so.3";
constexpr const char* kPulseLibraryName = "libpulse.so.0";
constexpr const char* kAlsaLibraryName = "libasound.so.2";
constexpr const char* kGlibLibraryName = "libglib-2.0.so.0";

template <typename Slot>
bool Resolve(void* handle, const char* name, Slot* slot) {
    void* address = ::dlsym(handle, name);
    if (address == nullptr) {
        return false;
    }
    *slot = reinterpret_cast<Slot>(address);
    return true;
}

// Stops at the first missing name.
#define TESSARY_RESOLVE(name) resolved = resolved && Resolve(handle, #name, &table.name);

// The library of `library_name` with every function of its table, or nothing.
template <typename Library, typename ResolveAll>
std::optional<Library> Load(const char* library_name, ResolveAll resolve_all) {
    void* handle = ::dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return std::nullopt;
    }
    Library library;
    if (!resolve_all(handle, library)) {
        ::dlclose(handle);
        return std::nullopt;
    }
    return library;
}

std::optional<FluidSynthLibrary> LoadFluidSynth(const char* library_name) {
    return Load<FluidSynthLibrary>(library_name, [](void* handle, FluidSynthLibrary& table) {
        bool resolved = true;
        TESSARY_FLUIDSYNTH_FUNCTIONS(TESSARY_RESOLVE)
        return resolved;
    });
}

std::atomic<const std::optional<FluidSynthLibrary>*> g_fluidsynth_substitute{nullptr};

}  // namespace

// No exit-time destructor may take a table from under a device that static
// storage closes later.
static_assert(std::is_trivially_destructible_v<std::optional<FluidSynthLibrary>>);
static_assert(std::is_trivially_destructible_v<std::optional<PulseLibrary>>);
static_assert(std::is_trivially_destructible_v<std::optional<AlsaLibrary>>);
static_assert(std::is_trivially_destructible_v<std::optional<GlibLibrary>>);

const FluidSynthLibrary* FluidSynth() {
    if (const auto* substitute = g_fluidsynth_substitute.load(std::memory_order_acquire)) {
        return substitute->has_value() ? &**substitute : nullptr;
    }
    static const std::optional<FluidSynthLibrary> library = LoadFluidSynth(kFluidSynthLibraryName);
    return library.has_value() ? &*library : nullptr;
}

const PulseLibrary* Pulse() {
    static const std::optional<PulseLibrary> library =
        Load<PulseLibrary>(kPulseLibraryName, [](void* handle, PulseLibrary& table) {
            bool resolved = true;
            TESSARY_PULSE_FUNCTIONS(TESSARY_RESOLVE)
            return resolved;
        });
    return library.has_value() ? &*library : nullptr;
}

const AlsaLibrary* Alsa() {
    static const std::optional<AlsaLibrary> library =
        Load<AlsaLibrary>(kAlsaLibraryName, [](void* handle, AlsaLibrary& table) {
            bool resolved = true;
            TESSARY_ALSA_FUNCTIONS(TESSARY_RESOLVE)
            return resolved;
        });
    return library.has_value() ? &*library : nullptr;
}

const GlibLibrary* Glib() {
    static const std::optional<GlibLibrary> library =
        Load<GlibLibrary>(kGlibLibraryName, [](void* handle, GlibLibrary& table) {
            bool resolved = true;
            TESSARY_GLIB_FUNCTIONS(TESSARY_RESOLVE)
            return resolved;
        });
    return library.has_value() ? &*library : nullptr;
}

#undef TESSARY_RESOLVE

namespace internal {

ScopedFluidSynthLibraryName::ScopedFluidSynthLibraryName(const char* library_name)
    : library_(LoadFluidSynth(library_name)) {
    g_fluidsynth_substitute.store(&library_, std::memory_order_release);
}

ScopedFluidSynthLibraryName::~ScopedFluidSynthLibraryName() {
    g_fluidsynth_substitute.store(nullptr, std::memory_order_release);
}

}  // namespace internal
}  // namespace platform
