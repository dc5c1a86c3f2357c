#!/usr/bin/env bash
# Takes the documentation's pictures of the Windows program under Wine (wine64) on a
# real X server with the trayer tray host: the low-space balloon
# (docs/images/wine-balloon.png) and the open tray menu
# (docs/images/wine-menu.png). Needs root for the loop mounts.
#
# The program runs in a private Wine prefix that sees only its own drive C:
# and three labelled ext4 volumes mapped to D:, E: and F:, so the pictures
# show the same drives on every machine.
#
# Environment: KIVVLE_WINDOWS_BUILD_DIR (default: build-win; built if needed),
# KIVVLE_SHOTS (output folder, default docs/images).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "screenshots-wine.sh mounts file-system images and needs root" >&2
    exit 1
fi
out=${KIVVLE_SHOTS:-$root/docs/images}
build=${KIVVLE_WINDOWS_BUILD_DIR:-$root/build-win}
"$root/scripts/build-windows.sh" "$build" >/dev/null
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

. "$root/scripts/lib/desktop.sh"
work_dir kivvle-wine-shots

# Drive C: on a tmpfs of its own, so its free space is the same everywhere.
mkdir -p "$work/wine"
mount -t tmpfs -o size=1g tmpfs "$work/wine"
mounts+=("$work/wine")
export WINEPREFIX="$work/wine/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
# Wine's processes end before the unmounting.
stop_wine() { "$wineserver" -k 2>/dev/null || true; timeout 60 "$wineserver" -w 2>/dev/null || true; }
trap '_status=$?; set +e; stop_wine; stop_all; rm -rf "$work"; exit $_status' EXIT

volume() { # volume LETTER LABEL SIZE USED_PERCENT
    local letter=$1 label=$2 size=$3 used=$4 image="$work/$2.img" point="$work/$2"
    truncate -s "$size" "$image"
    mkfs.ext4 -q -F -b 4096 -L "$label" "$image"
    mkdir -p "$point"
    mount -o loop "$image" "$point"
    mounts+=("$point")
    # Wine takes the label of an ext4 volume from this file at its root.
    echo "$label" >"$point/.windows-label"
    local avail total
    avail=$(df -B1 --output=avail "$point" | tail -n1)
    total=$(df -B1 --output=size "$point" | tail -n1)
    local keep=$((total * (100 - used) / 100))
    [ "$avail" -gt "$keep" ] && fallocate -l $((avail - keep)) "$point/data.bin"
    ln -s "$point" "$WINEPREFIX/dosdevices/$letter:"
    # The device too, as winecfg does for a disk: Wine 8 wants it for the label.
    ln -s "$(findmnt -n -o SOURCE --target "$point")" "$WINEPREFIX/dosdevices/$letter::"
}

start_virtual_display "$work"
convert -size 1024x768 gradient:'#4f7896-#2c4a60' "$work/desktop.png"
# (ImageMagick sets the background yet exits 1 here.)
display -window root "$work/desktop.png" || true
start_tray_host

echo "making a Wine prefix"
timeout 300 "$wine64" wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; exit 1; }
stop_wine
# Only our drives: Z: would show the Linux root.
rm "$WINEPREFIX/dosdevices/z:"
volume d Archive 4G 62
volume e Photos 2G 97 # free/total 0.03 and far below 5 GB: low
volume f Projects 1G 35

program_dir="$WINEPREFIX/drive_c/Program Files/Kivvle Helper"
mkdir -p "$program_dir"
cp -r "$build/bin/." "$program_dir/"
rm -rf "$program_dir/fake"
helper='C:\Program Files\Kivvle Helper\KivvleHelper.exe'
# Warnings on through the stored setting, written by QSettings into Wine's registry.
"$wine64" 'C:\Program Files\Kivvle Helper\kivvle_wine_tool.exe' warning true

explorer_windows() { xdotool search --onlyvisible --classname '^explorer\.exe$' 2>/dev/null || true; }
geometry() { # prints X Y W H of a window
    xdotool getwindowgeometry --shell "$1" | awk -F= '/^(X|Y|WIDTH|HEIGHT)=/ {printf "%s ", $2}'
}
# Wine's explorer.exe draws the tray icons (small, in the tray bar at the top),
# the balloons (a title line and text) and the tool tips.
icon_window() {
    local w
    for w in $(explorer_windows); do
        read -r _ y width height <<<"$(geometry "$w")"
        [ "$width" -le 32 ] && [ "$height" -le 32 ] && [ "$y" -lt 24 ] && { echo "$w"; return; }
    done
}
balloon_window() {
    local w
    for w in $(explorer_windows); do
        read -r _ _ _ height <<<"$(geometry "$w")"
        [ "$height" -ge 40 ] && { echo "$w"; return; }
    done
}
# Wine names the program's windows after its executable, in lower case.
menu_window() { xdotool search --onlyvisible --classname '^kivvlehelper\.exe$' 2>/dev/null | head -n1 || true; }
wait_for() { # wait_for SECONDS COMMAND...: polls until the command prints something
    local deadline=$((SECONDS + $1)) result
    shift
    while [ $SECONDS -le $deadline ]; do
        result=$("$@")
        [ -n "$result" ] && { echo "$result"; return; }
        sleep 0.1
    done
}
# Saves the screen region holding both windows, with a margin.
capture() { # capture WINDOW ICON FILE
    local x y w h ix iy iw ih
    read -r x y w h <<<"$(geometry "$1")"
    read -r ix iy iw ih <<<"$(geometry "$2")"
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

"$wine64" "$helper" &
pids+=($!)
icon=$(wait_for 30 icon_window)
[ -n "$icon" ] || { echo "the tray icon did not dock" >&2; exit 1; }

# The first refresh comes 3 s after start and warns about the low drive.
balloon=$(wait_for 20 balloon_window)
[ -n "$balloon" ] || { echo "no low-space balloon within 20 s" >&2; exit 1; }
sleep 1 # let the balloon finish painting
mkdir -p "$out"
capture "$balloon" "$icon" "$out/wine-balloon.png"
echo "saved $out/wine-balloon.png"

# A click on the balloon closes it; then the menu opens on a right click.
xdotool mousemove --window "$balloon" 40 40 click 1
for _ in $(seq 50); do [ -z "$(balloon_window)" ] && break; sleep 0.1; done
sleep 0.6
xdotool mousemove --window "$icon" 10 11 click 3
menu=$(wait_for 10 menu_window)
[ -n "$menu" ] || { echo "the tray menu did not open" >&2; exit 1; }
sleep 0.5
capture "$menu" "$icon" "$out/wine-menu.png"
xdotool key Escape
echo "saved $out/wine-menu.png"
"$wine64" "$helper" -q
