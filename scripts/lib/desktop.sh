# Shared by the scripts that need a desktop or loop mounts: source it.
# The caller adds to two arrays, `pids` (processes to stop) and `mounts`
# (mount points to undo); stop_all undoes both, and work_dir arranges that
# for any exit.

pids=()
mounts=()

# Stops what was started and unmounts what was mounted, newest first.
stop_all() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null || true
    done
}

# work_dir PREFIX: makes a scratch folder (printed into $work) and arranges
# that everything started and mounted is undone, and the folder removed, on
# any exit.
work_dir() {
    work=$(mktemp -d "/tmp/$1.XXXXXX")
    trap '_status=$?; set +e; stop_all; rm -rf "$work"; exit $_status' EXIT
    trap 'exit 130' INT TERM
}

# start_virtual_display STATE_DIR: starts Xvfb on a display number of its
# own, exports DISPLAY and keeps Qt from starting a session bus of its own.
# The number is picked at random from :100 up, and another one tried when it
# is taken, so runs never collide; a Wayland session's XWayland gets one of
# :0 to :32 only (wlroots looks no further), and those stay free for it.
start_virtual_display() {
    local file=$1/xvfb-display number= pid
    for _ in $(seq 20); do
        : >"$file"
        Xvfb ":$((100 + RANDOM % 900))" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$file" >/dev/null 2>&1 &
        pid=$!
        # A server whose number is taken ends at once.
        for _ in $(seq 200); do
            grep -q . "$file" 2>/dev/null && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        number=$(head -n1 "$file" 2>/dev/null || true)
        [ -n "$number" ] && break
        # One still starting after 10 s did not lose its number: no retry.
        if kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            break
        fi
        wait "$pid" 2>/dev/null || true
    done
    [ -n "$number" ] || { echo "Xvfb did not start" >&2; return 1; }
    pids+=("$pid")
    export DISPLAY=":$number" DBUS_SESSION_BUS_ADDRESS=disabled:
    for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && return 0; sleep 0.05; done
    echo "Xvfb did not answer on $DISPLAY" >&2
    return 1
}

# Starts the trayer tray host at the top right of the display.
start_tray_host() { # start_tray_host [HEIGHT], 24 px by default
    trayer --edge top --align right --widthtype request --height "${1:-24}" --SetDockType true \
        --transparent false >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 400); do xdotool search --class '^trayer$' >/dev/null 2>&1 && return 0; sleep 0.05; done
    echo "trayer did not start" >&2
    return 1
}

# tray_icon NAME: prints the window of NAME's docked tray icon (NAME is the
# executable's name, the window's instance name); waits up to 10 s.
tray_icon() {
    local window
    for _ in $(seq 100); do
        window=$(xdotool search --onlyvisible --classname "^$1\$" 2>/dev/null | head -n1 || true)
        [ -n "$window" ] && { echo "$window"; return 0; }
        sleep 0.1
    done
    echo "no tray icon of $1" >&2
    return 1
}
