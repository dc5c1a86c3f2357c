#!/usr/bin/env bash
# The full soak run: 30,000 ticks with drives appearing, vanishing and turning
# low, warnings switched on and off, then 1,000 hand-offs in a row to one
# instance. Once under AddressSanitizer + LeakSanitizer (no leak allowed),
# once in a plain Release build for the resident size over time.
#
#   ./bench/soak.sh              (about ten minutes; the test command runs a short form)
#
# KIVVLE_SOAK_TICKS / KIVVLE_SOAK_HANDOFFS change the counts; the build
# folders are KIVVLE_SOAK_BUILD (default build-soak) and
# KIVVLE_SOAK_PLAIN_BUILD (default build-soak-plain).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export KIVVLE_SOAK_TICKS=${KIVVLE_SOAK_TICKS:-30000}
export KIVVLE_SOAK_HANDOFFS=${KIVVLE_SOAK_HANDOFFS:-1000}
sanitized=${KIVVLE_SOAK_BUILD:-$root/build-soak}
plain=${KIVVLE_SOAK_PLAIN_BUILD:-$root/build-soak-plain}

"$root/scripts/setup.sh" --test
echo "building $sanitized (sanitizers) and $plain (Release)"
cmake -S "$root" -B "$sanitized" --preset soak >/dev/null
cmake --build "$sanitized" --parallel "$(nproc)" --target tst_soak >/dev/null
cmake -S "$root" -B "$plain" --preset soak-plain >/dev/null
cmake --build "$plain" --parallel "$(nproc)" --target tst_soak >/dev/null

work=$(mktemp -d /tmp/kivvle-soak.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The environment the test command gives the test: offscreen, private folders.
run() { # run NAME BINARY
    local dir="$work/$1"
    mkdir -p "$dir/config" && mkdir -m 700 "$dir/runtime"
    local status=0
    env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/config" \
        DBUS_SESSION_BUS_ADDRESS=disabled: LC_ALL=C.UTF-8 \
        ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        LSAN_OPTIONS="suppressions=$root/tests/soak/lsan.supp:print_suppressions=0" \
        "$2" >"$dir/log" 2>&1 || status=$?
    sed -n -e 's/^QINFO  : TestSoak::[a-zA-Z]*() //p; t' \
        -e '/^FAIL/,/Loc:/p; /LeakSanitizer\|AddressSanitizer\|runtime error/p; /^Totals/p' "$dir/log"
    return $status
}

status=0
echo
echo "== under AddressSanitizer + LeakSanitizer: $KIVVLE_SOAK_TICKS ticks, $KIVVLE_SOAK_HANDOFFS hand-offs"
SECONDS=0
run sanitized "$sanitized/tests/soak/tst_soak" || status=1
echo "($SECONDS s; resident size here includes the sanitizer's quarantine of freed memory)"
echo
echo "== plain Release build: $KIVVLE_SOAK_TICKS ticks, $KIVVLE_SOAK_HANDOFFS hand-offs"
SECONDS=0
run plain "$plain/tests/soak/tst_soak" || status=1
echo "($SECONDS s)"
echo
[ $status -eq 0 ] && echo "soak run clean" || echo "soak run FAILED"
exit $status
