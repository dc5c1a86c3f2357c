# Sourced by the build scripts: cmake options that compile through ccache
# (installed by setup.sh --test) when it is there, so a build in an empty
# folder of sources compiled before is almost free. Paths below the source
# tree are hashed relative to it, so another clone of it hits the same cache
# (its debug information then names the first clone's folder).
ccache_options=()
if command -v ccache >/dev/null; then
    ccache_options=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
