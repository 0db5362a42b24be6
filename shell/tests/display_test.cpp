// SPDX-License-Identifier: GPL-3.0-or-later
// Which environments have no display to open, judged before Qt is asked.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "display.h"

namespace {

struct Case {
    std::string name;
    shell::DisplayEnvironment environment;
    std::string line;  // "" when a display may be there
};

// Checks the choice between three messages: one for X11, one for Wayland, and one for when either
// could have served.
TEST(MissingDisplayLineTest, NamesTheWindowSystemsQtWouldTry) {
    const std::string x_line =
        "tessary: cannot open the X display; set DISPLAY or start it from your desktop";
    const std::string wayland_line =
        "tessary: cannot open the Wayland display; set WAYLAND_DISPLAY or start it from your "
        "desktop";
    const std::string either_line =
        "tessary: cannot open a display (neither X11 nor Wayland); set DISPLAY or "
        "WAYLAND_DISPLAY, or start it from your desktop";
    // Each row sets just the variables it is about and leaves the rest at their defaults.
    // Designated initialisers must follow the order in which DisplayEnvironment declares its
    // fields. A named platform narrows what counts: with "xcb" asked, a set WAYLAND_DISPLAY does
    // not help and the X line is expected, while "wayland;xcb" is content with either.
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
        // value_or lets a row write "" for no message; it also means that a missing line and an
        // empty one compare as equal here.
        EXPECT_EQ(shell::MissingDisplayLine(c.environment).value_or(""), c.line);
    }
}

TEST(NoDisplayLineTest, NamesTheDisplayQtCouldNotOpen) {
    EXPECT_EQ(shell::NoDisplayLine({.display = ":7"}),
              "tessary: cannot open the X display :7; check DISPLAY or start it from your "
              "desktop");
    // The platform's name is repeated in the message with its control character turned into '?',
    // so "vnc\x1b" is shown as "vnc?".
    EXPECT_EQ(shell::NoDisplayLine({.qt_qpa_platform = "vnc\x1b"}),
              "tessary: cannot open a display with QT_QPA_PLATFORM=vnc?; check it or start "
              "tessary from your desktop");
}

}  // namespace

namespace {

// A Unix stream socket bound at `path`; listening, or (as a server that has
// gone leaves it) a file nobody listens on any more.
int BindSocket(const std::filesystem::path& path, bool listening) {
    // Returns the open descriptor when listening, which the caller must close, and -1 when not, as
    // that descriptor is closed here already.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above and at most size - 1 bytes are copied, so the path stays
    // null-terminated. A path too long for sun_path would be cut short, so tests need a short
    // folder name.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    if (listening) {
        // Nobody calls accept: the kernel completes a connection to a listening Unix socket by
        // itself while the queue has room. Connections stay in that queue, which is small here.
        EXPECT_EQ(listen(fd, 1), 0);
        return fd;
    }
    // Closing the descriptor does not remove the socket's file, which is just the state left by a
    // server that has gone.
    close(fd);
    return -1;
}

struct AnswerCase {
    std::string name;
    shell::DisplayEnvironment environment;
    bool answers;
};

// What decides whether a run does its work before Qt starts: a socket that
// is only a file left behind must not count, nor a display that cannot be
// asked so cheaply.
TEST(DisplayAnswersTest, OnlyAServedSocketOrNoDisplayAtAll) {
    // mkdtemp writes the folder's real name over the X's, so this must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/tessary-display-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    // Has to stay open until the loop below has finished; once closed, "live" would be no
    // different from "gone".
    const int live = BindSocket(dir / "live", true);
    BindSocket(dir / "gone", false);
    const std::string runtime_dir = dir.string();
    // A relative Wayland name needs the runtime folder to be found, so "live" alone is expected to
    // fail while its full path succeeds. The xcb row has a served Wayland socket and must still be
    // false, as only the platform asked for counts. The rows with ":4093" rely on no X server
    // having that number on the machine that runs the test.
    const std::vector<AnswerCase> cases = {
        {"Wayland socket served",
         {.wayland_display = "live", .xdg_runtime_dir = runtime_dir},
         true},
        {"Wayland socket by its path", {.wayland_display = (dir / "live").string()}, true},
        {"Wayland socket left behind",
         {.wayland_display = "gone", .xdg_runtime_dir = runtime_dir},
         false},
        {"Wayland socket missing",
         {.wayland_display = "none", .xdg_runtime_dir = runtime_dir},
         false},
        {"Wayland named, no runtime folder", {.wayland_display = "live"}, false},
        {"Wayland by a descriptor given", {.wayland_socket = "5"}, true},
        {"served Wayland, but xcb asked",
         {.qt_qpa_platform = "xcb",
          .display = ":4093",
          .wayland_display = "live",
          .xdg_runtime_dir = runtime_dir},
         false},
        {"X display nobody serves", {.qt_qpa_platform = "xcb", .display = ":4093"}, false},
        {"remote X display", {.qt_qpa_platform = "xcb", .display = "example.org:0"}, false},
        {"X display malformed", {.qt_qpa_platform = "xcb", .display = ":x"}, false},
        {"offscreen", {.qt_qpa_platform = "offscreen"}, true},
        {"minimal", {.qt_qpa_platform = "minimal"}, true},
        {"another platform", {.qt_qpa_platform = "vnc"}, false},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell::DisplayAnswers(c.environment), c.answers);
    }
    close(live);
    // Also removes both socket files, which outlive their descriptors.
    std::filesystem::remove_all(dir);
}

}  // namespace
