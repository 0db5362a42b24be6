// SPDX-License-Identifier: GPL-3.0-or-later
#include "display.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "names.h"

namespace logo {
namespace {

// An unset variable and one set to nothing both come back as "", so callers test only for empty.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Which window systems the Qt platforms to be tried reach: those
// QT_QPA_PLATFORM lists ("xcb;wayland", each maybe with ":options"), or
// X11 and Wayland when it is unset, between which Qt chooses itself.
struct Platforms {
    bool x11 = false;
    bool wayland = false;
    bool other = false;
};

// For "xcb:opt;wayland-egl" the first pass cuts the entry to "xcb" and sets x11, the second sets
// wayland by its prefix. Repeated entries change nothing, and unknown names set other.
Platforms PlatformsTried() {
    const std::string value = Env("QT_QPA_PLATFORM");
    // The view points into value, which therefore has to outlive the loop.
    std::string_view setting = value;
    Platforms platforms;
    if (setting.empty()) {
        platforms.x11 = platforms.wayland = true;
        return platforms;
    }
    while (!setting.empty()) {
        const std::size_t end = setting.find(';');
        std::string_view entry = setting.substr(0, end);
        entry = entry.substr(0, entry.find(':'));
        // The last entry has no semicolon; npos + 1 would wrap to 0 and the loop would never end,
        // so the rest becomes empty instead.
        setting = end == std::string_view::npos ? std::string_view() : setting.substr(end + 1);
        if (entry == "xcb") {
            platforms.x11 = true;
        } else if (entry.starts_with("wayland")) {
            platforms.wayland = true;
        } else if (!entry.empty()) {
            platforms.other = true;
        }
    }
    return platforms;
}

bool WaylandNamed() {
    // Taking an error code keeps exists() from throwing on an unreadable folder; the socket then
    // counts as absent.
    std::error_code ignored;
    const std::string runtime_dir = Env("XDG_RUNTIME_DIR");
    // Wayland clients fall back to the socket wayland-0 in the runtime folder when no variable
    // names one.
    return !Env("WAYLAND_DISPLAY").empty() || !Env("WAYLAND_SOCKET").empty() ||
           (!runtime_dir.empty() &&
            std::filesystem::exists(std::filesystem::path(runtime_dir) / "wayland-0", ignored));
}

}  // namespace

// Looks only at the environment and opens no display, so nullopt means that an attempt is
// worthwhile, not that it will succeed. One reachable platform is enough, and one this code does
// not know gets the benefit of the doubt.
std::optional<std::string> MissingDisplayLine() {
    const Platforms platforms = PlatformsTried();
    if (platforms.other || (platforms.x11 && !Env("DISPLAY").empty()) ||
        (platforms.wayland && WaylandNamed())) {
        return std::nullopt;
    }
    return NoDisplayLine();
}

std::string NoDisplayLine() {
    const Platforms platforms = PlatformsTried();
    // A setting such as ";" is not empty yet names no platform, which leaves all three flags false
    // and is reported here too.
    if (platforms.other || (!platforms.x11 && !platforms.wayland)) {
        return "tessary-logo: cannot open a display with QT_QPA_PLATFORM=" +
               OneLine(Env("QT_QPA_PLATFORM")) +
               "; check it or start tessary-logo from your desktop";
    }
    // With DISPLAY set the variable is not what is lacking, so the line names its value; the cases
    // below can then ask for it to be set.
    if (platforms.x11 && !Env("DISPLAY").empty()) {
        return "tessary-logo: cannot open the X display " + OneLine(Env("DISPLAY")) +
               "; check DISPLAY or start it from your desktop";
    }
    if (platforms.x11 && platforms.wayland) {
        return "tessary-logo: cannot open a display (neither X11 nor Wayland); set DISPLAY or "
               "WAYLAND_DISPLAY, or start it from your desktop";
    }
    if (platforms.wayland) {
        return "tessary-logo: cannot open the Wayland display; set WAYLAND_DISPLAY or start it "
               "from your desktop";
    }
    return "tessary-logo: cannot open the X display; set DISPLAY or start it from your desktop";
}

}  // namespace logo
