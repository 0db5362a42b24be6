// SPDX-License-Identifier: GPL-3.0-or-later
// The band that moves at boot: the bottom rows of a picture painted with its
// cycling palette entries.
#pragma once

#include "boot_picture/format.h"

namespace logo {

// Paints the bottom `rows` rows of the 320 by 400 picture with the entries
// from its first animated one to 255, in increasing order from left to
// right, each over an equal stretch of the width, so that as Windows 95
// rotates them the colours travel along the band. The picture must have
// animated entries.
void PaintAnimatedBand(boot_picture::IndexedPicture& picture, int rows);

}  // namespace logo
