#!/usr/bin/env bash
# Measures KivvleHelper side by side with bare Qt programs in one run and
# prints the four ratios with their targets. Takes about two minutes.
#
#   ./bench/run.sh
#
# Builds a Release build (KIVVLE_BENCH_BUILD, default build-bench), starts a
# virtual display with a tray host, and, as root, measures on loop-mounted labelled volumes
# (without root: on plain folders, and says so).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIVVLE_BENCH_BUILD:-$root/build-bench}
window=${KIVVLE_BENCH_SECONDS:-60}

"$root/scripts/setup.sh" --test
cmake -S "$root" -B "$build" --preset bench >/dev/null
cmake --build "$build" --parallel "$(nproc)" >/dev/null
helper=$build/app/KivvleHelper
bare_app=$build/bench/bench_bare_app
bare_tray=$build/bench/bench_bare_tray
tick=$build/bench/bench_tick
mounts_bench=$build/bench/bench_mounts

. "$root/scripts/lib/desktop.sh"
work_dir kivvle-bench
note() { echo "-- $*" >&2; }

# Drives: labelled ext4 volumes as root, folders otherwise.
as_root=0
[ "$(id -u)" -eq 0 ] && as_root=1
volume() { # volume NAME [INODES]: sets vol to the folder (no subshell: mounts must be recorded)
    local dir="$work/drives/$1"
    mkdir -p "$dir"
    if [ $as_root -eq 1 ]; then
        truncate -s 64M "$work/$1.img"
        mkfs.ext4 -q -F -L "$1" ${2:+-N "$2"} "$work/$1.img"
        mount -o loop "$work/$1.img" "$dir"
        mounts+=("$dir")
        rmdir "$dir/lost+found"
    fi
    vol=$dir
}
note "preparing drives"
volume Crowded 110000
crowded=$vol
(cd "$crowded" && seq -f 'entry%06.0f' 1 100000 | xargs touch)
volume Sparse
sparse=$vol
touch "$sparse/entry000001"
# A root nobody has changed for a few seconds, as drive roots mostly are: the
# root check trusts a remembered answer only then.
sleep 3
eight=()
for i in 1 2 3 4 5 6 7 8; do
    volume "Data$i"
    head -c 1M /dev/zero >"$vol/file.bin"
    eight+=("$vol")
done
kind="folders (not root: no loop mounts)"
[ $as_root -eq 1 ] && kind="loop-mounted ext4 volumes"

# A virtual display with a tray host; everything below runs on it.
start_virtual_display "$work"
start_tray_host
export LC_ALL=C.UTF-8
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config"
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"

wait_icon() { tray_icon "$1" >/dev/null; }

# 2 and 3. Tick costs in-process, on the same display.
note "tick costs"
eval "$("$tick" rootcheck "$crowded" "$sparse" 2>/dev/null | awk '{print $1 "=" $2}')"
eval "$("$tick" refresh "${eight[@]}" 2>/dev/null | awk '{print $1 "=" $2}')"
eval "$("$tick" calls "${eight[@]}" 2>/dev/null | awk '$1 != "drives" {print $1 "=" $2}')"
# The crowded volume is the tick benchmark's alone; the running helper below
# sees the eight data volumes and the machine's own drives.
if [ $as_root -eq 1 ]; then
    umount "$crowded" "$sparse"
    mounts=("${mounts[@]:2}")
fi

"$helper" &
helper_pid=$!
pids+=($helper_pid)
wait_icon KivvleHelper

# 1. Hand-off: a second start until it exits 0, against a bare QApplication.
note "hand-off: hyperfine, 60 runs each"
hyperfine -N --style none --warmup 5 --runs 60 --export-csv "$work/handoff.csv" \
    "$helper -w 1" "$bare_app" >/dev/null 2>"$work/hyperfine.log" || { cat "$work/hyperfine.log" >&2; exit 1; }
# command,mean,stddev,median,user,system,min,max (seconds)
handoff_ms=$(awk -F, 'NR == 2 {printf "%.1f", $4 * 1000}' "$work/handoff.csv")
bare_ms=$(awk -F, 'NR == 3 {printf "%.1f", $4 * 1000}' "$work/handoff.csv")

# The same two under callgrind: instruction counts, and the hidden popup's
# share of the second start (none while only the instance makes it).
instructions() { # instructions OUT COMMAND...: prints the total count
    local out=$1
    shift
    valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1
    callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ && !n++ {gsub(",", "", $1); print $1}'
}
handoff_ir=$(instructions "$work/handoff.cg" "$helper" -w 1)
bare_ir=$(instructions "$work/bare.cg" "$bare_app")
popup_ir=$(callgrind_annotate --inclusive=yes "$work/handoff.cg" 2>/dev/null |
    awk '/WidgetPopupNotice::WidgetPopupNotice/ && !n++ {gsub(",", "", $1); print $1}')

# 3 and 4. The running helper and a bare tray program side by side for the window.
"$bare_tray" &
bare_pid=$!
pids+=($bare_pid)
wait_icon bench_bare_tray
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
run_ns() { awk '{print $1}' "/proc/$1/schedstat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
ticks0=$(cpu_ticks $helper_pid)
ns0=$(run_ns $helper_pid)
note "idle window: ${window} s"
sleep "$window"
ticks1=$(cpu_ticks $helper_pid)
ns1=$(run_ns $helper_pid)
helper_rss=$(rss_kib $helper_pid)
bare_rss=$(rss_kib $bare_pid)
anon_kib() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status"; }
helper_anon=$(anon_kib $helper_pid)
bare_anon=$(anon_kib $bare_pid)
hz=$(getconf CLK_TCK)
# Where each one's resident memory lies: Rss summed per backing file (shared
# libraries by name, fonts together) and per kind of anonymous memory.
memory_map() { # memory_map PID: "KiB what" lines
    awk '
        /^[0-9a-f]+-[0-9a-f]+ / {
            what = (NF >= 6) ? $6 : "anonymous (malloc arenas, thread stacks)"
            if (what ~ /\.(ttf|otf|pfb|pcf)(\.gz)?$/) what = "fonts"
            else if (what ~ /\/fontconfig\//) what = "fontconfig cache"
            else if (what ~ /\.so/) { n = split(what, part, "/"); what = part[n]; sub(/\.so.*/, "", what) }
            next
        }
        /^Rss:/ { rss[what] += $2 }
        END { for (w in rss) print rss[w], w }' "/proc/$1/smaps"
}
memory_map $helper_pid >"$work/helper.mem"
memory_map $bare_pid >"$work/bare.mem"
threads() { ls "/proc/$1/task" | wc -l; }
helper_threads=$(threads $helper_pid)
bare_threads=$(threads $bare_pid)

# 5. Waiting for a tray: the helper alone in a session with no tray of either
# kind (a display without a tray, a bus without a StatusNotifierWatcher).
notray_seconds=${KIVVLE_BENCH_NOTRAY_SECONDS:-30}
note "waiting with no tray: ${notray_seconds} s"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/notray-display" >/dev/null 2>&1 &
pids+=($!)
dbus-daemon --session --nofork --print-address=3 3>"$work/notray-bus" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q . "$work/notray-display" && grep -q . "$work/notray-bus" && break; sleep 0.05; done
mkdir -m 700 "$work/notray-runtime"
DISPLAY=":$(head -n1 "$work/notray-display")" DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/notray-bus") \
    XDG_RUNTIME_DIR="$work/notray-runtime" "$helper" &
notray_pid=$!
pids+=($notray_pid)
# Past its start and first refresh.
sleep 4
notray_ticks0=$(cpu_ticks $notray_pid)
notray_ns0=$(run_ns $notray_pid)
sleep "$notray_seconds"
notray_ticks1=$(cpu_ticks $notray_pid)
notray_ns1=$(run_ns $notray_pid)
kill $notray_pid
notray_ms_stat=$(awk -v t=$((notray_ticks1 - notray_ticks0)) -v hz="$hz" 'BEGIN {printf "%.0f", 1000 * t / hz}')
notray_ms_ns=$(awk -v n=$((notray_ns1 - notray_ns0)) 'BEGIN {printf "%.1f", n / 1e6}')
notray_share=$(awk -v n=$((notray_ns1 - notray_ns0)) -v s="$notray_seconds" 'BEGIN {printf "%.3f", 100 * n / 1e9 / s}')

# 6. A mount and an unmount to the menu following them, in-process on the
# same display (root: loop mounts).
mount_to_entry_median_ms=n/a mount_to_entry_longest_ms=n/a
unmount_to_gone_median_ms=n/a unmount_to_gone_longest_ms=n/a
if [ $as_root -eq 1 ]; then
    note "mount to entry: 20 mounts and 20 unmounts"
    truncate -s 64M "$work/Follow.img"
    mkfs.ext4 -q -F -L Follow "$work/Follow.img"
    mkdir -p "$work/drives/Follow"
    eval "$("$mounts_bench" "$work/Follow.img" "$work/drives/Follow" 2>/dev/null | awk 'NF == 2 {print $1 "=" $2}')"
fi


ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
met() { awk -v v="$1" -v t="$2" 'BEGIN {print (v <= t) ? "met" : "NOT met"}'; }
us() { awk -v n="$1" 'BEGIN {printf "%.1f us", n / 1000}'; }
mega() { awk -v n="$1" 'BEGIN {printf "%.1f", n / 1e6}'; }

r1=$(ratio "$handoff_ms" "$bare_ms")
r1i=$(ratio "$handoff_ir" "$bare_ir")
r2=$(ratio "$plain_tick_big_ns" "$plain_tick_small_ns")
r2s=$(ratio "$small_read_big_ns" "$small_read_small_ns")
r2b=$(ratio "$root_check_big_ns" "$root_check_small_ns")
r3=$(ratio "$refreshing_tick_ns" "$plain_tick_ns")
share_stat=$(awk -v t=$((ticks1 - ticks0)) -v hz="$hz" -v s="$window" 'BEGIN {printf "%.3f", 100 * t / hz / s}')
share_ns=$(awk -v n=$((ns1 - ns0)) -v s="$window" 'BEGIN {printf "%.3f", 100 * n / 1e9 / s}')
r4=$(ratio "$helper_rss" "$bare_rss")
r4a=$(ratio "$helper_anon" "$bare_anon")
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
echo
echo "KivvleHelper benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, ${cpu}, Linux $(uname -r)"
echo "Release build, Qt $(pkg-config --modversion Qt6Core 2>/dev/null || echo 6), drives: ${kind}, display $DISPLAY with trayer"
echo
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' "Figure" "KivvleHelper" "Yardstick" "Ratio" "Target" "Result"
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..42})" "$(printf -- '-%.0s' {1..26})" \
    "$(printf -- '-%.0s' {1..26})" "--------" "----------" "---------"
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "1. Hand-off, median wall time" "${handoff_ms} ms (-w 1)" "${bare_ms} ms (bare QApplication)" "$r1" "<= 1.15" "$(met "$r1" 1.15)"
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "   instructions (callgrind)" "$(mega "$handoff_ir") M, popup $(mega "$popup_ir") M" "$(mega "$bare_ir") M" "$r1i" "" ""
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "2. Root check, plain tick CPU" "$(us "$plain_tick_big_ns") (100,000 entries)" "$(us "$plain_tick_small_ns") (1 entry)" "$r2" "<= 1.1" "$(met "$r2" 1.1)"
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "   the root check alone" "$(us "$root_check_big_ns")" "$(us "$root_check_small_ns")" "$r2b" "" ""
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "   for comparison: one 1 KiB getdents64" "$(us "$small_read_big_ns")" "$(us "$small_read_small_ns")" "$r2s" "" ""
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "3. Refresh, CPU per tick, ${drives} drives" "$(us "$refreshing_tick_ns") (refreshing)" "$(us "$plain_tick_ns") (plain)" "$r3" "" ""
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "   worker calls per tick, ${drives} drives" "${calls_per_plain_tick} (plain)" "${calls_per_refreshing_tick} (refreshing)" "" "1" \
    "$(met "$(awk -v a="$calls_per_plain_tick" -v b="$calls_per_refreshing_tick" 'BEGIN {print (a > b) ? a : b}')" 1)"
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "   worker threads after them" "${worker_threads}" "" "" "<= 6" "$(met "$worker_threads" 6)"
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "   helper CPU share over ${window} s" "${share_stat} % (stat)" "${share_ns} % (schedstat)" "" "< 0.1 %" "$(met "$share_stat" 0.0999)"
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "4. Memory, resident after ${window} s" "$(mib "$helper_rss")" "$(mib "$bare_rss") (bare tray)" "$r4" "<= 1.2" "$(met "$r4" 1.2)"
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "   of it the process's own (RssAnon)" "$(mib "$helper_anon")" "$(mib "$bare_anon")" "$r4a" "" ""
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "5. Waiting with no tray, CPU over ${notray_seconds} s" "${notray_ms_ns} ms (schedstat)" "${notray_ms_stat} ms (stat)" "" "" ""
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "   as a share of the time" "${notray_share} %" "" "" "" ""
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "6. Mount to menu entry, median of 20" "${mount_to_entry_median_ms} ms (mount)" "${unmount_to_gone_median_ms} ms (unmount)" "" "<= 500 ms" \
    "$( [ "$mount_to_entry_median_ms" = n/a ] && echo "n/a" || met "$(awk -v a="$mount_to_entry_median_ms" -v b="$unmount_to_gone_median_ms" 'BEGIN {print (a > b) ? a : b}')" 500)"
printf '| %-40s | %-24s | %-24s | %-6s | %-8s | %-7s |\n' \
    "   the longest of each" "${mount_to_entry_longest_ms} ms" "${unmount_to_gone_longest_ms} ms" "" "" ""
echo
echo "CPU share: utime+stime from /proc/PID/stat in ${hz} Hz ticks ($((ticks1 - ticks0)) ticks), and run time from /proc/PID/schedstat."
echo "Wakeups, CPU and threads at rest with 1, 4 and 200 drives: bench/rest.sh (root, about 14 minutes)."
echo "Resident size counts the pages of shared libraries and fonts each process touched; RssAnon is its own memory."
echo
echo "Where the resident memory lies (KiB, Rss per mapping; threads: helper $helper_threads, bare tray $bare_threads):"
echo
printf '| %-44s | %12s | %10s | %10s |\n' "Mapping" "KivvleHelper" "bare tray" "difference"
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "--------------" "------------" "------------"
# Every mapping of either, largest difference first; the small ones summed.
awk -F' ' '
    FNR == 1 { file++ }
    { kib = $1; $1 = ""; what = substr($0, 2); if (file == 1) h[what] += kib; else b[what] += kib; all[what] = 1 }
    END {
        for (w in all) printf "%d\t%d\t%d\t%s\n", h[w] - b[w], h[w], b[w], w
    }' "$work/helper.mem" "$work/bare.mem" | sort -t$'\t' -k1,1nr | awk -F'\t' '
    { d = $1 < 0 ? -$1 : $1 }
    d >= 256 { printf "| %-44s | %12d | %10d | %+10d |\n", $4, $2, $3, $1; next }
    { oh += $2; ob += $3; od += $1 }
    END { printf "| %-44s | %12d | %10d | %+10d |\n", "everything else", oh, ob, od }'
echo
