// SPDX-License-Identifier: GPL-3.0-or-later
// Starts a program and times how long it takes for its window to become
// viewable on the X display: from just before the fork to the event that makes
// the window and all its ancestors mapped (under a window manager, the map of
// the frame it was reparented into).
//
// Usage: map_watch [--timeout-ms N] [--linger-ms N] [--log FILE] -- PROGRAM ARGS...
//
// Prints map_ms; then, after lingering (so that the program settles), ends the
// program and prints its peak resident memory (max_rss_kb) and CPU time.
// Exits 0 when the window appeared, 2 otherwise.

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "bench_support.h"

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> Own(T* reply) {
    return Reply<T>(reply, &std::free);
}

xcb_atom_t InternAtom(xcb_connection_t* connection, const std::string& name) {
    const auto reply = Own(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

bool IsViewable(xcb_connection_t* connection, xcb_window_t window) {
    const auto reply = Own(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, window), nullptr));
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

// The process id the window's owner declared, or -1.
long OwnerPid(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t pid_atom) {
    const auto reply = Own(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, pid_atom, XCB_ATOM_CARDINAL, 0, 1),
        nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
        return -1;
    }
    return static_cast<long>(
        *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())));
}

}  // namespace

int main(int argc, char** argv) {
    const bench::CommandLine line = bench::SplitCommandLine(argc, argv);
    double timeout_ms = 20000;
    double linger_ms = 0;
    bench::Launch launch;
    for (std::size_t i = 0; i < line.options.size(); ++i) {
        const std::string& option = line.options[i];
        if (i + 1 >= line.options.size()) {
            bench::Fail("option without a value: " + option);
        }
        const std::string& value = line.options[++i];
        if (option == "--timeout-ms") {
            timeout_ms = static_cast<double>(bench::ParseLong(value, "--timeout-ms"));
        } else if (option == "--linger-ms") {
            linger_ms = static_cast<double>(bench::ParseLong(value, "--linger-ms"));
        } else if (option == "--log") {
            launch.output_path = value;
        } else {
            bench::Fail("unknown option: " + option);
        }
    }
    if (line.program.empty()) {
        bench::Fail("usage: map_watch [--timeout-ms N] [--linger-ms N] [--log FILE] -- PROGRAM...");
    }
    launch.argv = line.program;

    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection) != 0) {
        bench::Fail("cannot open the X display");
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number; ++i) {
        xcb_screen_next(&screens);
    }
    const xcb_window_t root = screens.data->root;
    const xcb_atom_t pid_atom = InternAtom(connection, "_NET_WM_PID");
    const std::uint32_t root_events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Checked, so that the selection is in force before the program starts.
    if (auto error = Own(xcb_request_check(
            connection, xcb_change_window_attributes_checked(connection, root, XCB_CW_EVENT_MASK,
                                                             &root_events)))) {
        bench::Fail("cannot watch the root window");
    }

    const double start_ms = bench::NowMs();
    const pid_t pid = bench::Start(launch, {xcb_get_file_descriptor(connection)});

    // Top-level windows created since the start; a window manager's frames are
    // among them but carry no process id.
    std::set<xcb_window_t> created;
    double mapped_ms = -1;
    bool ended = false;
    while (mapped_ms < 0 && !ended && bench::NowMs() - start_ms < timeout_ms) {
        pollfd watched{xcb_get_file_descriptor(connection), POLLIN, 0};
        poll(&watched, 1, 5);
        bool map_seen = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            const auto type = static_cast<std::uint8_t>(event->response_type & 0x7F);
            if (type == XCB_CREATE_NOTIFY) {
                const auto* create = reinterpret_cast<const xcb_create_notify_event_t*>(event);
                if (create->parent == root) {
                    created.insert(create->window);
                    const std::uint32_t window_events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
                    xcb_change_window_attributes(connection, create->window, XCB_CW_EVENT_MASK,
                                                 &window_events);
                }
            } else if (type == XCB_MAP_NOTIFY) {
                map_seen = true;
            } else if (type == XCB_DESTROY_NOTIFY) {
                created.erase(reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window);
            }
            std::free(event);
        }
        if (xcb_connection_has_error(connection) != 0) {
            break;
        }
        if (map_seen) {
            const double seen_ms = bench::NowMs();
            for (const xcb_window_t window : created) {
                if (OwnerPid(connection, window, pid_atom) == pid &&
                    IsViewable(connection, window)) {
                    mapped_ms = seen_ms - start_ms;
                    break;
                }
            }
        }
        int status = 0;
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    xcb_flush(connection);

    if (mapped_ms >= 0) {
        std::printf("map_ms=%.3f\n", mapped_ms);
        bench::SleepMs(linger_ms);
    }
    if (!ended) {
        const bench::ChildCost cost = bench::Stop(pid);
        std::printf("max_rss_kb=%ld\ncpu_ms=%.1f\n", cost.max_rss_kb, cost.cpu_ms);
    }
    xcb_disconnect(connection);
    if (mapped_ms < 0) {
        std::fprintf(stderr, "map_watch: no window appeared%s\n",
                     ended ? " (the program ended)" : "");
        return 2;
    }
    return 0;
}
