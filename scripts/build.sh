#!/usr/bin/env bash
# Configures and builds into the given directory: build.sh DIR [cmake options...]
# KIVVLE_TARGETS (blank-separated) builds only those targets, else everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
. "$root/scripts/lib/ccache.sh"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${ccache_options[@]}" "$@" >/dev/null
targets=()
for target in ${KIVVLE_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
