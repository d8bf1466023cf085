# Mode "links": shared links end to end. A link with a description, an expiry, a
# download limit and a passphrase is made for files on a real server through the
# create-link flow (run on its own by the createlink tool, since the file browser's
# command lives on another page), with its share message; then the client's
# SHARED LINKS MANAGER lists it, copies it, and the "Download Shared Files" dialog
# offers the copied link.
# Needs the targets createlink and seedlocation besides tavrin and the server.

prepare_links() {
    start_server Alpha
    links_port="$server_port"
    links_root="$server_root"
    mkdir -p "$links_root/projects/photos"
    head -c 2500000 /dev/urandom > "$links_root/projects/report.pdf"
    head -c 800000 /dev/urandom > "$links_root/projects/photos/harbour.jpg"
    head -c 650000 /dev/urandom > "$links_root/projects/photos/lighthouse.jpg"
}

# The visible window whose title is $1 (newest first), or nothing.
links_window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | tail -n 1 || true; }

links_wait_window() {
    local found=""
    for _ in $(seq 1 60); do
        found="$(links_window "$1")"
        [[ -n "$found" ]] && break
        sleep 0.5
    done
    echo "$found"
}

run_links() {
    settle
    keys Escape
    # The create-link flow on its own, in front of the client.
    printf 'alice-pw\n' | "$build/bin/tools/createlink" 127.0.0.1 "$links_port" alice \
        "$links_root/projects/report.pdf" "$links_root/projects/photos" > "$out/createlink.out" 2>&1 &
    local tool=$!
    background "$tool"
    local dialog
    dialog="$(links_wait_window 'Create Download Link')"
    [[ -n "$dialog" ]] || { echo "The create dialog did not open; see $out/createlink.out" >&2; exit 1; }
    xdotool windowfocus --sync "$dialog" 2>/dev/null || true
    xdotool type --delay 20 'Quarterly report & harbour photos'
    xdotool key --clearmodifiers Tab ctrl+a
    # A typo in the expiry holds OK back and says why.
    xdotool type --delay 20 '5x'
    settle
    shot links-0-create-dialog-typo
    xdotool key --clearmodifiers ctrl+a
    xdotool type --delay 20 '5d'
    xdotool key --clearmodifiers Tab
    xdotool type --delay 20 '3'
    xdotool key --clearmodifiers Tab
    xdotool type --delay 20 'blue heron'
    settle
    shot links-1-create-dialog
    xdotool key --clearmodifiers Return
    dialog="$(links_wait_window 'Download Link')"
    [[ -n "$dialog" ]] || { echo "The link message did not open; see $out/createlink.out" >&2; exit 1; }
    settle
    shot links-2-message
    xdotool windowfocus --sync "$dialog" 2>/dev/null || true
    xdotool key --clearmodifiers Escape
    wait "$tool" || true
    echo "createlink: $(cat "$out/createlink.out")"

    # The manager fetches the links when it is first shown. Its server row starts
    # collapsed: select it, open it, select the link and copy it.
    xdotool windowactivate --sync "$window" 2>/dev/null || true
    keys alt+t l
    sleep 2
    xdotool mousemove --sync 100 178 click 1
    keys Right Down ctrl+c
    shot links-3-manager

    # "Download Shared Files" offers the copied link; the passphrase is left to type.
    keys alt+t d
    dialog="$(links_wait_window 'Download Shared Files')"
    [[ -n "$dialog" ]] || { echo "The download dialog did not open; see $out/client.log" >&2; exit 1; }
    xdotool type --delay 20 'blue heron'
    settle
    shot links-4-download-dialog
    xdotool key --clearmodifiers Escape
    settle
}
