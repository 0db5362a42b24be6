// SPDX-License-Identifier: GPL-3.0-or-later
#include "display.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "shell/command_line.h"

namespace shell {
namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

enum class WindowSystem { kX11, kWayland, kOther };

// The window systems of the platforms Qt would try: those QT_QPA_PLATFORM
// lists ("xcb:option;wayland" style), or, when it is unset, X11 and Wayland,
// between which Qt chooses by the session type.
std::vector<WindowSystem> PlatformsTried(std::string_view setting) {
    if (setting.empty()) {
        return {WindowSystem::kX11, WindowSystem::kWayland};
    }
    std::vector<WindowSystem> systems;
    while (!setting.empty()) {
        const std::size_t end = setting.find(';');
        std::string_view entry = setting.substr(0, end);
        setting = end == std::string_view::npos ? std::string_view() : setting.substr(end + 1);
        entry = entry.substr(0, entry.find(':'));
        if (entry == "xcb") {
            systems.push_back(WindowSystem::kX11);
        } else if (entry.starts_with("wayland")) {
            systems.push_back(WindowSystem::kWayland);
        } else if (!entry.empty()) {
            systems.push_back(WindowSystem::kOther);
        }
    }
    return systems;
}

bool Contains(const std::vector<WindowSystem>& systems, WindowSystem system) {
    for (const WindowSystem candidate : systems) {
        if (candidate == system) {
            return true;
        }
    }
    return false;
}

}  // namespace

DisplayEnvironment ReadDisplayEnvironment() {
    DisplayEnvironment environment;
    environment.qt_qpa_platform = Env("QT_QPA_PLATFORM");
    environment.display = Env("DISPLAY");
    environment.wayland_display = Env("WAYLAND_DISPLAY");
    environment.wayland_socket = Env("WAYLAND_SOCKET");
    if (const std::string runtime_dir = Env("XDG_RUNTIME_DIR"); !runtime_dir.empty()) {
        std::error_code ignored;
        environment.default_wayland_socket_exists =
            std::filesystem::exists(std::filesystem::path(runtime_dir) / "wayland-0", ignored);
    }
    return environment;
}

std::optional<std::string> MissingDisplayLine(const DisplayEnvironment& environment) {
    const bool x11_possible = !environment.display.empty();
    const bool wayland_possible = !environment.wayland_display.empty() ||
                                  !environment.wayland_socket.empty() ||
                                  environment.default_wayland_socket_exists;
    for (const WindowSystem system : PlatformsTried(environment.qt_qpa_platform)) {
        if (system == WindowSystem::kOther || (system == WindowSystem::kX11 && x11_possible) ||
            (system == WindowSystem::kWayland && wayland_possible)) {
            return std::nullopt;
        }
    }
    return NoDisplayLine(environment);
}

std::string NoDisplayLine(const DisplayEnvironment& environment) {
    const std::vector<WindowSystem> systems = PlatformsTried(environment.qt_qpa_platform);
    const bool x11 = Contains(systems, WindowSystem::kX11);
    const bool wayland = Contains(systems, WindowSystem::kWayland);
    if (Contains(systems, WindowSystem::kOther) || systems.empty()) {
        return "tessary: cannot open a display with QT_QPA_PLATFORM=" +
               PrintableText(environment.qt_qpa_platform) +
               "; check it or start tessary from your desktop";
    }
    if (x11 && !environment.display.empty()) {
        return "tessary: cannot open the X display " + PrintableText(environment.display) +
               "; check DISPLAY or start it from your desktop";
    }
    if (x11 && wayland) {
        return "tessary: cannot open a display (neither X11 nor Wayland); set DISPLAY or "
               "WAYLAND_DISPLAY, or start it from your desktop";
    }
    if (wayland) {
        return "tessary: cannot open the Wayland display; set WAYLAND_DISPLAY or start it from "
               "your desktop";
    }
    return "tessary: cannot open the X display; set DISPLAY or start it from your desktop";
}

}  // namespace shell
