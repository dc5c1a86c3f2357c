#!/usr/bin/env bash
# Takes the documentation's pictures from a real X server: the low-space balloon
# (docs/images/balloon.png) and the open tray menu with its drive gauges
# (docs/images/menu.png) in a tray that embeds icons (trayer); then the same
# on a StatusNotifierItem desktop (its own session bus, status-notifier-watcher,
# gtk-sni-tray-standalone as the host, dunst for notifications): the
# notification (docs/images/sni-notification.png) and the menu the host draws
# (docs/images/sni-menu.png). Between the two, the tray at scale factor 2
# (docs/images/tray-scale2.png). Needs root for the loop mounts.
#
# Everything runs in a private mount namespace: the three labelled volumes are
# mounted only there, and the machine's other drives are hidden only there, so
# the pictures show the same drives on every machine and nobody else sees ours.
#
# Environment: KIVVLE_BUILD_DIR (default: build), KIVVLE_HELPER (a built
# KivvleHelper, skips the build), KIVVLE_SHOTS (output folder, default docs/images).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "screenshots.sh mounts file-system images and needs root" >&2
    exit 1
fi
if [ -z "${KIVVLE_SHOTS_PRIVATE:-}" ]; then
    exec unshare --mount --propagation private env KIVVLE_SHOTS_PRIVATE=1 "$0" "$@"
fi

out=${KIVVLE_SHOTS:-$root/docs/images}
helper=${KIVVLE_HELPER:-}
if [ -z "$helper" ]; then
    "$root/scripts/setup.sh" --screenshots
    build=${KIVVLE_BUILD_DIR:-$root/build}
    KIVVLE_TARGETS=KivvleHelper "$root/scripts/build.sh" "$build"
    helper="$build/app/KivvleHelper"
fi

. "$root/scripts/lib/desktop.sh"
work_dir kivvle-shots

# Hide (in this namespace only) the drives mounted below the usual places for
# removable and data volumes, deepest first; keep any that holds what this run needs.
needed=("$root" "$(dirname "$helper")" "$work")
hide() {
    local point=$1 path
    [[ $point =~ ^/(media|mnt|run/media|srv|tmp)/ ]] || return 1
    for path in "${needed[@]}"; do [[ $path == "$point" || $path == "$point"/* ]] && return 1; done
    return 0
}
while read -r source point _; do
    point=$(printf '%b' "$point")
    if [[ $source == /dev/* ]] && hide "$point"; then umount -l "$point" 2>/dev/null || true; fi
done < <(sort -r -k2,2 /proc/self/mounts)

# The volumes live below a private /media; a tmpfs is no drive, so only they show.
mkdir -p /media
mount -t tmpfs -o size=1M,mode=755 tmpfs /media
mounts+=(/media)
volume() { # volume LABEL SIZE USED_PERCENT
    local label=$1 size=$2 used=$3 image="$work/$1.img" point="/media/$1"
    truncate -s "$size" "$image"
    mkfs.ext4 -q -F -L "$label" "$image"
    mkdir -p "$point"
    mount -o loop "$image" "$point"
    mounts+=("$point")
    local avail total
    avail=$(df -B1 --output=avail "$point" | tail -n1)
    total=$(df -B1 --output=size "$point" | tail -n1)
    local keep=$((total * (100 - used) / 100))
    [ "$avail" -gt "$keep" ] && fallocate -l $((avail - keep)) "$point/data.bin"
    echo "$label: $(df -h --output=avail "$point" | tail -n1 | tr -d ' ') free of $(df -h --output=size "$point" | tail -n1 | tr -d ' ')"
}
volume Archive 4G 62
volume Photos 2G 97   # free/total 0.03 and far below 5 GB: low
volume Projects 1G 35

start_virtual_display "$work"
export LC_ALL=C.UTF-8
# A plain desktop colour behind the tray, so the pictures do not float on black.
convert -size 1024x768 gradient:'#4f7896-#2c4a60' "$work/desktop.png"
# (ImageMagick sets the background yet exits 1 here.)
display -window root "$work/desktop.png" || true
start_tray_host
trayer_pid=${pids[-1]}

# Warnings on through the stored setting, in a private settings folder.
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME/Ardentile" && mkdir -m 700 "$XDG_RUNTIME_DIR"
cat >"$XDG_CONFIG_HOME/Ardentile/Kivvle.conf" <<'EOF'
[Application]
Settings=@Variant(\0\0\0\b\0\0\0\x1\0\0\0\x1a\0H\0\x65\0l\0p\0\x65\0r\0W\0\x61\0r\0n\0i\0n\0g\0\0\0\x1\x1)
EOF

"$helper" &
helper_pid=$!
pids+=($helper_pid)

# The visible windows of the program: the 22 x 22 tray icon and, later, a balloon or the menu.
windows() { xdotool search --onlyvisible --classname '^KivvleHelper$' 2>/dev/null || true; }
geometry() { # prints X Y W H of a window
    xdotool getwindowgeometry --shell "$1" | awk -F= '/^(X|Y|WIDTH|HEIGHT)=/ {printf "%s ", $2}'
}
icon_window() {
    local w
    for w in $(windows); do
        read -r _ _ width height <<<"$(geometry "$w")"
        [ "$width" = 22 ] && [ "$height" = 22 ] && { echo "$w"; return; }
    done
}
other_window() { # the visible window that is not the icon
    local w
    for w in $(windows); do [ "$w" != "$1" ] && { echo "$w"; return; }; done
}
wait_for() { # wait_for SECONDS COMMAND...: polls until the command prints something
    local deadline=$((SECONDS + $1)) result
    shift
    while [ $SECONDS -le $deadline ]; do
        result=$("$@")
        [ -n "$result" ] && { echo "$result"; return; }
        sleep 0.1
    done
}
# Saves the screen region holding both windows, with a margin; the icon can
# also be given as "X Y W H".
capture() { # capture WINDOW ICON FILE
    local x y w h ix iy iw ih
    read -r x y w h <<<"$(geometry "$1")"
    if [[ $2 == *" "* ]]; then read -r ix iy iw ih <<<"$2"; else read -r ix iy iw ih <<<"$(geometry "$2")"; fi
    local m=14 sw sh
    read -r sw sh <<<"$(xdotool getdisplaygeometry)"
    local left=$(((x < ix ? x : ix) - m)) top=0
    local right=$(((x + w > ix + iw ? x + w : ix + iw) + m))
    local bottom=$(((y + h > iy + ih ? y + h : iy + ih) + m))
    ((left < 0)) && left=0
    ((right > sw)) && right=$sw
    ((bottom > sh)) && bottom=$sh
    import -window root "$work/screen.png"
    convert "$work/screen.png" -crop "$((right - left))x$((bottom - top))+$left+$top" +repage "$3"
}

icon=$(wait_for 10 icon_window)
[ -n "$icon" ] || { echo "the tray icon did not appear" >&2; exit 1; }

# The first refresh comes 3 s after start and warns about the low drive.
balloon=$(wait_for 10 other_window "$icon")
[ -n "$balloon" ] || { echo "no low-space balloon within 10 s" >&2; exit 1; }
sleep 0.5 # let the balloon finish painting
mkdir -p "$out"
capture "$balloon" "$icon" "$out/balloon.png"
echo "saved $out/balloon.png"

# A click on the balloon hides it; then the menu opens on a right click.
xdotool mousemove --window "$balloon" 40 40 click 1
for _ in $(seq 50); do [ -z "$(other_window "$icon")" ] && break; sleep 0.1; done
sleep 0.5
xdotool mousemove --window "$icon" 11 11 click 3
menu=$(wait_for 5 other_window "$icon")
[ -n "$menu" ] || { echo "the tray menu did not open" >&2; exit 1; }
sleep 0.5
capture "$menu" "$icon" "$out/menu.png"
xdotool key Escape
echo "saved $out/menu.png"

# The tray at scale 2: a 46 px trayer and the helper with QT_SCALE_FACTOR=2
# paint the 44 px drawing into the 44 px slot.
kill "$trayer_pid" "$helper_pid"
wait "$trayer_pid" "$helper_pid" 2>/dev/null || true
display -window root "$work/desktop.png" || true
start_tray_host 46
trayer_pid=${pids[-1]}
QT_SCALE_FACTOR=2 "$helper" &
helper_pid=$!
pids+=($helper_pid)
wait_for 10 tray_icon KivvleHelper >/dev/null || { echo "the tray icon did not appear at scale 2" >&2; exit 1; }
sleep 4 # past the first refresh, which sets the (warning) image again
import -window root "$work/screen.png"
convert "$work/screen.png" -crop 72x52+952+0 +repage "$out/tray-scale2.png"
echo "saved $out/tray-scale2.png"

# The same helper on a StatusNotifierItem desktop: the tray embedding icons
# goes, a session bus with a watcher, a host and a notification daemon comes.
kill "$trayer_pid" "$helper_pid"
wait "$trayer_pid" "$helper_pid" 2>/dev/null || true
display -window root "$work/desktop.png" || true
{ read -r bus_address; read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
pids+=($bus_pid)
export DBUS_SESSION_BUS_ADDRESS=$bus_address
owned() { # owned NAME: prints something once NAME has an owner on the bus
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
        string:"$1" 2>/dev/null | grep -q 'boolean true' && echo yes
}
host_registered() {
    dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
        org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
        string:IsStatusNotifierHostRegistered 2>/dev/null | grep -q 'boolean true' && echo yes
}
status-notifier-watcher >/dev/null 2>&1 &
pids+=($!)
[ -n "$(wait_for 10 owned org.kde.StatusNotifierWatcher)" ] || { echo "no StatusNotifierWatcher" >&2; exit 1; }
gtk-sni-tray-standalone --top --end --size 24 >/dev/null 2>&1 &
pids+=($!)
[ -n "$(wait_for 15 host_registered)" ] || { echo "gtk-sni-tray-standalone did not register" >&2; exit 1; }
# The daemon comes before the helper, so the bus never starts one by itself.
dunst >/dev/null 2>&1 &
pids+=($!)
[ -n "$(wait_for 10 owned org.freedesktop.Notifications)" ] || { echo "dunst did not start" >&2; exit 1; }

"$helper" &
pids+=($!)
bar=$(xdotool search --onlyvisible --name '^gtk-sni-tray-standalone$' | head -n1)
notification() { xdotool search --onlyvisible --classname '^Dunst$' 2>/dev/null | head -n1 || true; }
shown=$(wait_for 10 notification)
[ -n "$shown" ] || { echo "no low-space notification within 10 s" >&2; exit 1; }
sleep 0.5
# The host's bar spans the screen; its one item sits at the right end.
item="1000 0 24 24"
capture "$shown" "$item" "$out/sni-notification.png"
echo "saved $out/sni-notification.png"
dunstctl close-all

# A right click on the item opens the menu the host draws from the exported one.
xdotool mousemove --window "$bar" 1011 11 click 3
host_menu() {
    local w
    for w in $(xdotool search --onlyvisible --name '^gtk-sni-tray-standalone$' 2>/dev/null); do
        xprop -id "$w" _NET_WM_WINDOW_TYPE | grep -q POPUP_MENU && { echo "$w"; return; }
    done
}
menu=$(wait_for 5 host_menu)
[ -n "$menu" ] || { echo "the host's menu did not open" >&2; exit 1; }
sleep 0.5
capture "$menu" "$item" "$out/sni-menu.png"
xdotool key Escape
echo "saved $out/sni-menu.png"
