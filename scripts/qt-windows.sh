#!/usr/bin/env bash
# Builds Qt for Windows (x86_64, mingw-w64 with posix threads) from Debian's
# own qt6-base source, the same version as the host tools, with Debian's
# patches applied, and installs it into a cache folder built once per machine.
# Prints the install prefix as its last line of output.
#
#   scripts/qt-windows.sh            build if missing, print the prefix
#   scripts/qt-windows.sh --prefix   only print where it would be installed
#   scripts/qt-windows.sh --source   only fetch and unpack the source (the one
#                                    step that uses apt, so that a build in the
#                                    background never waits on apt's locks)
#
# Safe to interrupt and rerun: the build folder is kept and ninja resumes; the
# cache folder appears only once the install is complete.
#
# One run at a time works in the cache (KIVVLE_CACHE, default /var/cache/kivvle):
# it holds the lock file qt-windows.lock there from fetching to installing. A
# second run (another checkout, a test run beside a package build) says once
# that it waits, and then finds the finished Qt. --prefix never waits; --source
# leaves the source to the run that holds the lock.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=x86_64-w64-mingw32
cache=${KIVVLE_CACHE:-/var/cache/kivvle}

fail() { echo "qt-windows: $*" >&2; exit 1; }
step() { echo "qt-windows: $*" >&2; }

host_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools 2>/dev/null) \
    || fail "qt6-base-dev-tools is not installed (run scripts/setup.sh --test)"
upstream=${host_version#*:}
upstream=${upstream%%+*}
upstream=${upstream%%-*}
# Only what the helper and its tests use: Core, Gui, Widgets, Network (for
# QLocalSocket), Test and the windows platform plugin with its vista style.
# Left out, since nothing here loads or calls them: SQL, printing, OpenGL,
# Vulkan, XML, Concurrent, TLS and HTTP (the network module serves local
# sockets only), FreeType (Windows draws text with its own font engine),
# GIF, ICO and JPEG (the program's images are PNG), the Fusion style, the
# unused dialogs and widgets, PDF, ODF and Markdown writers. The item views,
# the main window, the tab bar and the input dialog stay: Qt 6.4's styles,
# its main window layout and Widgets' compatibility code do not build
# without them. Optimised for size: a tray helper draws a menu and a small
# window, and -Os compiles faster and makes smaller libraries to download and
# load. Accessibility stays, for screen readers. HarfBuzz stays: drive labels
# in Arabic or Indic scripts need it to be shaped. Debian's tarball has no
# wintab, hence no tablet events; Direct2D 1.1 is off but plain Direct2D
# stays, since the platform plugin's font database needs it.
qt_options=(-release -optimize-size -shared -xplatform win32-g++ -qt-host-path /usr
    -nomake tests -nomake examples -no-opengl -no-dbus -no-icu -no-openssl
    -no-pkg-config -qt-zlib -qt-pcre -qt-libpng -no-libjpeg -no-gif -no-ico -no-freetype -qt-harfbuzz
    -qt-doubleconversion -no-feature-sql -no-feature-printsupport -no-feature-concurrent
    -no-feature-xml -no-feature-vulkan -no-feature-direct2d1_1 -no-feature-tabletevent
    -no-feature-ssl -no-feature-http -no-feature-networkdiskcache -no-feature-dnslookup
    -no-feature-networklistmanager -no-feature-tuiotouch
    -no-feature-graphicsview -no-feature-mdiarea -no-feature-calendarwidget -no-feature-datetimeedit
    -no-feature-fontdialog -no-feature-colordialog -no-feature-filedialog -no-feature-wizard
    -no-feature-undoview -no-feature-undocommand -no-feature-columnview
    -no-feature-pdf -no-feature-textodfwriter -no-feature-textmarkdownreader -no-feature-textmarkdownwriter
    -no-feature-movie -no-feature-sharedmemory -no-feature-systemsemaphore
    -no-feature-jalalicalendar -no-feature-islamiccivilcalendar
    -no-feature-style-fusion -no-feature-whatsthis
    -no-feature-textbrowser -no-feature-splashscreen
    -no-feature-lcdnumber -no-feature-dial -no-feature-keysequenceedit -no-feature-commandlinkbutton
    -no-feature-toolbox -no-feature-progressdialog -no-feature-errormessage
    -no-feature-scroller)
# A change of options gets its own install and build folder, so a machine
# never mixes two configurations; the unpacked source is shared.
key=$(printf '%s\n' "${qt_options[@]}" | sha256sum | cut -c1-8)
prefix=$cache/qt-$upstream-$target-$key
if [ "${1:-}" = "--prefix" ]; then
    echo "$prefix"
    exit 0
fi
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
work=$cache/build-qt-$upstream-$target
mkdir -p "$cache" 2>/dev/null || $sudo mkdir -p "$cache"
[ -w "$cache" ] || $sudo chown "$(id -u):$(id -g)" "$cache"

# Two ninja runs in one build folder break each other, and two runs share the
# source and the apt entries whatever their options: one run at a time. The
# lock goes with the descriptor, so a ninja left running by a killed run still
# holds it. Opened for reading: the file may be another user's from an earlier run.
lock=$cache/qt-windows.lock
[ -e "$lock" ] || : >>"$lock"
exec 9<"$lock"
if ! flock -n 9; then
    if [ "${1:-}" = "--source" ]; then
        step "another run holds $lock: the source is left to it"
        exit 0
    fi
    step "waiting for the run that holds $lock (another build of Qt for Windows)"
    flock 9 || fail "could not lock $lock"
fi
# What the run before us finished.
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi
mkdir -p "$work"

# The source: deb-src entries of our own for the archives and suites the
# machine's deb entries already use (a mirror stays a mirror), so nothing
# else in the apt configuration changes.
srcdir=$work/src
src_list=/etc/apt/sources.list.d/kivvle-deb-src.sources
if [ ! -f "$srcdir/.unpacked" ] && ! apt-get source --print-uris qt6-base="$host_version" >/dev/null 2>&1; then
    step "adding $src_list"
    # Debian's own suites only: another vendor's repository may have no sources.
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    archives=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' \
        | grep -E " $codename(-updates|-security)?\$" | sort -u || true)
    [ -n "$archives" ] || fail "apt knows no $codename archive to take the source from"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
        echo "# Added by KivvleHelper's scripts/qt-windows.sh: Qt's source for the Windows build."
        while read -r uri suite; do
            echo
            echo "Types: deb-src"
            echo "URIs: $uri"
            echo "Suites: $suite"
            echo "Components: main"
            if [ -f "$keyring" ]; then echo "Signed-By: $keyring"; fi
        done <<<"$archives"
    } | $sudo tee "$src_list" >/dev/null
    $sudo apt-get update -qq || fail "apt-get update failed"
fi

if [ ! -f "$srcdir/.unpacked" ]; then
    step "fetching qt6-base $host_version source"
    rm -rf "$work/dl" "$srcdir"
    mkdir -p "$work/dl"
    (cd "$work/dl" && apt-get source --download-only -qq qt6-base="$host_version") \
        || fail "apt-get source qt6-base=$host_version failed"
    step "unpacking with Debian's patches"
    # dpkg-source applies every patch of debian/patches in the series order and
    # stops with an error if one does not apply.
    dpkg-source --no-check -x "$work/dl"/qt6-base_*.dsc "$srcdir" >"$work/unpack.log" 2>&1 \
        || fail "unpacking or patching failed, see $work/unpack.log"
    touch "$srcdir/.unpacked"
fi
[ "${1:-}" = "--source" ] && exit 0

toolchain=$root/cmake/mingw-w64-x86_64.cmake
builddir=$work/build-$key
stage=$work/stage-$key
if [ ! -f "$builddir/build.ninja" ]; then
    step "configuring"
    rm -rf "$builddir"
    mkdir -p "$builddir"
    (cd "$builddir" && "$srcdir/configure" -prefix "$prefix" "${qt_options[@]}" \
        -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake) >"$work/configure.log" 2>&1 \
        || { rm -f "$builddir/build.ninja"; fail "configure failed, see $work/configure.log"; }
fi

step "building (about 27 minutes on 2 idle cores the first time; progress in $work/build.log)"
ninja -C "$builddir" -j"$(nproc)" >"$work/build.log" 2>&1 &
ninja_pid=$!
trap 'kill $ninja_pid 2>/dev/null || true' EXIT INT TERM
last=""
while kill -0 $ninja_pid 2>/dev/null; do
    sleep 30
    now=$(grep -o '^\[[0-9]*/[0-9]*\]' "$work/build.log" | tail -1 || true)
    if [ -n "$now" ] && [ "$now" != "$last" ]; then step "build $now"; last=$now; fi
done
wait $ninja_pid || { tail -30 "$work/build.log" >&2; fail "build failed, see $work/build.log"; }
trap - EXIT INT TERM

step "installing into $prefix"
rm -rf "$stage"
DESTDIR=$stage ninja -C "$builddir" install >"$work/install.log" 2>&1 \
    || fail "install failed, see $work/install.log"
echo "$host_version" >"$stage$prefix/.debian-version"
# The licence texts and the patch list that the packages carry come from here.
echo "$srcdir" >"$stage$prefix/.qt-source"
touch "$stage$prefix/.complete"
rm -rf "$prefix"
mv "$stage$prefix" "$prefix"
rm -rf "$stage"
echo "$prefix"
