# Mode "locallimits": a first start (no Local group in the settings store). The Local
# location shows automatic bandwidth off and 50.0 M each way, and the Local server
# applies that: a download from a shared link into Local runs at about 50 Mbit/s.

# shellcheck source=scripts/screenshots.d/transfers.sh
source "$here/scripts/screenshots.d/transfers.sh"

prepare_locallimits() {
    prepare_local_downloads
    start_server files
    # Sparse: a large source costs no disk.
    truncate -s 4G "$server_root/ubuntu-24.04-desktop.iso"
    limits_link="$(printf 'alice-pw' | "$build/bin/tools/seedlink" 127.0.0.1 "$server_port" alice \
        "$server_root/ubuntu-24.04-desktop.iso")"
}

run_locallimits() {
    settle
    keys Escape
    keys ctrl+l
    # The Local location is the list's first row; its dialog shows its limits.
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove --sync $((X + 40)) $((Y + 125)) click --repeat 2 1
    sleep 2
    shot locallimits-1-local-location
    xdotool key --clearmodifiers Escape
    sleep 1
    open_link "$limits_link"
    keys ctrl+t
    # The rate column settles over a few polls.
    sleep 10
    shot locallimits-2-download-at-the-limit
}
