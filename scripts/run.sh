#!/usr/bin/env bash
# Sets up, builds and starts KivvleHelper. On a desktop it simply runs there:
# an X11 desktop (DISPLAY answers) or a Wayland session (WAYLAND_DISPLAY set),
# with a tray that embeds icons or a StatusNotifierItem host alike. Without one
# it starts a virtual display with a tray host, saves a screenshot once the
# icon is docked and again with the menu open, prints their paths and runs
# until interrupted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# Only the program (the preset "run"): the tests are built by test.sh.
KIVVLE_PRESET=run KIVVLE_TARGETS=KivvleHelper "$root/scripts/build.sh" "$root/build"
helper="$root/build/app/KivvleHelper"

# Says so when the session has no StatusNotifierItem tray; the helper runs
# anyway and shows its icon as soon as a tray starts.
tray_note() {
    local answer
    answer=$(dbus-send --session --print-reply=literal --reply-timeout=2000 --dest=org.kde.StatusNotifierWatcher \
        /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get \
        string:org.kde.StatusNotifierWatcher string:IsStatusNotifierHostRegistered 2>/dev/null || true)
    case $answer in *true*) return 0 ;; esac
    local desktop=${XDG_CURRENT_DESKTOP:-}
    if [ "$1" = wayland ] || [[ $desktop == *GNOME* ]]; then
        echo "Note: this session has no tray (no StatusNotifierItem host on the session bus)." >&2
    else
        echo "Note: no StatusNotifierItem host on the session bus; the icon shows only in an X11 tray that embeds icons." >&2
    fi
    if [[ $desktop == *GNOME* ]]; then
        echo "GNOME shows tray icons with the AppIndicator extension: install the package" >&2
        echo "gnome-shell-extension-appindicator, enable it (gnome-extensions enable ubuntu-appindicators@ubuntu.com)" >&2
        echo "and log in again." >&2
    fi
    echo "KivvleHelper keeps running and shows its icon once a tray starts; warnings come as desktop notifications meanwhile." >&2
}

if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    tray_note wayland
    # The helper chooses its display itself: Wayland, or XWayland under
    # sway's own swaybar, which asks it to show its own menu.
    exec "$helper" "$@"
fi
if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
    tray_note x11
    exec "$helper" "$@"
fi

shots=${KIVVLE_SHOTS:-$root/build/screenshots}
mkdir -p "$shots"
. "$root/scripts/lib/desktop.sh"
work_dir kivvle-run
trap 'exit 0' INT TERM

start_virtual_display "$work"
start_tray_host

"$helper" "$@" &
helper_pid=$!
pids+=($helper_pid)

icon=$(tray_icon KivvleHelper)
import -window root "$shots/tray.png"
echo "KivvleHelper runs on virtual display $DISPLAY; tray screenshot: $shots/tray.png"

# The menu exists after the first refresh, three seconds after start.
sleep 3.5
xdotool mousemove --window "$icon" 11 11 click 3
sleep 0.7
import -window root "$shots/menu.png"
xdotool key Escape
echo "Menu screenshot: $shots/menu.png"
echo "Press Ctrl+C to stop."
wait "$helper_pid"
