# Loop-mounted drives for the benchmarks that run the helper beside many of
# them: source it after scripts/lib/desktop.sh and work_dir (it uses $work,
# and adds to `mounts` so stop_all undoes them). Needs root.

made=0
make_drives() { # make_drives N: N loop-mounted ext4 volumes in all
    local i
    mkdir -p "$work/images" "$work/drives"
    for ((i = made + 1; i <= $1; i++)); do echo "$i"; done |
        xargs -r -P8 -I{} sh -c 'truncate -s 4M "$0/images/d{}.img" && mkfs.ext4 -q -F -O ^has_journal -L "Drive{}" "$0/images/d{}.img"' "$work"
    for ((i = made + 1; i <= $1; i++)); do
        mkdir -p "$work/drives/d$i"
        mount -o loop "$work/images/d$i.img" "$work/drives/d$i"
        mounts+=("$work/drives/d$i")
        touch "$work/drives/d$i/file"
    done
    made=$1
}
