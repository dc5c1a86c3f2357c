#!/usr/bin/env bash
# Builds the Windows program KivvleHelper.exe from the same sources, with
# Debian's mingw-w64 and Qt for Windows (scripts/qt-windows.sh builds that
# Qt once per machine; docs/benchmarks.md says how long), warnings as errors.
# Also builds the Windows programs of the Wine tests, and for users the zip
# and the installer (an MSI, with msitools' wixl).
#
#   scripts/build-windows.sh [BUILD_DIR [cmake options...]]     (default: build-win)
#
# Prints the paths of the program, the zip and the installer. BUILD_DIR/bin is a folder that
# runs as it is: the program, the test programs, the Qt and runtime DLLs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-win}
[ $# -gt 0 ] && shift
"$root/scripts/setup.sh" --test
qt=$("$root/scripts/qt-windows.sh" | tail -n1)
[ -f "$qt/.complete" ] || { echo "build-windows: no Qt for Windows in $qt" >&2; exit 1; }

. "$root/scripts/lib/ccache.sh"
# The preset takes Qt's prefix from the environment: it is known only now.
KIVVLE_QT_WINDOWS=$qt cmake -S "$root" -B "$dir" --preset windows "${ccache_options[@]}" "$@" >/dev/null
cmake --build "$dir" --parallel "${KIVVLE_BUILD_JOBS:-$(nproc)}"
(cd "$dir" && cpack -G ZIP >/dev/null)
echo "$dir/bin/KivvleHelper.exe"
ls "$dir"/kivvle-helper-*-win64.zip "$dir"/kivvle-helper-*-win64.msi
