// SPDX-License-Identifier: GPL-3.0-or-later
// Which environments have no display to open, judged before Qt is asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display.h"

namespace {

struct Case {
    std::string name;
    shell::DisplayEnvironment environment;
    std::string line;  // "" when a display may be there
};

TEST(MissingDisplayLineTest, NamesTheWindowSystemsQtWouldTry) {
    const std::string x_line =
        "tessary: cannot open the X display; set DISPLAY or start it from your desktop";
    const std::string wayland_line =
        "tessary: cannot open the Wayland display; set WAYLAND_DISPLAY or start it from your "
        "desktop";
    const std::string either_line =
        "tessary: cannot open a display (neither X11 nor Wayland); set DISPLAY or "
        "WAYLAND_DISPLAY, or start it from your desktop";
    const std::vector<Case> cases = {
        {"nothing set", {}, either_line},
        {"X11 session", {.display = ":0"}, ""},
        {"Wayland session", {.wayland_display = "wayland-1"}, ""},
        {"Wayland by its socket", {.wayland_socket = "5"}, ""},
        {"Wayland by its default socket", {.default_wayland_socket_exists = true}, ""},
        {"xcb asked, only Wayland there",
         {.qt_qpa_platform = "xcb", .wayland_display = "w"},
         x_line},
        {"xcb with an option", {.qt_qpa_platform = "xcb:nograb", .display = ":0"}, ""},
        {"wayland asked, only X11 there",
         {.qt_qpa_platform = "wayland", .display = ":0"},
         wayland_line},
        {"wayland-egl asked, nothing there", {.qt_qpa_platform = "wayland-egl"}, wayland_line},
        {"either asked, X11 there", {.qt_qpa_platform = "wayland;xcb", .display = ":0"}, ""},
        {"either asked, nothing there", {.qt_qpa_platform = "wayland;xcb"}, either_line},
        {"offscreen needs no display", {.qt_qpa_platform = "offscreen"}, ""},
        {"another platform is Qt's to judge", {.qt_qpa_platform = "vnc"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell::MissingDisplayLine(c.environment).value_or(""), c.line);
    }
}

TEST(NoDisplayLineTest, NamesTheDisplayQtCouldNotOpen) {
    EXPECT_EQ(shell::NoDisplayLine({.display = ":7"}),
              "tessary: cannot open the X display :7; check DISPLAY or start it from your "
              "desktop");
    EXPECT_EQ(shell::NoDisplayLine({.qt_qpa_platform = "vnc\x1b"}),
              "tessary: cannot open a display with QT_QPA_PLATFORM=vnc?; check it or start "
              "tessary from your desktop");
}

}  // namespace
