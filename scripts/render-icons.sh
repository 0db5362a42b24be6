#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Renders the icon PNGs in data/icons from their sources there. The build does
# not run this: run it after changing a source and commit the PNGs with it.
#   tessary.svg     -> tessary-48.png, tessary-256.png  (rsvg-convert, Debian librsvg2-bin)
#   tessary-NN.xpm  -> tessary-window-NN.png, NN = 16, 32  (ImageMagick)
# The window icons are indexed PNGs of at most 16 colours, drawn pixel by pixel
# because the scalable drawing blurs at those sizes; they also serve as the
# 16 and 32 pixel theme icons.
set -euo pipefail

cd "$(dirname "$0")/../data/icons"
for size in 48 256; do
    rsvg-convert --width "$size" --height "$size" tessary.svg --output "tessary-$size.png"
done
for size in 16 32; do
    # -strip leaves out time stamps, so the same source gives the same bytes.
    convert "tessary-$size.xpm" -strip "PNG8:tessary-window-$size.png"
done
