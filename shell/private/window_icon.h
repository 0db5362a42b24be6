// SPDX-License-Identifier: GPL-3.0-or-later
// The status window's icon.
#pragma once

#include <QIcon>

namespace shell {

// The icon in its two sizes (32 and 16 pixels), from the PNG files compiled
// into the program. Decoded with libpng itself: Qt's image reader would
// first look through every image format plugin installed, which costs the
// window's start more than the rest of its layout. A size that cannot be
// decoded is left out.
QIcon WindowIcon();

}  // namespace shell
