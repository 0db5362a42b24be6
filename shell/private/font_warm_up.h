// SPDX-License-Identifier: GPL-3.0-or-later
// fontconfig's start, made on a thread of its own while Qt starts.
#pragma once

#include <thread>

namespace shell {

// Loading fontconfig's configuration (some thirty XML files) and its font
// caches is the largest single cost of the window's start, and the first text
// the window measures would wait for it on the main thread. Begun before the
// QApplication is made, it runs on the second core while Qt loads its
// plugins and connects to the display; the text then finds fontconfig ready.
//
// fontconfig makes its configuration once, whichever thread asks first, so
// the window's fonts are the ones they would be without this. The thread
// reads numbers in a locale of its own: the QApplication sets the process's
// locale while the configuration is being read.
class FontConfigWarmUp {
public:
    // Begins the warm-up; with no thread to spare, or only one processor to
    // run on, nothing is done and Qt loads fontconfig itself when it first
    // needs it.
    FontConfigWarmUp() noexcept;
    ~FontConfigWarmUp();
    FontConfigWarmUp(const FontConfigWarmUp&) = delete;
    FontConfigWarmUp& operator=(const FontConfigWarmUp&) = delete;

    // Waits for the warm-up to end. Called before the first text is measured,
    // so that Qt does not load a second configuration alongside it.
    void Wait() noexcept;

private:
    std::thread thread_;
};

}  // namespace shell
