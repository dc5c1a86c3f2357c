#!/usr/bin/env bash
# Sets up, builds and starts KivvleHelper. With a desktop (DISPLAY set) it
# simply runs there. Without one it starts a virtual display with a tray
# host, saves a screenshot once the icon is docked and again with the menu
# open, prints their paths and runs until interrupted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
helper="$root/build/app/KivvleHelper"

if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
    exec "$helper" "$@"
fi

shots=${KIVVLE_SHOTS:-$root/build/screenshots}
mkdir -p "$shots"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

display=""
for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    display=":$n"
    break
done
[ -n "$display" ] || { echo "no free X display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=disabled:
trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
    --transparent false >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do xdotool search --class '^trayer$' >/dev/null 2>&1 && break; sleep 0.05; done

"$helper" "$@" &
helper_pid=$!
pids+=($helper_pid)

icon=""
for _ in $(seq 100); do
    icon=$(xdotool search --onlyvisible --classname '^KivvleHelper$' 2>/dev/null | head -n1 || true)
    [ -n "$icon" ] && break
    sleep 0.1
done
[ -n "$icon" ] || { echo "the tray icon did not appear" >&2; exit 1; }
import -window root "$shots/tray.png"
echo "KivvleHelper runs on virtual display $display; tray screenshot: $shots/tray.png"

# The menu exists after the first refresh, three seconds after start.
sleep 3.5
xdotool mousemove --window "$icon" 11 11 click 3
sleep 0.7
import -window root "$shots/menu.png"
xdotool key Escape
echo "Menu screenshot: $shots/menu.png"
echo "Press Ctrl+C to stop."
wait "$helper_pid"
