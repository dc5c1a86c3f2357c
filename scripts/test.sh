#!/usr/bin/env bash
# Sets up, builds and runs every test (with AddressSanitizer and UBSan), and
# the Windows program's tests under Wine.
# The drive tests mount loop images and need root; without it they skip.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --test
# The Windows program and the zip, which the Wine tests run; the first run on
# a machine also builds Qt for Windows (about 35 minutes, then cached).
"$root/scripts/build-windows.sh" "$root/build-win"
# Debug: our code unoptimised compiles faster and keeps its assertions on.
"$root/scripts/build.sh" "$root/build-test" -DCMAKE_BUILD_TYPE=Debug -DKIVVLE_WERROR=ON -DKIVVLE_SANITIZE=ON \
    -DKIVVLE_WINDOWS_BUILD="$root/build-win"
# Qt's own one-time allocations are not ours to chase here; the soak run checks leaks.
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$root/build-test"
ctest --output-on-failure --timeout 600 "$@"
