# Mode "transfers": the transfer manager with transfers in four states (running,
# suspended, complete, failed), the row popup, the cancel confirmation, the details
# with both rate graphs, the summary bar and the tray popup. The transfers are
# downloads of shared links of a real server into the Local server, started the way
# a user opens a link (a tavrin:// URL handed to the running client); the Local
# server's incoming limit keeps the large ones running. A system tray (trayer) hosts
# the tray icon.

# What downloads from shared links into Local need: the run is root's, whose Local
# server would refuse to receive them, and the download dialog's folder.
prepare_local_downloads() {
    export TAVRIN_ALLOW_ROOT_LOCAL_DOWNLOAD=1
    mkdir -p "$home/Downloads"
    printf '[links]\ndownloadPath=%s\n' "$home/Downloads" >> "$settings_file"
}

prepare_transfers() {
    # Room for the details pane, and an incoming limit of 16 Mbit/s on the Local server.
    sed -i 's/^size=.*/size=@Size(1480 920)/; s/^pos=.*/pos=@Point(20 20)/' "$settings_file"
    printf '[local]\nautoBandwidth=false\nincomingBandwidth=16000\noutgoingBandwidth=16000\n' >> "$settings_file"
    prepare_local_downloads
    trayer --edge top --align right --widthtype pixel --width 48 --heighttype pixel --height 32 \
        --SetDockType true --expand false > "$home/trayer.out" 2>&1 &
    background "$!"
    start_server files
    # Sparse: a large source costs no disk, and the limit lets little of it arrive.
    truncate -s 4G "$server_root/ubuntu-24.04-desktop.iso" "$server_root/footage-raw.mov" "$server_root/backup-2024.tar"
    head -c 3000000 /dev/urandom > "$server_root/quarterly-report.pdf"
    link() { printf 'alice-pw' | "$build/bin/tools/seedlink" 127.0.0.1 "$server_port" alice "$server_root/$1"; }
    link_done="$(link quarterly-report.pdf)"
    link_failed="$(link backup-2024.tar)"
    link_suspended="$(link footage-raw.mov)"
    link_running="$(link ubuntu-24.04-desktop.iso)"
}

# The client's dialog on screen, if one is: a visible window of the client other than
# the main window and larger than the tray icon.
client_dialog() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$client" 2>/dev/null || true); do
        [[ "$id" == "$window" ]] && continue
        eval "$(xdotool getwindowgeometry --shell "$id")"
        if ((WIDTH > 200 && HEIGHT > 100)); then
            echo "$id"
            return
        fi
    done
}

# Hands a link to the running client as a second start would, and accepts the
# download dialog (Alt+Y for a Yes/No question, else Return).
open_link() {
    "$build/bin/tavrin" --url "$1" >> "$out/second-start.log" 2>&1 || true
    sleep 2
    xdotool key --clearmodifiers alt+y
    sleep 1
    if [[ -n "$(client_dialog)" ]]; then
        xdotool key --clearmodifiers Return
    fi
    sleep 3
}

# The tree's rows, by their place from the top (1 is the newest transfer).
row_y() { echo $((tree_top + 40 * $1 - 20)); }
click_row() { xdotool mousemove --sync $((win_x + 400)) "$(row_y "$1")" click 1; sleep 0.5; }

run_transfers() {
    settle
    keys Escape
    open_link "$link_done"
    open_link "$link_failed"
    open_link "$link_suspended"
    open_link "$link_running"
    keys ctrl+t
    eval "$(xdotool getwindowgeometry --shell "$window")"
    win_x=$X
    win_y=$Y
    # Below the menu bar, the panel's title strip and the tree's header.
    tree_top=$((win_y + ${TRANSFERS_TREE_TOP:-112}))
    shot transfers-1-started

    # Row 3 (footage) is suspended with Ctrl+P; row 2 (backup) cancelled with Ctrl+K,
    # which asks first.
    click_row 3
    keys ctrl+p
    click_row 2
    xdotool key --clearmodifiers ctrl+k
    sleep 1.5
    shot transfers-2-cancel-confirmation
    local dialog
    dialog="$(client_dialog)"
    if [[ -n "$dialog" ]]; then
        eval "$(xdotool getwindowgeometry --shell "$dialog")"
        # "Cancel Transfer" is the left one of the two buttons at the bottom right.
        xdotool mousemove --sync $((X + WIDTH - 250)) $((Y + HEIGHT - 44)) click 1
    fi
    sleep 4
    # The first arrival opened the details; Space closes them for the list alone.
    click_row 1
    xdotool key --clearmodifiers space
    sleep 1
    shot transfers-3-manager

    # The row popup of the running transfer: lane, priority and send rate.
    xdotool mousemove --sync $((win_x + 24)) "$(row_y 1)" click 1
    sleep 1
    shot transfers-4-row-controls
    xdotool key --clearmodifiers Escape
    sleep 0.5

    # The running transfer's details: both graphs fill as its log grows.
    click_row 1
    xdotool key --clearmodifiers space
    sleep 12
    shot transfers-5-details-graphs
    xdotool mousemove --sync $((win_x + 1000)) $((win_y + 700))
    sleep 1
    shot transfers-6-details-hover
    click_row 4
    sleep 3
    shot transfers-7-details-complete

    # The summary bar alone, cut from the window's bottom.
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # (48 px high, above the 22 px status bar)
    convert "$out/transfers-7-details-complete.png" -crop "${WIDTH}x48+${X}+$((Y + HEIGHT - 70))" +repage \
        "$out/transfers-8-summary-bar.png"
    echo "$out/transfers-8-summary-bar.png"

    # The tray icon: the client's small window embedded in trayer's strip.
    local icon="" id
    for id in $(xdotool search --onlyvisible --pid "$client" 2>/dev/null || true); do
        eval "$(xdotool getwindowgeometry --shell "$id")"
        if ((WIDTH <= 64 && HEIGHT <= 64)); then
            icon=$id
            break
        fi
    done
    if [[ -n "$icon" ]]; then
        eval "$(xdotool getwindowgeometry --shell "$icon")"
        xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
        sleep 1.5
        shot transfers-9-tray-popup
    else
        echo "No system tray: no tray popup picture" >&2
    fi
}
