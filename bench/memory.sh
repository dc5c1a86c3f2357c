#!/usr/bin/env bash
# Resident size of KivvleHelper with one drive beside a bare tray program,
# on one virtual display with a tray host. Prints VmRSS and PSS (from
# smaps_rollup) of both and their ratios, the Qt plugins and libraries the
# helper has mapped that the bare tray has not, for ROUNDS rounds (default 3).
#
#   ./bench/memory.sh [ROUNDS]
#
# Builds the Release build of bench/run.sh (KIVVLE_BENCH_BUILD, default
# build-bench) unless KIVVLE_BENCH_NO_BUILD is set. The helper lists the
# machine's own drives; the header says how many block devices are mounted
# (one, /, on the machines this was measured on).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIVVLE_BENCH_BUILD:-$root/build-bench}
rounds=${1:-3}
settle=${KIVVLE_BENCH_SETTLE_SECONDS:-20}

if [ -z "${KIVVLE_BENCH_NO_BUILD:-}" ]; then
    "$root/scripts/setup.sh" --test
    cmake -S "$root" -B "$build" --preset bench >/dev/null
    cmake --build "$build" --parallel "${KIVVLE_BUILD_JOBS:-$(nproc)}" --target KivvleHelper bench_bare_tray >/dev/null
fi
helper=$build/app/KivvleHelper
bare_tray=$build/bench/bench_bare_tray

. "$root/scripts/lib/desktop.sh"
work_dir kivvle-memory
start_virtual_display "$work"
start_tray_host
export LC_ALL=C.UTF-8 XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config"
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"

kib() { awk -v k="$2" '$1 == k ":" {print $2}' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
# The shared objects a process has mapped, one name a line.
objects() { awk 'NF >= 6 && $6 ~ /\.so/ {n = split($6, p, "/"); print p[n]}' "/proc/$1/maps" | sort -u; }

drives=$(findmnt -rn -o SOURCE | grep -c '^/dev/' || true)
echo "KivvleHelper resident size, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, Linux $(uname -r)"
echo "Release build, display $DISPLAY with trayer, $drives block-device mount(s) listed, ${settle} s settle"
echo
printf '| %-5s | %-16s | %-16s | %-6s | %-16s | %-16s | %-6s |\n' \
    round "helper VmRSS MiB" "bare VmRSS MiB" ratio "helper PSS MiB" "bare PSS MiB" ratio
printf '|%s|\n' "-------|------------------|------------------|--------|------------------|------------------|--------"
for round in $(seq "$rounds"); do
    "$bare_tray" &
    bare=$!
    pids+=($bare)
    "$helper" &
    helper_pid=$!
    pids+=($helper_pid)
    tray_icon KivvleHelper >/dev/null
    tray_icon bench_bare_tray >/dev/null
    sleep "$settle"
    h_rss=$(kib "/proc/$helper_pid/status" VmRSS)
    b_rss=$(kib "/proc/$bare/status" VmRSS)
    h_pss=$(kib "/proc/$helper_pid/smaps_rollup" Pss)
    b_pss=$(kib "/proc/$bare/smaps_rollup" Pss)
    printf '| %-5s | %-16s | %-16s | %-6s | %-16s | %-16s | %-6s |\n' "$round" \
        "$(mib "$h_rss")" "$(mib "$b_rss")" "$(ratio "$h_rss" "$b_rss")" \
        "$(mib "$h_pss")" "$(mib "$b_pss")" "$(ratio "$h_pss" "$b_pss")"
    if [ "$round" -eq "$rounds" ]; then
        objects $helper_pid >"$work/helper.so"
        objects $bare >"$work/bare.so"
    fi
    kill $helper_pid $bare
    wait $helper_pid $bare 2>/dev/null || true
    pids=("${pids[@]:0:${#pids[@]}-2}")
done
echo
echo "Shared objects the helper has mapped and the bare tray has not:"
comm -23 "$work/helper.so" "$work/bare.so" | sed 's/^/  /'
echo "Image format plugins mapped by the helper:"
grep '^libq.*\.so' "$work/helper.so" | grep -E 'libq(gif|ico|jpeg|svg|tiff|webp)' | sed 's/^/  /' || echo "  none"
