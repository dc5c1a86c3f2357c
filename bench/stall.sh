#!/usr/bin/env bash
# How long the GUI thread stops per tick of the tray refresh, with 40 drives:
# local drives only, then one of them a share whose every query takes 600 ms,
# then one whose queries never return. Then, as root, how long "-q" takes to
# end the real program beside the 40 drives and a FUSE share, once with the
# share answering and once with its space query hung. Takes about four minutes.
#
#   ./bench/stall.sh [TICKS]
#
# Builds bench_stall and the program in a Release build (KIVVLE_BENCH_BUILD,
# default build-bench), starts a virtual display with a tray host and, as
# root, loop-mounts the local drives (without root: plain folders, and says
# so). KIVVLE_BENCH_QUIT_RUNS (default 5) sets the quits of each kind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIVVLE_BENCH_BUILD:-$root/build-bench}
ticks=${1:-15}

cmake -S "$root" -B "$build" --preset bench >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target bench_stall KivvleHelper >/dev/null
stall=$build/bench/bench_stall
helper=$build/app/KivvleHelper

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

# Quitting the real program with "-q" beside the 40 drives and a FUSE share of
# tests/hung/hungshare.py (listed as an sshfs share): timed until the quitting
# start returns, and whether the program was done by then, that is its main
# thread had ended and at most threads stuck in the share were left of it.
quit_runs=${KIVVLE_BENCH_QUIT_RUNS:-5}
# One awk for all threads: a poll must cost little beside what it times.
is_done() { # is_done PID: gone, or the main thread a zombie and every other thread in D
    [ -e "/proc/$1/task/$1/stat" ] || return 0
    awk -v main="$1" '
        { state = $0; sub(/.*\) /, "", state); state = substr(state, 1, 1)
          n = split(FILENAME, field, "/")
          if (field[n - 1] == main ? state != "Z" : state != "D") busy = 1 }
        END { exit busy }' /proc/"$1"/task/*/stat 2>/dev/null
}
now_us() { echo $(($(date +%s%N) / 1000)); }
quit_once() { # quit_once hung|answering: sets start_us, and done_then to 1 or 0
    local control=$work/share/control pid t0 t1 t2
    rm -f "$control/entered-statfs"
    if [ "$1" = hung ]; then touch "$control/hang-statfs"; fi
    "$helper" &
    pid=$!
    pids+=($pid)
    tray_icon KivvleHelper >/dev/null || return 1
    if [ "$1" = hung ]; then
        for _ in $(seq 600); do [ -e "$control/entered-statfs" ] && break; sleep 0.05; done
        [ -e "$control/entered-statfs" ] || { echo "the program never reached the hung share" >&2; return 1; }
    else
        sleep 3.5 # past the first refresh, which asks the share too
    fi
    t0=$(now_us)
    "$helper" -q || { echo "-q exited $?" >&2; return 1; }
    t1=$(now_us)
    done_then=0
    is_done "$pid" && done_then=1
    # The bound only ends a run that never finishes.
    for _ in $(seq 6000); do is_done "$pid" && break; sleep 0.01; done
    is_done "$pid" || { echo "the program did not end" >&2; return 1; }
    rm -f "$control/hang-statfs"
    wait "$pid" || true
    start_us=$((t1 - t0))
}
# median_max VALUES...: "median max" of the values
median_max() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)], v[NR]}'; }
quit_table=""
# Debian's own Python, which python3-fuse serves.
if [ $as_root -eq 1 ] && [ -e /dev/fuse ] && /usr/bin/python3 -c 'import fuse' 2>/dev/null; then
    mkdir -p "$work/share/mnt" "$work/share/control"
    HUNGSHARE_CONTROL=$work/share/control /usr/bin/python3 "$root/tests/hung/hungshare.py" "$work/share/mnt" -f \
        -o fsname=user@server:/export,subtype=sshfs >/dev/null 2>&1 &
    pids+=($!)
    mounts+=("$work/share/mnt")
    for _ in $(seq 200); do mountpoint -q "$work/share/mnt" && break; sleep 0.05; done
    mountpoint -q "$work/share/mnt" || { echo "the FUSE share did not mount" >&2; exit 1; }
    for kind_of_share in answering hung; do
        starts=() done_count=0
        for _ in $(seq "$quit_runs"); do
            quit_once "$kind_of_share" || exit 1
            starts+=("$start_us")
            done_count=$((done_count + done_then))
        done
        read -r start_median start_max < <(median_max "${starts[@]}")
        quit_table+=$(printf '| %-36s | %-20s | %-20s | %-20s |' \
            "the share $( [ "$kind_of_share" = hung ] && echo "hangs in statfs" || echo answers)" \
            "$(ms "$start_median")" "$(ms "$start_max")" "$done_count of $quit_runs")$'\n'
    done
fi

echo
echo "GUI thread stalls per tick, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, Linux $(uname -r)"
echo "Release build, 40 drives (${kind}), ${ticks} ticks of 3000 ms each after the first two, display $DISPLAY with trayer"
echo
printf '| %-36s | %-22s | %-22s | %-14s |\n' "40 drives" "Longest stall, median" "Longest stall, max" "Worker threads"
printf '|%s|%s|%s|%s|\n' "--------------------------------------" "------------------------" "------------------------" "----------------"
printf '| %-36s | %-22s | %-22s | %-14s |\n' "local drives only" "$(ms "$local_median")" "$(ms "$local_max")" "$local_threads"
printf '| %-36s | %-22s | %-22s | %-14s |\n' "39 local, one share at 600 ms a call" "$(ms "$slow_median")" "$(ms "$slow_max")" "$slow_threads"
printf '| %-36s | %-22s | %-22s | %-14s |\n' "39 local, one hung share" "$(ms "$hung_median")" "$(ms "$hung_max")" "$hung_threads"
echo
if [ -n "$quit_table" ]; then
    echo "Quitting with -q, the program beside the 40 drives and a FUSE share, ${quit_runs} quits each"
    echo
    printf '| %-36s | %-20s | %-20s | %-20s |\n' "40 drives and a share" "-q returned, median" "-q returned, max" \
        "program done by then"
    printf '|%s|%s|%s|%s|\n' "--------------------------------------" "----------------------" "----------------------" \
        "----------------------"
    printf '%s' "$quit_table"
    echo
    echo "Done: the program's main thread had ended; at most its threads stuck in the hung share were left."
else
    echo "Quitting with a hung share: not measured (needs root, /dev/fuse and python3-fuse for the FUSE share)."
fi
