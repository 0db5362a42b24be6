// SPDX-License-Identifier: GPL-3.0-or-later
#include "display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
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

// kNoDisplay: a platform that draws without any display (offscreen,
// minimal), which Qt can always open.
enum class WindowSystem { kX11, kWayland, kNoDisplay, kOther };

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
        } else if (entry == "offscreen" || entry == "minimal") {
            systems.push_back(WindowSystem::kNoDisplay);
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

// Whether a stream socket at `path` (in the abstract namespace when
// `abstract`) takes a connection. Never waits: a server whose backlog is
// full is there all the same.
bool UnixSocketAnswers(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.empty() || path.size() + offset >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ||
                         errno == EAGAIN || errno == EINPROGRESS;
    close(fd);
    return answers;
}

// DISPLAY is [host]:number[.screen]; only a local server (no host, or
// "unix") is asked, at the socket its number gives, which X servers on
// Linux also offer in the abstract namespace.
bool X11DisplayAnswers(std::string_view display) {
    const std::size_t colon = display.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == display.size()) {
        return false;
    }
    const std::string_view host = display.substr(0, colon);
    if (!host.empty() && host != "unix") {
        return false;
    }
    std::string_view number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    const std::string path = "/tmp/.X11-unix/X" + std::string(number);
    return UnixSocketAnswers(path, false) || UnixSocketAnswers(path, true);
}

// A Wayland client connects to WAYLAND_SOCKET (a descriptor it is given),
// else to WAYLAND_DISPLAY (wayland-0 when unset) under XDG_RUNTIME_DIR
// unless it is a path of its own.
bool WaylandDisplayAnswers(const DisplayEnvironment& environment) {
    if (!environment.wayland_socket.empty()) {
        return true;
    }
    const std::string name =
        environment.wayland_display.empty() ? "wayland-0" : environment.wayland_display;
    if (name.starts_with('/')) {
        return UnixSocketAnswers(name, false);
    }
    return !environment.xdg_runtime_dir.empty() &&
           UnixSocketAnswers(environment.xdg_runtime_dir + "/" + name, false);
}

}  // namespace

DisplayEnvironment ReadDisplayEnvironment() {
    DisplayEnvironment environment;
    environment.qt_qpa_platform = Env("QT_QPA_PLATFORM");
    environment.display = Env("DISPLAY");
    environment.wayland_display = Env("WAYLAND_DISPLAY");
    environment.wayland_socket = Env("WAYLAND_SOCKET");
    environment.xdg_runtime_dir = Env("XDG_RUNTIME_DIR");
    if (const std::string& runtime_dir = environment.xdg_runtime_dir; !runtime_dir.empty()) {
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
        if (system == WindowSystem::kOther || system == WindowSystem::kNoDisplay ||
            (system == WindowSystem::kX11 && x11_possible) ||
            (system == WindowSystem::kWayland && wayland_possible)) {
            return std::nullopt;
        }
    }
    return NoDisplayLine(environment);
}

bool DisplayAnswers(const DisplayEnvironment& environment) {
    for (const WindowSystem system : PlatformsTried(environment.qt_qpa_platform)) {
        if ((system == WindowSystem::kNoDisplay) ||
            (system == WindowSystem::kX11 && X11DisplayAnswers(environment.display)) ||
            (system == WindowSystem::kWayland && WaylandDisplayAnswers(environment))) {
            return true;
        }
    }
    return false;
}

std::string NoDisplayLine(const DisplayEnvironment& environment) {
    const std::vector<WindowSystem> systems = PlatformsTried(environment.qt_qpa_platform);
    const bool x11 = Contains(systems, WindowSystem::kX11);
    const bool wayland = Contains(systems, WindowSystem::kWayland);
    if (Contains(systems, WindowSystem::kOther) || Contains(systems, WindowSystem::kNoDisplay) ||
        systems.empty()) {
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
