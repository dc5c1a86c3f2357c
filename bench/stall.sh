#!/usr/bin/env bash
# How long the GUI thread stops per tick of the tray refresh, with 40 drives:
# local drives only, then one of them a share whose every query takes 600 ms,
# then one whose queries never return. Takes about three minutes.
#
#   ./bench/stall.sh [TICKS]
#
# Builds bench_stall in a Release build (KIVVLE_BENCH_BUILD, default
# build-bench), starts a virtual display with a tray host and, as root,
# loop-mounts the local drives (without root: plain folders, and says so).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIVVLE_BENCH_BUILD:-$root/build-bench}
ticks=${1:-15}

cmake -S "$root" -B "$build" --preset bench >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target bench_stall >/dev/null
stall=$build/bench/bench_stall

. "$root/scripts/lib/desktop.sh"
work_dir kivvle-stall
as_root=0
[ "$(id -u)" -eq 0 ] && as_root=1
drives=()
for i in $(seq -w 1 40); do
    dir="$work/drives/Local$i"
    mkdir -p "$dir"
    if [ $as_root -eq 1 ]; then
        truncate -s 8M "$work/$i.img"
        mkfs.ext4 -q -F -L "Local$i" "$work/$i.img"
        mount -o loop "$work/$i.img" "$dir"
        mounts+=("$dir")
    fi
    touch "$dir/file"
    drives+=("$dir")
done
kind="folders (not root: no loop mounts)"
[ $as_root -eq 1 ] && kind="loop-mounted ext4 volumes"
sleep 3 # roots nobody changed for a few seconds, as drive roots mostly are

start_virtual_display "$work"
start_tray_host
export LC_ALL=C.UTF-8 XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config"
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"

run() { # run CASE DRIVES...: prints "median max threads" in microseconds
    "$stall" "$1" "$ticks" "${@:2}" 2>/dev/null |
        awk '/^median_longest/ {m=$2} /^max_longest/ {x=$2} /^worker_threads/ {t=$2} END {print m, x, t}'
}
ms() { awk -v n="$1" 'BEGIN {printf "%.2f ms", n / 1000}'; }
read -r local_median local_max local_threads < <(run local "${drives[@]}")
read -r slow_median slow_max slow_threads < <(run slow "${drives[@]:1}")
read -r hung_median hung_max hung_threads < <(run hung "${drives[@]:1}")

echo
echo "GUI thread stalls per tick, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, Linux $(uname -r)"
echo "Release build, 40 drives (${kind}), ${ticks} ticks of 3000 ms each after the first two, display $DISPLAY with trayer"
echo
printf '| %-36s | %-22s | %-22s | %-14s |\n' "40 drives" "Longest stall, median" "Longest stall, max" "Worker threads"
printf '|%s|%s|%s|%s|\n' "--------------------------------------" "------------------------" "------------------------" "----------------"
printf '| %-36s | %-22s | %-22s | %-14s |\n' "local drives only" "$(ms "$local_median")" "$(ms "$local_max")" "$local_threads"
printf '| %-36s | %-22s | %-22s | %-14s |\n' "39 local, one share at 600 ms a call" "$(ms "$slow_median")" "$(ms "$slow_max")" "$slow_threads"
printf '| %-36s | %-22s | %-22s | %-14s |\n' "39 local, one hung share" "$(ms "$hung_median")" "$(ms "$hung_max")" "$hung_threads"
