// SPDX-License-Identifier: GPL-3.0-or-later
#include "font_warm_up.h"

#include <fontconfig/fontconfig.h>
#include <locale.h>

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

}  // namespace

FontConfigWarmUp::FontConfigWarmUp() noexcept {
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
