#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12; installs
# nothing that is already there. Uses sudo when not run as root.
#   setup.sh                 building and running
#   setup.sh --test          also everything the tests use
#   setup.sh --screenshots   also the StatusNotifierItem desktop of screenshots.sh
#   setup.sh --qt-windows    only what scripts/qt-windows.sh needs, so that
#                            building Qt can start while the rest installs
set -euo pipefail

# The compilers and the host Qt, which every build needs.
build=(build-essential cmake ninja-build qt6-base-dev qt6-base-dev-tools)
# Building Qt for Windows also needs the cross compiler and apt's source tools.
windows=(g++-mingw-w64-x86-64-posix dpkg-dev)
packages=(
    "${build[@]}" pkg-config libblkid-dev libxcb1-dev zlib1g-dev
    xvfb xauth trayer xdotool dbus dbus-x11 imagemagick x11-utils
    e2fsprogs util-linux python3 fonts-dejavu-core
    qt6-wayland # runs under Wayland too
)
# A StatusNotifierItem desktop: the watcher, a host for X11, notifications
# (dunst, and a recording server of the tests' own in Python).
sni=(haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils dunst python3-dbus python3-gi)
if [ "${1:-}" = "--test" ]; then
    packages+=("${windows[@]}" g++-mingw-w64-i686-posix wine64 valgrind hyperfine
               squashfs-tools file strace ccache lintian desktop-file-utils msitools wixl python3-fuse fuse3 "${sni[@]}"
               sway xwayland x11-xserver-utils grim wtype foot)
elif [ "${1:-}" = "--screenshots" ]; then
    packages+=("${sni[@]}")
elif [ "${1:-}" = "--qt-windows" ]; then
    packages=("${build[@]}" "${windows[@]}")
fi

# KDE Plasma's and GNOME Shell's own trays, waybar and Xfce's panel for the
# tests, and what a screen reader listens to, without the rest of those
# desktops (their recommends pull in a whole session).
desktops=()
if [ "${1:-}" = "--test" ]; then
    desktops=(plasma-workspace gnome-shell gnome-shell-extension-appindicator waybar xfce4-panel
              at-spi2-core python3-pyatspi)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
missing_desktops=()
for p in "${desktops[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing_desktops+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_desktops[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# The test machines' packages (the desktops above all) spend most of their
# install time in dpkg's fsync of every file; a machine that loses power
# meanwhile reinstalls them. What building and running need installs as usual.
apt_options=()
if [ "${1:-}" = "--test" ] || [ "${1:-}" = "--qt-windows" ]; then
    apt_options=(-o Dpkg::Options::=--force-unsafe-io)
fi
echo "Installing: ${missing[*]} ${missing_desktops[*]}"
$sudo apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${apt_options[@]}" "${missing[@]}" >/dev/null
fi
if [ ${#missing_desktops[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${apt_options[@]}" \
        "${missing_desktops[@]}" >/dev/null
fi
