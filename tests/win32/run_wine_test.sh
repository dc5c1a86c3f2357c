#!/usr/bin/env bash
# Cross-builds the Windows volume queries with mingw-w64 (64 and 32 bit) and
# runs the 64-bit build under Wine against a real loop-mounted ext4 volume.
# Usage: run_wine_test.sh BUILD_DIR
# Exits 77 (skipped) without root, the cross-compiler, Wine or the disk tools.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:?build directory}
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root to loop-mount a test volume"
find_tool() { for t in "$@"; do command -v "$t" && return 0; done; return 1; }
cxx64=$(find_tool x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++) || skip "x86_64-w64-mingw32-g++ not installed"
wine64=$(find_tool /usr/lib/wine/wine64 wine64) || skip "wine64 not installed"
wineserver=$(find_tool "$(dirname "$wine64")/wineserver" wineserver) || skip "wineserver not installed"
for t in mkfs.ext4 mount umount truncate; do command -v "$t" >/dev/null || skip "$t not installed"; done

mkdir -p "$out"
flags=(-std=c++17 -O2 -Wall -Wextra -Werror -municode -static -I"$src")
sources=("$src/tests/win32/tst_win32volume.cpp" "$src/common/win32volume.cpp")
"$cxx64" "${flags[@]}" "${sources[@]}" -o "$out/tst_win32volume64.exe"
echo "built $out/tst_win32volume64.exe"

# The program itself is 32-bit; that build must at least compile and link.
if cxx32=$(find_tool i686-w64-mingw32-g++-posix i686-w64-mingw32-g++); then
    "$cxx32" "${flags[@]}" "${sources[@]}" -o "$out/tst_win32volume32.exe"
    echo "built $out/tst_win32volume32.exe"
else
    echo "note: i686-w64-mingw32-g++ not installed, 32-bit build left out"
fi

work=$(mktemp -d /tmp/kivvle-wine-XXXXXX)
mnt="$work/volume"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all LC_ALL=C.UTF-8
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    timeout 60 "$wineserver" -w 2>/dev/null || true
    if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# 4096-byte blocks: Wine counts space in 4096-byte units, so the figures
# match statvfs exactly only when the blocks are that size.
truncate -s 24M "$work/volume.img"
mkfs.ext4 -q -F -b 4096 -L ExtLabel "$work/volume.img"
mkdir -p "$mnt"
mount -o loop "$work/volume.img" "$mnt"
device=$(findmnt -n -o SOURCE --target "$mnt")
mkdir -p "$mnt/sub" "$mnt/plain"

# Wine reads a volume label from the device only for FAT, ISO 9660 and UDF;
# for any other file system it reads the file .windows-label at the drive's
# root. So M: shows this text, not the ext4 label. The "m::" link tells Wine
# the device behind M:, as winecfg does for a real disk; without it Wine 8
# fails the label query of a drive mapped to the root of a block-device mount
# (ERROR_INVALID_FUNCTION) while the space query still works.
label="Wine Daten Ä"
printf '%s\n' "$label" > "$mnt/.windows-label"

read -r blocks bavail frsize < <(stat -f -c '%b %a %S' "$mnt")
total=$((blocks * frsize))
free_caller=$((bavail * frsize))

# Wine's mount manager reads the drive links when it starts: set up the
# prefix first, stop it, then add the links.
# Bounded, so that a hanging Wine still ends here and the volume is unmounted.
timeout 180 "$wine64" wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
"$wineserver" -k 2>/dev/null || true
timeout 60 "$wineserver" -w
ln -s "$mnt" "$WINEPREFIX/dosdevices/m:"
ln -s "$device" "$WINEPREFIX/dosdevices/m::"
ln -s "$mnt/plain" "$WINEPREFIX/dosdevices/p:"
ln -s "$work/nothing-here" "$WINEPREFIX/dosdevices/n:"

status=0
timeout 120 "$wine64" "$out/tst_win32volume64.exe" "$label" "$total" "$free_caller" 2>"$work/wine.log" || status=$?
if [ "$status" -ne 0 ]; then
    echo "--- Wine's messages:"; cat "$work/wine.log"
    exit "$status"
fi

# Running the 32-bit build needs Debian's 32-bit Wine (package wine32).
if [ -f "$out/tst_win32volume32.exe" ]; then
    wine32=$(find_tool "$(dirname "$wine64")/wine" 2>/dev/null) || wine32=""
    if [ -n "$wine32" ] && [ -x "$wine32" ] && [ "$wine32" != "$wine64" ]; then
        timeout 120 "$wine32" "$out/tst_win32volume32.exe" "$label" "$total" "$free_caller"
    else
        echo "note: 32-bit Wine not installed, the 32-bit build was compiled but not run"
    fi
fi
