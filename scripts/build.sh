#!/usr/bin/env bash
# Configures and builds into the given directory: build.sh DIR [cmake options...]
# The configuration is the preset KIVVLE_PRESET of CMakePresets.json (default
# run: RelWithDebInfo); the options go on top of it. KIVVLE_TARGETS
# (blank-separated) builds only those targets, else everything; KIVVLE_BUILD_JOBS
# sets how many compile at once (default: one per core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
. "$root/scripts/lib/ccache.sh"
cmake -S "$root" -B "$dir" --preset "${KIVVLE_PRESET:-run}" "${ccache_options[@]}" "$@" >/dev/null
targets=()
for target in ${KIVVLE_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" --parallel "${KIVVLE_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
