#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# tessary-logo --into on a raw image, a qcow2 image (through qemu-nbd) and a
# folder: C:\LOGO.SYS reads back (with mtype inside the images) equal byte for
# byte to what tessary-logo writes to a file, and fsck.fat and qemu-img find
# the images clean. A base under an overlay is refused as the player refuses
# it, with the player's reason line, and stays byte for byte as it was.
# Usage: into_drive_test.sh TESSARY_LOGO
set -euo pipefail

logo=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-logo-into.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() {
    echo "FAIL $*" >&2
    exit 1
}

convert -size 97x61 gradient:orange-navy picture.png
"$logo" --fill picture.png expected.bmp || fail "the conversion to a file"

mkfs.fat -C raw.img 8192 >/dev/null
qemu-img convert -f raw -O qcow2 raw.img qcow2.img
mkdir folder

# target | how its LOGO.SYS is read back
while read -r target readback; do
    "$logo" --fill --into "$target" picture.png 2>err.txt || {
        cat err.txt >&2
        fail "--into $target"
    }
    [ ! -s err.txt ] || fail "--into $target said: $(cat err.txt)"
    case $readback in
        file) cp "$target/LOGO.SYS" got.bmp ;;
        mtype) mtype -i "$target" ::LOGO.SYS >got.bmp ;;
        qemu)
            qemu-img convert -f qcow2 -O raw "$target" flat.img
            mtype -i flat.img ::LOGO.SYS >got.bmp
            qemu-img check -q "$target" || fail "qemu-img check $target"
            ;;
    esac
    cmp got.bmp expected.bmp || fail "LOGO.SYS in $target differs from the file"
done <<'TABLE'
raw.img mtype
qcow2.img qemu
folder file
TABLE
fsck.fat -n raw.img >fsck.txt || {
    cat fsck.txt >&2
    fail "fsck.fat -n raw.img"
}
fsck.fat -n flat.img >fsck.txt || {
    cat fsck.txt >&2
    fail "fsck.fat -n on the qcow2 image's contents"
}

# A base with an overlay: writing it would corrupt the overlay's view.
mkfs.fat -C base.img 8192 >/dev/null
qemu-img create -q -f qcow2 -b base.img -F raw overlay.qcow2
cp base.img base.before
if "$logo" --into base.img picture.png 2>err.txt; then
    fail "--into a base with an overlay went through"
fi
grep -q "^tessary: .*base.img is the parent disk of other images" err.txt || {
    cat err.txt >&2
    fail "the refusal did not give the player's reason"
}
cmp base.img base.before || fail "the refused base changed"
echo "ok: --into writes a raw image, a qcow2 image and a folder, and refuses a base"
