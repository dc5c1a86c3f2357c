#!/usr/bin/env bash
# What the running helper costs at rest with 1, 4 and 200 loop-mounted
# drives beside the machine's own, next to a bare tray program: wakeups a
# minute (voluntary and involuntary context switches of every thread), CPU
# ms a minute (utime + stime, in whole clock ticks, threads that ended
# included; and the run time of the threads alive at both ends from their
# schedstat, to the nanosecond), threads and resident size, over a window
# after a settle. Needs root (loop mounts, in a mount namespace of its own).
#
#   sudo ./bench/rest.sh [DRIVES...]        # default: 1 4 200
#
# KIVVLE_BENCH_BUILD (default build-bench) holds a Release build of
# KivvleHelper and bench_bare_tray; KIVVLE_BENCH_SETTLE (20) and
# KIVVLE_BENCH_WINDOW (60) are in seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIVVLE_BENCH_BUILD:-$root/build-bench}
settle=${KIVVLE_BENCH_SETTLE:-20}
window=${KIVVLE_BENCH_WINDOW:-60}
[ "$(id -u)" -eq 0 ] || { echo "rest.sh mounts loop volumes: run it as root" >&2; exit 77; }
if [ -z "${KIVVLE_REST_INSIDE:-}" ]; then
    KIVVLE_REST_INSIDE=1 exec unshare --mount --propagation private -- "$0" "$@"
fi
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 4 200)
helper=$build/app/KivvleHelper
bare_tray=$build/bench/bench_bare_tray

. "$root/scripts/lib/desktop.sh"
work_dir kivvle-rest
start_virtual_display "$work"
start_tray_host
export LC_ALL=C.UTF-8 XDG_CONFIG_HOME="$work/config"
mkdir -m 700 "$XDG_CONFIG_HOME"

wakeups() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# "TID ns" for each thread alive now
run_ns() { for t in /proc/"$1"/task/*; do echo "${t##*/} $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null)"; done; }
threads() { ls "/proc/$1/task" | wc -l; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

# measure PID: "wakeups/min cpu-ms/min threads rss-MB" over the window
measure() {
    local w0 c0 w1 c1 ns
    w0=$(wakeups "$1"); c0=$(cpu_ticks "$1"); run_ns "$1" >"$work/ns0"
    sleep "$window"
    w1=$(wakeups "$1"); c1=$(cpu_ticks "$1"); run_ns "$1" >"$work/ns1"
    ns=$(awk 'NR == FNR {a[$1] = $2; next} ($1 in a) && $2 != "" {n += $2 - a[$1]} END {print n + 0}' "$work/ns0" "$work/ns1")
    awk -v w=$((w1 - w0)) -v c=$((c1 - c0)) -v n="$ns" -v s="$window" -v hz="$hz" -v t="$(threads "$1")" -v r="$(rss_kib "$1")" \
        'BEGIN {printf "%.0f %.0f/%.1f %d %.1f\n", w * 60 / s, c * 1000 / hz * 60 / s, n / 1e6 * 60 / s, t, r / 1024}'
}

. "$root/bench/lib/drives.sh"

mkdir -m 700 "$work/runtime-bare"
XDG_RUNTIME_DIR="$work/runtime-bare" "$bare_tray" &
bare_pid=$!
pids+=($bare_pid)
echo
echo "KivvleHelper at rest, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "settle ${settle} s, window ${window} s; the machine's own drives are listed too"
echo
printf '| %-8s | %-16s | %-27s | %-7s | %-11s |\n' "drives" "wakeups a minute" "CPU ms/min (stat/schedstat)" "threads" "resident MB"
printf '|%s|%s|%s|%s|%s|\n' "----------" "------------------" "-----------------------------" "---------" "-------------"
for n in "${counts[@]}"; do
    make_drives "$n"
    mkdir -p "$work/runtime-$n" && chmod 700 "$work/runtime-$n"
    XDG_RUNTIME_DIR="$work/runtime-$n" "$helper" &
    helper_pid=$!
    pids+=($helper_pid)
    sleep "$settle"
    read -r wk cpu th rss < <(measure $helper_pid)
    printf '| %-8s | %-16s | %-27s | %-7s | %-11s |\n' "$n" "$wk" "$cpu" "$th" "$rss"
    kill $helper_pid
    wait $helper_pid 2>/dev/null || true
done
read -r wk cpu th rss < <(measure $bare_pid)
printf '| %-8s | %-16s | %-27s | %-7s | %-11s |\n' "bare tray" "$wk" "$cpu" "$th" "$rss"
