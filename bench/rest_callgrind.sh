#!/usr/bin/env bash
# The instructions the running helper executes at rest with N loop-mounted
# drives beside the machine's own, counted by callgrind over a window after
# a settle: the same binary and drives give the same count whatever the load
# of the machine, where its CPU time does not. Needs root (loop mounts, in a
# mount namespace of its own).
#
#   sudo ./bench/rest_callgrind.sh [DRIVES...]       # default: 1 4 200
#
# KIVVLE_BENCH_BUILD (default build-bench) holds a Release build of
# KivvleHelper (configure it with -DCMAKE_CXX_FLAGS=-g to see its own
# functions by name); KIVVLE_BENCH_SETTLE (25) and KIVVLE_BENCH_WINDOW (60)
# are in seconds. The profiles are kept in KIVVLE_BENCH_OUT (/tmp) for
# callgrind_annotate.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIVVLE_BENCH_BUILD:-$root/build-bench}
settle=${KIVVLE_BENCH_SETTLE:-25}
window=${KIVVLE_BENCH_WINDOW:-60}
out=${KIVVLE_BENCH_OUT:-/tmp}
[ "$(id -u)" -eq 0 ] || { echo "rest_callgrind.sh mounts loop volumes: run it as root" >&2; exit 77; }
if [ -z "${KIVVLE_REST_INSIDE:-}" ]; then
    KIVVLE_REST_INSIDE=1 exec unshare --mount --propagation private -- "$0" "$@"
fi
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 4 200)

. "$root/scripts/lib/desktop.sh"
work_dir kivvle-restcg
start_virtual_display "$work"
start_tray_host
export LC_ALL=C.UTF-8 XDG_CONFIG_HOME="$work/config"
mkdir -m 700 "$XDG_CONFIG_HOME"

. "$root/bench/lib/drives.sh"

echo
echo "KivvleHelper's instructions at rest, $(date -u '+%Y-%m-%d %H:%M UTC'); settle ${settle} s, window ${window} s"
echo
printf '| %-8s | %-24s | %s |\n' "drives" "instructions a minute" "profile"
printf '|%s|%s|%s|\n' "----------" "--------------------------" "---------"
for n in "${counts[@]}"; do
    make_drives "$n"
    mkdir -p "$work/runtime-$n" && chmod 700 "$work/runtime-$n"
    profile=$out/kivvle-rest-$n.callgrind
    rm -f "$profile" "$profile".*
    XDG_RUNTIME_DIR="$work/runtime-$n" valgrind --tool=callgrind --instr-atstart=no \
        --callgrind-out-file="$profile" "$build/app/KivvleHelper" 2>"$work/valgrind-$n.log" &
    helper_pid=$!
    pids+=($helper_pid)
    sleep "$settle"
    callgrind_control -i on $helper_pid >/dev/null
    sleep "$window"
    callgrind_control -d $helper_pid >/dev/null
    kill $helper_pid
    wait $helper_pid 2>/dev/null || true
    ir=$(callgrind_annotate "$profile.1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
    printf '| %-8s | %-24s | %s |\n' "$n" "$(awk -v i="$ir" -v s="$window" 'BEGIN {printf "%.2f M", i * 60 / s / 1e6}')" "$profile.1"
done
