// SPDX-License-Identifier: GPL-3.0-or-later
// Whether the window can be shown at all, asked before anything else is
// done: a run that can never show its window must not change the boot
// picture either.
#pragma once

#include <optional>
#include <string>

namespace shell {

// The environment variables the answer depends on, as read from the process
// (an unset variable is empty).
struct DisplayEnvironment {
    std::string qt_qpa_platform{};
    std::string display{};
    std::string wayland_display{};
    std::string wayland_socket{};
    // Whether $XDG_RUNTIME_DIR/wayland-0, the socket a Wayland client tries
    // when WAYLAND_DISPLAY is unset, exists.
    bool default_wayland_socket_exists = false;
    std::string xdg_runtime_dir{};
};

DisplayEnvironment ReadDisplayEnvironment();

// The line (without newline) to print when none of the window systems Qt
// would try has a display to open, else nothing. Only X11 and Wayland are
// judged from the environment; any other platform a user names (offscreen,
// vnc, ...) is left to Qt, and `NoDisplayLine` tells its failure.
std::optional<std::string> MissingDisplayLine(const DisplayEnvironment& environment);

// Whether a display Qt would try is known to answer, asked without starting
// Qt: a local X server's or Wayland compositor's socket takes a connection,
// or the platform needs no display at all. False when that cannot be told
// so cheaply (a remote X display, a platform of another kind): Qt's own
// start then finds out.
bool DisplayAnswers(const DisplayEnvironment& environment);

// The line to print when Qt itself could not open the platform named by the
// environment (a display that is set but does not answer).
std::string NoDisplayLine(const DisplayEnvironment& environment);

}  // namespace shell
