// SPDX-License-Identifier: GPL-3.0-or-later
// The program's standard streams, which a caller may have closed or may stop
// reading at any moment.
#pragma once

#include <string_view>

namespace shell {

// Writes what it can: a closed or broken stream loses the text, never the
// program.
void WriteText(int fd, std::string_view text);

// A standard stream the caller closed would hand its number to the next
// file opened, and a message meant for stderr would land in that file (a new
// LOGO.SYS, say). Each closed one is opened on /dev/null instead.
void KeepStandardStreamsOpen();

}  // namespace shell
