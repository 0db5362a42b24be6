// SPDX-License-Identifier: GPL-3.0-or-later
#include "font_warm_up.h"

#include <fontconfig/fontconfig.h>
#include <locale.h>
#include <malloc.h>
#include <sched.h>

namespace shell {
namespace {

void LoadFontConfig() noexcept {
    // fontconfig reads the numbers in its files with localeconv() and
    // strtod(): in a locale of this thread's own, so that the setlocale() the
    // QApplication makes meanwhile cannot change the decimal point between
    // the two.
    const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (c_locale != nullptr) {
        uselocale(c_locale);
    }
    // A configuration that fails to load fails Qt's own call the same way,
    // which then reports it.
    FcInit();
    if (c_locale != nullptr) {
        uselocale(LC_GLOBAL_LOCALE);
        freelocale(c_locale);
    }
}

// Whether the process may run on more than one processor: on one, the
// thread would only take turns with Qt's start and add its own cost.
bool MayRunOnTwoProcessors() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) > 1;
}

}  // namespace

FontConfigWarmUp::FontConfigWarmUp() noexcept {
    if (!MayRunOnTwoProcessors()) {
        return;
    }
    // In an arena of its own the thread's memory would grow a page at a
    // time, each step a change of the address space that the other
    // processor, running Qt's start, must be told of: one arena for all.
    mallopt(M_ARENA_MAX, 1);
    try {
        thread_ = std::thread(LoadFontConfig);
    } catch (...) {
        // No thread (or no memory for one): Qt loads fontconfig in its turn.
    }
}

FontConfigWarmUp::~FontConfigWarmUp() {
    Wait();
}

void FontConfigWarmUp::Wait() noexcept {
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace shell
