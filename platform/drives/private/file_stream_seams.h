// SPDX-License-Identifier: GPL-3.0-or-later
// Switches for tests of the file streams, for conditions a test machine
// cannot make for real.
#pragma once

namespace platform::internal {

// Create-mode streams use named temporary files even where the file system
// offers anonymous ones, as they must on file systems without them.
void UseNamedTemporaryFilesOnly(bool named_only);

}  // namespace platform::internal
