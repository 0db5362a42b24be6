#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the seed corpus of disk_image_fuzzer with mkfs.fat and mtools: small
# volumes of each FAT type, raw, behind an MBR (primary and logical), in a
# fixed VHD, and one with a looping chain; and, made by qemu-img from the
# FAT12 volume, the container formats whose headers are read (qcow2 with
# and without a backing file, VDI, VMDK sparse, flat and streamOptimized,
# VHDX, dynamic VHD). Each is written in the fuzzer's sparse form (image
# size, then the 512-byte sectors that are not blank).
#
#   fuzz/make_disk_image_seeds.sh [output folder, default fuzz/corpus/disk_image_fuzzer]
set -euo pipefail
out=${1:-$(cd "$(dirname "$0")" && pwd)/corpus/disk_image_fuzzer}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
mkdir -p "$out"

# sparse IMAGE NAME: the fuzzer's input form of IMAGE, written to $out/NAME.
sparse() {
    python3 - "$1" "$out/$2" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
out = [struct.pack('<I', len(data))]
for at in range(0, len(data), 512):
    sector = data[at:at + 512]
    if sector.strip(b'\0'):
        out.append(struct.pack('<IH', at, len(sector)) + sector)
open(sys.argv[2], 'wb').write(b''.join(out))
PY
}

# fill IMAGE[@@OFFSET]: a few small files, a long name and a folder.
fill() {
    printf 'BM picture' >"$work/logo"
    printf 'MThd tune' >"$work/tune"
    printf '[General]\r\nNumPics=1\r\n' >"$work/ini"
    mcopy -i "$1" "$work/logo" ::LOGO.SYS
    mcopy -i "$1" "$work/tune" "::Song number one.midi"
    mmd -i "$1" ::TESSARY
    mcopy -i "$1" "$work/ini" ::TESSARY/TESSARY.INI
}

mkfs.fat -C "$work/fat12.img" 1440 -F 12 -i 1234ABCD --invariant >/dev/null
fill "$work/fat12.img"
sparse "$work/fat12.img" fat12_raw

mkfs.fat -C "$work/fat16.img" 16384 -F 16 -s 4 -i 1234ABCD --invariant >/dev/null
fill "$work/fat16.img"
sparse "$work/fat16.img" fat16_raw

mkfs.fat -C "$work/fat32.img" 34000 -F 32 -s 1 -i 1234ABCD --invariant >/dev/null
fill "$work/fat32.img"
sparse "$work/fat32.img" fat32_raw

# A fixed VHD: the FAT12 volume and a footer (cookie, disk type 2 at 60,
# current size at 48).
cp "$work/fat12.img" "$work/fat12.vhd"
python3 - "$work/fat12.vhd" <<'PY'
import struct, sys
path = sys.argv[1]
size = len(open(path, 'rb').read())
footer = bytearray(512)
footer[0:8] = b'conectix'
footer[48:56] = struct.pack('>Q', size)
footer[60:64] = struct.pack('>I', 2)
open(path, 'ab').write(bytes(footer))
PY
sparse "$work/fat12.vhd" fat12_fixed_vhd

# MBR: a primary FAT16 partition (type 06) at sector 63.
truncate -s 17M "$work/mbr.img"
printf 'label: dos\nstart=63, size=32768, type=6\n' | sfdisk -q "$work/mbr.img" >/dev/null 2>&1 ||
    python3 - "$work/mbr.img" 63 32768 6 <<'PY'
import struct, sys
path, start, count, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4], 0)
with open(path, 'r+b') as f:
    f.seek(446); f.write(struct.pack('<B3sB3sII', 0, b'\0\0\0', kind, b'\0\0\0', start, count))
    f.seek(510); f.write(b'\x55\xaa')
PY
mkfs.fat --offset 63 -F 16 -s 4 -i 1234ABCD --invariant "$work/mbr.img" 16384 >/dev/null
fill "$work/mbr.img@@32256"
sparse "$work/mbr.img" fat16_mbr_primary

# MBR: a Linux partition, then an extended one holding one FAT12 logical drive.
truncate -s 4M "$work/ext.img"
python3 - "$work/ext.img" <<'PY'
import struct, sys
def entry(kind, start, count):
    return struct.pack('<B3sB3sII', 0, b'\0\0\0', kind, b'\0\0\0', start, count)
with open(sys.argv[1], 'r+b') as f:
    f.seek(446); f.write(entry(0x83, 63, 2000) + entry(0x05, 2063, 6000))
    f.seek(510); f.write(b'\x55\xaa')
    f.seek(2063 * 512 + 446); f.write(entry(0x01, 63, 5900))
    f.seek(2063 * 512 + 510); f.write(b'\x55\xaa')
PY
mkfs.fat --offset 2126 -F 12 -i 1234ABCD --invariant "$work/ext.img" 2950 >/dev/null
fill "$work/ext.img@@$((2126 * 512))"
sparse "$work/ext.img" fat12_logical_drive

# FAT12 with LOGO.SYS's chain looping back on itself.
cp "$work/fat12.img" "$work/loop.img"
python3 - "$work/loop.img" <<'PY'
import sys
with open(sys.argv[1], 'r+b') as f:
    f.seek(512)
    fat = bytearray(f.read(9))
    # cluster 2 (LOGO.SYS, one cluster) now points at itself
    fat[3] = 0x02; fat[4] = (fat[4] & 0xF0)
    f.seek(512); f.write(fat)
PY
sparse "$work/loop.img" fat12_loop
# The containers QEMU serves, of the FAT12 volume.
qemu-img convert -f raw -O qcow2 "$work/fat12.img" "$work/fat12.qcow2"
sparse "$work/fat12.qcow2" fat12_qcow2
qemu-img create -q -f qcow2 -b fat12.qcow2 -F qcow2 "$work/overlay.qcow2"
sparse "$work/overlay.qcow2" qcow2_over_backing_file
qemu-img convert -f raw -O vdi "$work/fat12.img" "$work/fat12.vdi"
sparse "$work/fat12.vdi" fat12_vdi
qemu-img convert -f raw -O vmdk "$work/fat12.img" "$work/fat12.vmdk"
sparse "$work/fat12.vmdk" fat12_vmdk_sparse
qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat "$work/fat12.img" "$work/flat.vmdk"
sparse "$work/flat.vmdk" vmdk_flat_descriptor
qemu-img convert -f raw -O vmdk -o subformat=streamOptimized "$work/fat12.img" "$work/stream.vmdk"
sparse "$work/stream.vmdk" fat12_vmdk_stream_optimized
qemu-img convert -f raw -O vhdx "$work/fat12.img" "$work/fat12.vhdx"
sparse "$work/fat12.vhdx" fat12_vhdx
qemu-img convert -f raw -O vpc -o subformat=dynamic "$work/fat12.img" "$work/dynamic.vhd"
sparse "$work/dynamic.vhd" fat12_dynamic_vhd
ls -l "$out"
