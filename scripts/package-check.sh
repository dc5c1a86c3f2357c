#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine with dpkg, starts the
# installed program the way the autostart entry does on a virtual display with
# a tray host, sees its icon, ends it with "-q", purges the package and checks
# that nothing is left behind.
#
#   package-check.sh [BUILD_DIR]    (default: build-package; a plain Release build)
#
# Needs root (dpkg); exits 77 without it, which ctest counts as skipped, and
# also when kivvle-helper is already installed: that one is never touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}
package=kivvle-helper

if [ "$(id -u)" -ne 0 ]; then
    echo "package-check.sh installs a package with dpkg and needs root; skipped"
    exit 77
fi
# One check at a time on this machine, whichever build folder it comes from:
# they install and purge the same package.
exec 9>/run/lock/kivvle-package-check.lock
flock -w 900 9 || { echo "another package check holds the lock" >&2; exit 1; }
# The check installs and purges its own build. A kivvle-helper already on the
# machine is the user's (or another tool's): it is never replaced or purged.
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
    echo "SKIP: $package is installed on this machine; this check installs and purges a package of"
    echo "its own build and leaves yours alone. To run it, remove yours first (dpkg --purge $package)."
    exit 77
fi

step() { echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

. "$root/scripts/lib/package.sh"
mkdir -p "$build"
exec 8>"$build/.package.lock"
flock -w 900 8 || { echo "another package build holds $build" >&2; exit 1; }
step "building the package in $build"
build_package "$build"
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\|Recommends\|Section\): /  \1: /p'
dpkg-deb --field "$deb" Depends | grep -qw qt6-qpa-plugins || fail "the package does not depend on qt6-qpa-plugins"
dpkg-deb --field "$deb" Recommends | grep -qw qt6-wayland || fail "the package does not recommend qt6-wayland"

work=$(mktemp -d /tmp/kivvle-package.XXXXXX)
. "$root/scripts/lib/desktop.sh"
installed_by_us=""
cleanup() {
    local status=$?
    set +e
    stop_all
    if [ -n "$installed_by_us" ] && dpkg-query -W "$package" >/dev/null 2>&1; then
        dpkg --purge "$package" >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "installing $(basename "$deb")"
installed_by_us=1
dpkg -i "$deb" >/dev/null
files=()
while IFS= read -r f; do [ -f "$f" ] && files+=("$f"); done < <(dpkg -L "$package")
printf '  %s\n' "${files[@]}"
program=/usr/lib/kivvle/KivvleHelper
entry=/etc/xdg/autostart/kivvlehelper.desktop
icon=/usr/share/icons/hicolor/16x16/apps/kivvlehelper.png
for f in "$program" "$entry" "$icon"; do
    printf '%s\n' "${files[@]}" | grep -qx "$f" || fail "$f is not in the package"
done
[ -x "$program" ] || fail "$program is not executable"

# Start it as the session would: the entry's Exec line.
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ "$exec_line" = "$program" ] || fail "Exec is '$exec_line', expected $program"

start_virtual_display "$work" || fail "no virtual display"
step "running $exec_line on virtual display $DISPLAY"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config"
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
start_tray_host || fail "trayer did not start"

$exec_line &
helper=$!
pids+=($helper)
icon_window=$(tray_icon KivvleHelper) || fail "the installed program's tray icon did not appear"
echo "  tray icon window $icon_window: $(xdotool getwindowgeometry "$icon_window" | sed -n 's/ *Geometry: //p')"
import -window "$icon_window" "$work/icon.png"
colours=$(convert "$work/icon.png" -unique-colors -format '%w' info:)
[ "$colours" -gt 4 ] || fail "the tray icon shows no picture ($colours colours)"

step "ending it with -q"
"$program" -q || fail "'$program -q' exited $?"
for _ in $(seq 100); do kill -0 "$helper" 2>/dev/null || break; sleep 0.05; done
kill -0 "$helper" 2>/dev/null && fail "the running instance did not end on -q"
status=0
wait "$helper" || status=$?
[ "$status" -eq 0 ] || fail "the instance exited with $status"
[ -z "$(xdotool search --onlyvisible --classname '^KivvleHelper$' 2>/dev/null || true)" ] ||
    fail "the tray icon is still there"

step "purging"
dpkg --purge "$package" >/dev/null
installed_by_us=""
dpkg -L "$package" >/dev/null 2>&1 && fail "dpkg still lists $package's files"
dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed" && fail "$package still installed"
for f in "${files[@]}" /usr/lib/kivvle; do
    [ -e "$f" ] && fail "$f is left behind"
done
ls /var/lib/dpkg/info/"$package".* >/dev/null 2>&1 && fail "dpkg keeps control files of $package"
echo "package installs, runs and purges cleanly"
