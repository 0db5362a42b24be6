// SPDX-License-Identifier: GPL-3.0-or-later
// The status window's components, found as a screen reader finds them: by
// the names the form designer gave them.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>

#include "tessary_form.h"
#include "timer.h"

namespace shell_test {

inline QLabel* LabelOf(const shell::TTessary& form, const char* designer_name) {
    auto* label = form.findChild<QLabel*>(designer_name);
    EXPECT_NE(label, nullptr) << designer_name;
    return label;
}

// The status lines of the picture and the tune steps.
inline QString PictureStatus(const shell::TTessary& form) {
    return LabelOf(form, "Label1")->text();
}
inline QString TuneStatus(const shell::TTessary& form) {
    return LabelOf(form, "Label2")->text();
}

inline shell::TTimer* TickTimer(const shell::TTessary& form) {
    auto* timer = form.findChild<shell::TTimer*>("Timer1");
    EXPECT_NE(timer, nullptr);
    return timer;
}

}  // namespace shell_test
