# Mode "tray": a tray host that comes up after the client, as a desktop panel started
# later does. A download from a shared link into Local finishes while there is no
# tray; once trayer runs, the client's icon sits in it and the finished download's
# notice shows as a balloon, in the dark style.

# shellcheck source=scripts/screenshots.d/transfers.sh
source "$here/scripts/screenshots.d/transfers.sh"

prepare_tray() {
    prepare_local_downloads
    start_server files
    head -c 3000000 /dev/urandom > "$server_root/quarterly-report.pdf"
    tray_link="$(printf 'alice-pw' | "$build/bin/tools/seedlink" 127.0.0.1 "$server_port" alice \
        "$server_root/quarterly-report.pdf")"
}

run_tray() {
    settle
    keys Escape
    open_link "$tray_link"
    keys ctrl+t
    sleep 5
    shot tray-1-finished-without-tray
    trayer --edge top --align right --widthtype pixel --width 48 --heighttype pixel --height 32 \
        --SetDockType true --expand false > "$home/trayer.out" 2>&1 &
    background "$!"
    sleep 4
    shot tray-2-icon-and-balloon
}
