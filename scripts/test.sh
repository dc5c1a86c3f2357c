#!/usr/bin/env bash
# Sets up, builds and runs every test (with AddressSanitizer and UBSan), and
# the Windows program's tests under Wine. Tests run side by side (each has
# its own display, bus, runtime directory and, as root, mount namespace);
# KIVVLE_TEST_JOBS sets how many at once. Arguments go to ctest.
# The drive tests mount loop images and need root; without it they skip.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The first run on a machine also builds Qt for Windows (docs/benchmarks.md says
# how long): it starts as soon as its own few packages and its source are
# there, and the rest installs, builds and tests meanwhile. Niced, so that
# the tests' displays and trays keep their pace beside it.
"$root/scripts/setup.sh" --qt-windows
qt_ready=false
[ -f "$("$root/scripts/qt-windows.sh" --prefix)/.complete" ] && qt_ready=true
if ! $qt_ready; then
    "$root/scripts/qt-windows.sh" --source >/dev/null
    qt_log=$root/build-qt-windows.log
    echo "test.sh: building Qt for Windows in the background (log: $qt_log)"
    nice -n 10 "$root/scripts/qt-windows.sh" >"$qt_log" 2>&1 &
    qt_pid=$!
    trap 'kill $qt_pid 2>/dev/null || true' EXIT INT TERM
fi
"$root/scripts/setup.sh" --test

# Most tests wait on a display, a tray or a timer far more than they compute.
jobs=${KIVVLE_TEST_JOBS:-$(($(nproc) * 3))}

build_linux() {
    # The preset "test": Debug (our code unoptimised compiles faster and keeps
    # its assertions on), warnings as errors, the sanitizers, and the Windows
    # build that the Wine tests run.
    KIVVLE_PRESET=test "$root/scripts/build.sh" "$root/build-test"
}
run_tests() {
    # The test preset sets the sanitizers' options: no leak check (Qt's own
    # one-time allocations are not ours to chase here; the soak run checks
    # leaks), and UBSan stops at its first finding with a stack trace.
    (cd "$root" && ctest --preset test --parallel "$jobs" "$@")
}

if $qt_ready; then
    # The Windows program and its packages, which the Wine tests run.
    "$root/scripts/build-windows.sh" "$root/build-win"
    build_linux
    run_tests "$@"
    exit
fi

# Every test that does not need Qt for Windows runs while it builds.
status=0
build_linux
run_tests -LE windows-build "$@" || status=$?
echo "test.sh: waiting for Qt for Windows"
if ! wait $qt_pid; then
    tail -n 30 "$qt_log" >&2
    echo "test.sh: building Qt for Windows failed" >&2
    exit 1
fi
trap - EXIT INT TERM
"$root/scripts/build-windows.sh" "$root/build-win"
# Configured again: the Wine tests take the packages' paths from the Windows build.
build_linux
run_tests -L windows-build "$@" || status=$?
exit $status
