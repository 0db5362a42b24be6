// SPDX-License-Identifier: GPL-3.0-or-later
// qemu-nbd, QEMU's NBD server, as a child process serving one image to this
// process alone.
//
// It is started by socket activation (LISTEN_FDS, LISTEN_PID): the listening
// socket is made in a fresh 0700 folder, our end connected to it, and the
// folder removed again, all before the helper starts, so no other process
// can reach the socket and nothing of it stays on disk. (Should this process
// be killed in the few system calls between making the folder and removing
// it, the next start removes folders whose process has gone.)
//
// The helper never outlives this process for long: it is forked from a
// thread that lives as long as the helper is wanted, and asks the kernel for
// SIGTERM when that thread (with it, the whole process, also on kill -9)
// goes. SIGTERM, not SIGKILL: qemu-nbd then closes the image in QEMU's own
// order, its metadata written and flushed, as it does when its one client
// disconnects; a SIGKILL could cut that short. qemu-nbd loses a SIGTERM that
// comes while it starts, and does not act on one while it opens the image,
// so a small watch process of its own repeats the signal until it has gone,
// and sends SIGKILL two seconds after the first: an orphaned helper is gone
// within that, whatever the image makes it do. Stop() waits for the helper
// to go by itself, then sends SIGTERM, then SIGKILL, and reaps it.
//
// What the helper writes to standard error is kept (the first 4 KiB), for
// the message when it fails ("Failed to get "write" lock").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace disk_image {

// Where qemu-nbd is, as the caller found it (this library looks nowhere
// itself): the program to run, or nothing and what was looked at, for the
// message that a format QEMU serves cannot be opened; and the qemu-img that
// reports what QEMU reads in an image before qemu-nbd serves it. The images
// that are raw files need neither.
struct QemuNbdProgram {
    std::optional<std::filesystem::path> path;
    std::string why_not = "no qemu-nbd was named";  // "there is no qemu-nbd on PATH"
    std::optional<std::filesystem::path> qemu_img;
};

// True for a helper this process started and has not reaped yet: it has
// the image open on our behalf and is nobody else's holder.
bool IsOwnHelper(pid_t pid);

class QemuNbdProcess {
public:
    // Starts `program` with `arguments` (those after the program's name) on
    // a socket of its own. Throws ImageError kIo when it cannot be started.
    QemuNbdProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
    // Stop().
    ~QemuNbdProcess();
    QemuNbdProcess(const QemuNbdProcess&) = delete;
    QemuNbdProcess& operator=(const QemuNbdProcess&) = delete;

    pid_t pid() const;
    // Our end of the connection, already connected; the caller takes it
    // (and closes it). -1 once taken.
    int TakeSocket();

    // Waits at most `timeout` for the helper to exit by itself and gives
    // what it wrote to standard error so far.
    std::string ErrorText(std::chrono::milliseconds timeout);

    // Ends the helper: waits up to `grace` for it to exit by itself (it does
    // once its client has disconnected), then sends SIGTERM and waits a
    // second, then SIGKILL; reaps it. Returns once it is gone and the thread
    // that started it has ended. Idempotent.
    void Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

private:
    struct State;
    std::unique_ptr<State> state_;
    int socket_fd_ = -1;
};

}  // namespace disk_image
