#!/usr/bin/env bash
# Cross-builds the Windows single-instance layer's Win32 part with mingw-w64
# and runs its checks (tst_instanceapi_win.cpp) under Wine, in a fresh prefix.
# Usage: run_instance_test.sh BUILD_DIR
# Exits 77 (skipped) without the cross-compiler or Wine.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:?build directory}
skip() { echo "SKIP: $*"; exit 77; }

find_tool() { for t in "$@"; do command -v "$t" && return 0; done; return 1; }
cxx64=$(find_tool x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++) || skip "x86_64-w64-mingw32-g++ not installed"
wine64=$(find_tool /usr/lib/wine/wine64 wine64) || skip "wine64 not installed"
wineserver=$(find_tool "$(dirname "$wine64")/wineserver" wineserver) || skip "wineserver not installed"

mkdir -p "$out"
"$cxx64" -std=c++17 -O2 -Wall -Wextra -Werror -municode -static -I"$src/singleapplication" \
    "$src/tests/win32/tst_instanceapi_win.cpp" "$src/singleapplication/instanceapi_win.cpp" -ladvapi32 \
    -o "$out/tst_instanceapi_win.exe"
echo "built $out/tst_instanceapi_win.exe"

work=$(mktemp -d /tmp/kivvle-wine-instance-XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    timeout 60 "$wineserver" -w 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# Bounded, so that a hanging Wine still ends here. A first boot that ends
# with the loader missing kernel32.dll (its wait for "wineboot --init" ended
# before C:\windows\system32 was filled, seen beside a full parallel test
# run) gets one more attempt in a new prefix; any other failure ends the test.
for attempt in 1 2; do
    timeout 180 "$wine64" wineboot -i >"$work/wineboot.log" 2>&1 && break
    if [ "$attempt" = 2 ] || ! grep -q "could not load kernel32.dll" "$work/wineboot.log"; then
        cat "$work/wineboot.log"
        exit 1
    fi
    echo "the prefix's first boot could not load kernel32.dll; once more with a new prefix"
    "$wineserver" -k 2>/dev/null || true
    timeout 60 "$wineserver" -w 2>/dev/null || true
    rm -rf "$WINEPREFIX"
done
timeout 180 "$wine64" "$out/tst_instanceapi_win.exe"
