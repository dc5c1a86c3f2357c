#!/usr/bin/env bash
# scripts/qt-windows.sh lets one run at a time work in its cache folder: a
# second run waits for the first, saying so once, and then prints the prefix
# the first one installed, building nothing itself; --prefix and --source
# never wait. No Qt is built: the cache is a private folder whose source is an
# empty folder marked unpacked and whose build folder holds a small ninja file
# that "builds" until this test lets it go and "installs" one file. A run that
# went past the lock would have nothing real to fetch or build there.
#
# Exits 77 (skipped) without flock, ninja or qt6-base-dev-tools.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
script=$src/scripts/qt-windows.sh
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
for tool in flock ninja; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
dpkg-query -W qt6-base-dev-tools >/dev/null 2>&1 || skip "qt6-base-dev-tools is not installed (its version names the prefix)"

work=$(mktemp -d /tmp/kivvle-qt-lock.XXXXXX)
export KIVVLE_CACHE=$work/cache
first="" second=""
cleanup() {
    set +e
    rm -f "$work/hold-build"
    for pid in $first $second; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# wait_for WHAT COMMAND...: until COMMAND succeeds. The bound only catches a
# hang; nothing here is timed.
wait_for() {
    local what=$1
    shift
    for _ in $(seq 1200); do "$@" && return 0; sleep 0.1; done
    fail "still waiting after 120 s for $what"
}
running() { kill -0 "$1" 2>/dev/null; }

prefix=$("$script" --prefix)
[ "${prefix#"$KIVVLE_CACHE"/}" != "$prefix" ] || fail "--prefix printed $prefix, not a folder in $KIVVLE_CACHE"
name=$(basename "$prefix")           # qt-VERSION-TARGET-KEY
build=$KIVVLE_CACHE/build-${name%-*} # build-qt-VERSION-TARGET
mkdir -p "$build/src" "$build/build-${name##*-}"
touch "$build/src/.unpacked"
touch "$work/hold-build"
cat >"$build/build-${name##*-}/build.ninja" <<EOF
rule hold
  command = echo run >>"$work/builds" && while [ -e "$work/hold-build" ]; do sleep 0.1; done && touch \$out
build built: hold
default built
rule install
  command = mkdir -p "\$\$DESTDIR$prefix/bin" && touch "\$\$DESTDIR$prefix/bin/Qt6Core.dll"
build install: install | built
EOF

echo "== a first run builds and holds the lock"
"$script" >"$work/first.out" 2>"$work/first.err" &
first=$!
wait_for "the first run's build to start" test -s "$work/builds"
[ -e "$KIVVLE_CACHE/qt-windows.lock" ] || fail "no lock file in the cache"
running "$first" || fail "the first run ended while its build was held"

echo "== --prefix and --source while it builds"
out=$(timeout 120 "$script" --prefix) || fail "--prefix exited $? while the lock was held"
[ "$out" = "$prefix" ] || fail "--prefix printed '$out' while the lock was held"
status=0
out=$(timeout 120 "$script" --source 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "--source exited $status while the lock was held: $out"
echo "  --source: $out"

echo "== a second run waits"
"$script" >"$work/second.out" 2>"$work/second.err" &
second=$!
wait_for "the second run to say that it waits" grep -q "waiting" "$work/second.err"
# The first run's build cannot end while hold-build exists, so nothing can
# have been installed for the second run to find yet.
running "$second" || fail "the second run ended while the first one still built: $(cat "$work/second.out" "$work/second.err")"
[ ! -s "$work/second.out" ] || fail "the second run printed '$(cat "$work/second.out")' while the first one still built"
[ ! -e "$prefix/.complete" ] || fail "Qt counted as installed while its build was held"

echo "== the first run's build ends"
rm "$work/hold-build"
wait_for "the first run to end" eval '! running "$first"'
status=0
wait "$first" || status=$?
first=""
[ "$status" -eq 0 ] || fail "the first run exited $status: $(tail -5 "$work/first.err")"
[ "$(tail -n1 "$work/first.out")" = "$prefix" ] || fail "the first run printed '$(cat "$work/first.out")'"
[ -f "$prefix/.complete" ] && [ -f "$prefix/bin/Qt6Core.dll" ] || fail "the first run installed nothing into $prefix"

wait_for "the second run to end" eval '! running "$second"'
status=0
wait "$second" || status=$?
second=""
echo "  the second run said:"
sed 's/^/    /' "$work/second.err"
[ "$status" -eq 0 ] || fail "the second run exited $status"
[ "$(cat "$work/second.out")" = "$prefix" ] || fail "the second run printed '$(cat "$work/second.out")', not the prefix alone"
[ "$(grep -c "waiting" "$work/second.err")" -eq 1 ] || fail "the second run did not say exactly once that it waits"
! grep -q "building\|configuring\|installing" "$work/second.err" || fail "the second run built too"
[ "$(wc -l <"$work/builds")" -eq 1 ] || fail "the build ran $(wc -l <"$work/builds") times"
echo "the second run waited for the first and took its Qt"
