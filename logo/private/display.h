// SPDX-License-Identifier: GPL-3.0-or-later
// Whether the preview window has a display to open on, and the one line that
// says so when it has none.
#pragma once

#include <optional>
#include <string>

namespace logo {

// The line to print, without opening anything, when the environment names
// no display that the Qt platforms to be tried could use; nothing when one
// may open.
std::optional<std::string> MissingDisplayLine();

// The line for a display that was named but could not be opened.
std::string NoDisplayLine();

}  // namespace logo
