#!/usr/bin/env bash
# Builds the Debian package and checks it as Debian does: lintian, and
# desktop-file-validate on every desktop entry in it. Changes nothing on the
# machine (no root needed).
#
#   package-lint.sh [BUILD_DIR]    (default: build-package; a plain Release build)
#
# Exits 77 (skipped) without lintian or desktop-file-validate.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}
for tool in lintian desktop-file-validate; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh --test installs it)"; exit 77; }
done
. "$root/scripts/lib/package.sh"

# One build of the package at a time in a folder (package-check.sh uses it too).
mkdir -p "$build"
exec 9>"$build/.package.lock"
flock -w 900 9 || { echo "another package build holds $build" >&2; exit 1; }
echo "== building the package in $build"
build_package "$build"
echo "== $(basename "$deb")"

work=$(mktemp -d /tmp/kivvle-lint.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0

# Every tag of severity warning or error fails. Accepted, and why:
#  - no tag is accepted at present.
echo "== lintian"
lint=0
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || lint=$?
grep -v "running with root privileges is not recommended" "$work/lintian.log" || true
[ "$lint" -eq 0 ] || { echo "FAILED: lintian exited $lint"; status=1; }

echo "== desktop-file-validate"
dpkg-deb -x "$deb" "$work/root"
entries=$(find "$work/root" -name '*.desktop' | sort)
[ -n "$entries" ] || { echo "FAILED: no desktop entry in the package"; status=1; }
for entry in $entries; do
    if out=$(desktop-file-validate "$entry" 2>&1) && [ -z "$out" ]; then
        echo "  ${entry#"$work/root"}: valid"
    else
        echo "FAILED: ${entry#"$work/root"}:"; echo "$out"; status=1
    fi
done
[ "$status" -eq 0 ] && echo "lintian and desktop-file-validate find nothing"
exit "$status"
