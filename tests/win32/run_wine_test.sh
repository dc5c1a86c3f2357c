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
flags=(-std=c++17 -O2 -Wall -Wextra -Werror -municode -static -I"$src/common")
sources=("$src/tests/win32/tst_volumeapi_win.cpp" "$src/common/volumeapi_win.cpp")
"$cxx64" "${flags[@]}" "${sources[@]}" -o "$out/tst_volumeapi_win64.exe"
echo "built $out/tst_volumeapi_win64.exe"

# The program itself is 32-bit; that build must at least compile and link.
if cxx32=$(find_tool i686-w64-mingw32-g++-posix i686-w64-mingw32-g++); then
    "$cxx32" "${flags[@]}" "${sources[@]}" -o "$out/tst_volumeapi_win32.exe"
    echo "built $out/tst_volumeapi_win32.exe"
else
    echo "note: i686-w64-mingw32-g++ not installed, 32-bit build left out"
fi

work=$(mktemp -d /tmp/kivvle-wine-XXXXXX)
mnt="$work/volume"
romnt="$work/readonly"
prefix="$work/prefix"
export LC_ALL=C.UTF-8
# Wine's service processes (services.exe, winedevice.exe, ...) outlive the
# program that started them and inherit its standard output and error: every
# Wine command here writes to files of its own, never to the test's output.
wine() { WINEPREFIX="$prefix" WINEDEBUG=-all "$@"; }

# Ends every process of the prefix: the server's own way first, then by id
# whatever was still starting when the server went.
# This script carries no WINEPREFIX of its own, so it never counts itself.
prefix_pids() {
    local environ pid
    for environ in /proc/[0-9]*/environ; do
        if grep -qzxF "WINEPREFIX=$prefix" "$environ" 2>/dev/null; then
            pid=${environ#/proc/}
            echo "${pid%/environ}"
        fi
    done
}
stop_prefix() {
    wine "$wineserver" -k 2>/dev/null || true
    wine timeout 60 "$wineserver" -w 2>/dev/null || true
    local pid
    for pid in $(prefix_pids); do
        echo "ending process $pid of the prefix, left after wineserver -k"
        kill -KILL "$pid" 2>/dev/null || true
    done
}
# A guard that ends the prefix's processes if this script is killed without
# its traps running (a time-out's SIGKILL). Its output goes nowhere.
setsid bash -c 'while kill -0 "$0" 2>/dev/null; do sleep 1; done
    WINEPREFIX="$1" "$2" -k; WINEPREFIX="$1" timeout 60 "$2" -w' "$$" "$prefix" "$wineserver" \
    </dev/null >/dev/null 2>&1 &
guard=$!
cleanup() {
    stop_prefix
    kill "$guard" 2>/dev/null || true
    if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
    if mountpoint -q "$romnt"; then umount "$romnt" || umount -l "$romnt"; fi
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

# A volume mounted read-only, with a label file written while it could be.
# (Wine 8 does not report a read-only mount as FILE_READ_ONLY_VOLUME.)
truncate -s 8M "$work/readonly.img"
mkfs.ext4 -q -F -b 4096 "$work/readonly.img"
mkdir -p "$romnt"
mount -o loop "$work/readonly.img" "$romnt"
printf '%s\n' "Nur lesen" > "$romnt/.windows-label"
mount -o remount,ro "$romnt"
ro_device=$(findmnt -n -o SOURCE --target "$romnt")
read -r blocks bavail frsize < <(stat -f -c '%b %a %S' "$romnt")
ro_total=$((blocks * frsize))
ro_free=$((bavail * frsize))

# Wine's mount manager reads the drive links when it starts: set up the
# prefix first, stop it, then add the links.
# Bounded, so that a hanging Wine still ends here and the volume is unmounted.
# A first boot that ends with the loader missing kernel32.dll (its wait for
# "wineboot --init" ended before C:\windows\system32 was filled, seen beside
# a full parallel test run) gets one more attempt in a new prefix; any other
# failure ends the test.
for attempt in 1 2; do
    wine timeout 180 "$wine64" wineboot -i >"$work/wineboot.log" 2>&1 && break
    if [ "$attempt" = 2 ] || ! grep -q "could not load kernel32.dll" "$work/wineboot.log"; then
        cat "$work/wineboot.log"
        exit 1
    fi
    echo "the prefix's first boot could not load kernel32.dll; once more with a new prefix"
    stop_prefix
    rm -rf "$prefix"
done
stop_prefix
ln -s "$mnt" "$prefix/dosdevices/m:"
ln -s "$device" "$prefix/dosdevices/m::"
ln -s "$mnt/plain" "$prefix/dosdevices/p:"
ln -s "$work/nothing-here" "$prefix/dosdevices/n:"
# O: is an optical drive, as Wine's drive types have it, on that volume.
ln -s "$romnt" "$prefix/dosdevices/o:"
ln -s "$ro_device" "$prefix/dosdevices/o::"
wine timeout 60 "$wine64" reg add 'HKLM\Software\Wine\Drives' /v o: /d cdrom /f >"$work/reg.log" 2>&1 || { cat "$work/reg.log"; exit 1; }
stop_prefix

status=0
wine timeout 120 "$wine64" "$out/tst_volumeapi_win64.exe" "$label" "$total" "$free_caller" "$ro_total" "$ro_free" \
    >"$work/wine.out" 2>"$work/wine.log" </dev/null || status=$?
cat "$work/wine.out"
if [ "$status" -ne 0 ]; then
    echo "--- Wine's messages:"; cat "$work/wine.log"
    exit "$status"
fi

# The 32-bit build runs only where this machine can execute a 32-bit
# program at all. Probe by starting one, not by looking for Wine's files: a
# kernel without 32-bit support refuses even an installed wine32. First the
# kernel, with the smallest i386 ELF program (it exits with 42), then Wine.
probe_32bit() {
    python3 - "$work/probe32.elf" <<'PY'
import struct, sys
code = bytes.fromhex("bb2a000000" "b801000000" "cd80")  # exit(42) through int 0x80
base, size = 0x08048000, 52 + 32 + 12
header = b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack("<HHIIIIIHHHHHH", 2, 3, 1, base + 84, 52, 0, 0, 52, 32, 1, 0, 0, 0)
segment = struct.pack("<IIIIIIII", 1, 0, base, base, size, size, 5, 0x1000)
open(sys.argv[1], "wb").write(header + segment + code)
PY
    chmod +x "$work/probe32.elf"
    local rc=0 out32
    out32=$("$work/probe32.elf" 2>&1) || rc=$?
    if [ "$rc" -ne 42 ]; then
        probe_out="the kernel does not run 32-bit x86 programs (a minimal i386 program gave exit code $rc${out32:+: $out32})"
        return 1
    fi
    printf '#include <cstdio>\nint main() { std::puts("32-bit ok"); }\n' >"$work/probe32.cpp"
    "$cxx32" -static "$work/probe32.cpp" -o "$work/probe32.exe"
    probe_out="no 32-bit Wine loader (package wine32) is installed"
    for loader in "$(dirname "$wine64")/wine" /usr/bin/wine; do
        [ -x "$loader" ] || continue
        # Into a file: a command substitution would wait for Wine's services too.
        rc=0
        wine timeout 120 "$loader" "$work/probe32.exe" >"$work/probe32.out" 2>&1 </dev/null || rc=$?
        out32=$(cat "$work/probe32.out")
        if [ "$rc" -eq 0 ] && [[ $out32 == *"32-bit ok"* ]]; then
            wine32=$loader
            return 0
        fi
        probe_out="$loader could not start a 32-bit program: $(printf '%s' "$out32" | tr -d '\r' | grep -v '^$' | tail -n 2 | tr '\n' ' ')"
    done
    return 1
}
if [ -f "$out/tst_volumeapi_win32.exe" ]; then
    wine32="" probe_out=""
    if probe_32bit; then
        echo "a 32-bit program started under $wine32; running the 32-bit build"
        status=0
        wine timeout 120 "$wine32" "$out/tst_volumeapi_win32.exe" "$label" "$total" "$free_caller" "$ro_total" "$ro_free" \
            >"$work/wine32.out" 2>&1 </dev/null || status=$?
        cat "$work/wine32.out"
        [ "$status" -eq 0 ] || exit "$status"
    else
        echo "note: 32-bit runs are skipped on this machine (the 32-bit build was compiled, not run): $probe_out"
    fi
fi

# Nothing of the prefix may outlive the test: it would hold the test's
# output open.
stop_prefix
sleep 1
left=$(prefix_pids)
[ -z "$left" ] || { echo "FAILED: processes of the prefix still run: $left"; exit 1; }
echo "no process of the prefix is left"
