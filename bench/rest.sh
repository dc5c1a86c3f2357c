#!/usr/bin/env bash
# What KivvleHelper costs while nobody touches it, beside a bare tray program
# (a QApplication with one QSystemTrayIcon) on the same virtual display with
# trayer: wakeups a minute, CPU ms a minute, threads and resident size, with
# 1, 4 and 200 loop-mounted ext4 drives. Needs root; runs in a mount
# namespace of its own, so its drives show nowhere else.
#
#   sudo ./bench/rest.sh                          # about 8 minutes
#   KIVVLE_BENCH_BEFORE=/path/to/KivvleHelper sudo ./bench/rest.sh
#       measures that build too, side by side (an older commit's Release build)
#
# KIVVLE_REST_DRIVES (default "1 4 200"), KIVVLE_REST_SETTLE (s, default 20),
# KIVVLE_REST_SECONDS (the window, default 120). Wakeups: the voluntary and
# involuntary context switches of every thread (/proc/PID/task/*/status);
# CPU: utime + stime of the process (/proc/PID/stat), both taken at the
# window's start and end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "rest.sh mounts loop drives: run it as root" >&2; exit 1; }
if [ -z "${KIVVLE_REST_NAMESPACE:-}" ]; then
    exec unshare -m --propagation private env KIVVLE_REST_NAMESPACE=1 "$0" "$@"
fi
build=${KIVVLE_BENCH_BUILD:-$root/build-bench}
settle=${KIVVLE_REST_SETTLE:-20}
window=${KIVVLE_REST_SECONDS:-120}
counts=${KIVVLE_REST_DRIVES:-"1 4 200"}

"$root/scripts/setup.sh" --test >/dev/null
cmake -S "$root" -B "$build" --preset bench >/dev/null
cmake --build "$build" --parallel "${KIVVLE_BUILD_JOBS:-$(nproc)}" --target KivvleHelper bench_bare_tray >/dev/null
helpers=("after=$build/app/KivvleHelper")
[ -n "${KIVVLE_BENCH_BEFORE:-}" ] && helpers=("before=$KIVVLE_BENCH_BEFORE" "${helpers[@]}")
bare_tray=$build/bench/bench_bare_tray

. "$root/scripts/lib/desktop.sh"
work_dir kivvle-rest
note() { echo "-- $*" >&2; }

most=0
for n in $counts; do [ "$n" -gt "$most" ] && most=$n; done
note "making $most drive images"
mkdir -p "$work/img" "$work/drives"
seq -f '%03g' 1 "$most" | xargs -P8 -I{} sh -c \
    'truncate -s 4M "$1/img/{}.img" && mkfs.ext4 -q -F -O ^has_journal -L "Drive{}" "$1/img/{}.img"' _ "$work"
mounted=0
mount_up_to() { # mount_up_to N: exactly N of the drives are mounted
    while [ "$mounted" -lt "$1" ]; do
        mounted=$((mounted + 1))
        local name
        name=$(printf '%03d' "$mounted")
        mkdir -p "$work/drives/$name"
        mount -o loop "$work/img/$name.img" "$work/drives/$name"
        touch "$work/drives/$name/file"
        mounts+=("$work/drives/$name")
    done
    while [ "$mounted" -gt "$1" ]; do
        umount "${mounts[-1]}"
        unset 'mounts[-1]'
        mounted=$((mounted - 1))
    done
}

start_virtual_display "$work"
start_tray_host
export LC_ALL=C.UTF-8 XDG_CONFIG_HOME="$work/config"
mkdir -m 700 -p "$XDG_CONFIG_HOME"

switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {n += $2} END {print n + 0}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
threads() { ls "/proc/$1/task" | wc -l; }
rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

"$bare_tray" &
bare_pid=$!
pids+=($bare_pid)
tray_icon bench_bare_tray >/dev/null

rows=()
run=0
for n in $counts; do
    mount_up_to "$n"
    for entry in "${helpers[@]}"; do
        name=${entry%%=*}
        helper=${entry#*=}
        run=$((run + 1))
        export XDG_RUNTIME_DIR="$work/runtime$run"
        mkdir -m 700 "$XDG_RUNTIME_DIR"
        note "$name, $n drives: ${settle} s settle, ${window} s window"
        "$helper" &
        pid=$!
        pids+=($pid)
        tray_icon "$(basename "$helper")" >/dev/null
        sleep "$settle"
        s0=$(switches $pid) c0=$(cpu_ticks $pid) b0=$(switches $bare_pid) bc0=$(cpu_ticks $bare_pid)
        sleep "$window"
        s1=$(switches $pid) c1=$(cpu_ticks $pid) b1=$(switches $bare_pid) bc1=$(cpu_ticks $bare_pid)
        per_min() { awk -v d="$1" -v w="$window" 'BEGIN {printf "%.1f", d * 60 / w}'; }
        ms_min() { awk -v d="$1" -v w="$window" -v hz="$hz" 'BEGIN {printf "%.0f", d * 1000 / hz * 60 / w}'; }
        rows+=("$(printf '| %-6s | %6s | %12s | %12s | %8s | %8s | %12s | %10s |' "$name" "$n" \
            "$(per_min $((s1 - s0)))" "$(ms_min $((c1 - c0)))" "$(threads $pid)" "$(rss_mib $pid)" \
            "$(per_min $((b1 - b0)))" "$(rss_mib $bare_pid)")")
        kill $pid
        wait $pid 2>/dev/null || true
    done
done

echo
echo "KivvleHelper at rest, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, Linux $(uname -r), Release build,"
echo "display $DISPLAY with trayer; ${window} s windows after ${settle} s; CPU in ${hz} Hz ticks; beside a bare tray program"
echo
printf '| %-6s | %6s | %12s | %12s | %8s | %8s | %12s | %10s |\n' build drives "wakeups/min" "CPU ms/min" threads "RSS MiB" "bare wk/min" "bare MiB"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|\n' -------- -------- -------------- -------------- ---------- ---------- -------------- ------------
printf '%s\n' "${rows[@]}"
