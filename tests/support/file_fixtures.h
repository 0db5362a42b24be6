// SPDX-License-Identifier: GPL-3.0-or-later
// Test support for the file stream and boot screen tests: what a call
// raised, folder listings, recognisable file contents, a lock held the way
// another program would hold it, and a forked child for faults that must
// not hit the test process itself.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/exceptions.h"
#include "temp_dir.h"

namespace test_support {

// "<prefix><result>" when `call` returns, else "<class>: <message>" for the
// stream error it raised.
inline std::string StreamOutcome(const std::function<std::string()>& call) {
    try {
        return call();
    } catch (const platform::EFOpenError& e) {
        return std::string("EFOpenError: ") + e.what();
    } catch (const platform::EFCreateError& e) {
        return std::string("EFCreateError: ") + e.what();
    } catch (const platform::EReadError& e) {
        return std::string("EReadError: ") + e.what();
    } catch (const platform::EWriteError& e) {
        return std::string("EWriteError: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected exception: ") + e.what();
    }
}

inline std::set<std::string> Entries(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Bytes that do not repeat with any short period, so a block copied to the
// wrong place shows.
inline std::string Pattern(std::size_t size_bytes) {
    std::string bytes(size_bytes, '\0');
    for (std::size_t i = 0; i < size_bytes; ++i) {
        bytes[i] = static_cast<char>((i * 13 + i / 509) & 0xFF);
    }
    return bytes;
}

// Holds an flock on a file the way another program's stream would.
class HeldLock {
public:
    explicit HeldLock(const std::filesystem::path& path)
        : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            throw std::runtime_error("cannot lock " + path.string());
        }
    }
    ~HeldLock() { close(fd_); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

// Runs `body` in a forked child; gives its exit code, or -1 when it did not
// exit normally. Test assertions do not work in the child: it reports
// through the code.
inline int RunInChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 100;
        try {
            code = body();
        } catch (...) {
            code = 101;
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A drive C and a separate working directory, both fresh, for the life of
// the object: the layout the picture step works in.
class DriveCAndWorkDir {
public:
    const std::filesystem::path& root() const { return root_.path(); }
    const std::filesystem::path& drive_c() const { return drive_c_; }
    const std::filesystem::path& work() const { return work_; }

private:
    TempDir root_;
    std::filesystem::path drive_c_ = root_ / "drive_c";
    std::filesystem::path work_ = root_ / "work";
    bool folders_made_ =
        std::filesystem::create_directories(drive_c_) && std::filesystem::create_directories(work_);
    ScopedEnv drive_env_{"TESSARY_DRIVE_C", drive_c_.string()};
    ScopedWorkingDir cwd_{work_};
};

}  // namespace test_support
