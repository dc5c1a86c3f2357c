# Sourced by the build scripts: cmake options that compile through ccache
# (installed by setup.sh --test) when it is there, so a build in an empty
# folder of sources compiled before is almost free.
ccache_options=()
if command -v ccache >/dev/null; then
    ccache_options=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
