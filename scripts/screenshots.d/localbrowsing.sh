# Mode "localbrowsing": the Local location on the left with a folder of 300,000 files
# and a folder whose listing never ends (the servers' test hook
# TAVRIN_TEST_SLOW_LISTING, which the Local server inherits from the client): the busy
# notice, Cancel clicked with the pointer, then the big folder listed, then an empty
# folder entered after it (its rows gone, "No Files" shown).

prepare_localbrowsing() {
    mkdir -p "$XDG_DATA_HOME/OxbelTavrin"
    local_tree="$home/local"
    mkdir -p "$local_tree/stalled" "$local_tree/big" "$local_tree/empty"
    # 300,000 empty files, a few thousand per call.
    (cd "$local_tree/big" && seq -f 'file-%06g.dat' 1 300000 | xargs touch)
    export TAVRIN_TEST_SLOW_LISTING="stalled:600000"
    printf '[left.sendReceivePanel]\ncurrentLocation=Local\n[right.sendReceivePanel]\ncurrentLocation=Local\n' \
        >> "$settings_file"
}

localbrowsing_go() {
    keys ctrl+shift+g
    xdotool type --delay 10 "$1"
    xdotool key Return
}

run_localbrowsing() {
    settle
    keys Escape
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # Focus the left browser: its first row lies under the location bar and the path bar.
    xdotool mousemove --sync $((X + 200)) $((Y + 200)) click 1
    settle

    localbrowsing_go "$local_tree/stalled"
    sleep 1.5
    shot localbrowsing-1-busy
    # Cancel sits at the right end of the busy bar, at the bottom of the left panel,
    # above the transfer summary bar and the status bar.
    xdotool mousemove --sync $((X + WIDTH / 2 - 55)) $((Y + HEIGHT - 93)) click 1
    sleep 1
    shot localbrowsing-2-cancelled

    # Connect again (the cancelled listing cut the panel's connection).
    xdotool mousemove --sync $((X + WIDTH / 2 - 55)) $((Y + 100)) click 1
    sleep 2
    xdotool mousemove --sync $((X + 200)) $((Y + 200)) click 1
    settle
    localbrowsing_go "$local_tree/big"
    sleep 0.6
    shot localbrowsing-3-big-busy
    sleep 8
    shot localbrowsing-4-big-listed
    localbrowsing_go "$local_tree/empty"
    sleep 1
    shot localbrowsing-5-empty
}
