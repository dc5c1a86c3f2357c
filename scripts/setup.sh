#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12; installs
# nothing that is already there. Uses sudo when not run as root.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools libblkid-dev
    xvfb xauth trayer xdotool dbus dbus-x11 imagemagick x11-utils
    e2fsprogs util-linux python3 fonts-dejavu-core
)
if [ "${1:-}" = "--test" ]; then
    packages+=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 valgrind hyperfine
               squashfs-tools dpkg-dev file strace python3-fuse fuse3)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
