# Builds the Debian package in a plain Release build of its own (a caller's
# build may carry sanitizers): build_package BUILD_DIR sets $deb to its path.
build_package() {
    local build=$1 root
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    . "$root/scripts/lib/ccache.sh"
    cmake -S "$root" -B "$build" --preset package "${ccache_options[@]}" >/dev/null
    cmake --build "$build" --parallel "$(nproc)" --target KivvleHelper kivvle_documents >/dev/null
    rm -rf "$build/deb"
    (cd "$build" && cpack -G DEB -B "$build/deb" >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log" >&2; return 1; }
    deb=$(ls "$build"/deb/kivvle-helper_*.deb)
}
