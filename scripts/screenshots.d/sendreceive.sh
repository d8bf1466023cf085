# Mode "sendreceive": the send and receive page with two real servers, one on each
# side: both panels connected, a deep folder in the path bar, a context menu, a
# download link made from it, the transfer start dialog after dragging items from the left side onto a folder of the
# right side, and three files dragged one after the other with Control held at the
# drop, the later ones waiting for the start before them.

sendreceive_tree() {
    local root="$1"
    mkdir -p "$root/projects/2024/reports/quarterly/final" "$root/projects/2024/drafts" "$root/photos/holiday" \
             "$root/incoming" "$root/archive"
    head -c 300000 /dev/urandom > "$root/projects/2024/reports/summary.pdf"
    head -c 7000 /dev/urandom > "$root/projects/2024/reports/quarterly/q1.csv"
    head -c 9000 /dev/urandom > "$root/projects/2024/reports/quarterly/final/q4.csv"
    head -c 120000 /dev/urandom > "$root/photos/holiday/beach.jpg"
    head -c 2500000 /dev/urandom > "$root/dataset.bin"
    printf 'hello\n' > "$root/readme.txt"
    printf 'notes\n' > "$root/notes.md"
}

prepare_sendreceive() {
    # The seeded passwords are protected with the key in the client's data folder,
    # which has to exist for the key to be made.
    mkdir -p "$XDG_DATA_HOME/OxbelTavrin"
    start_server Alpha
    sendreceive_tree "$server_root"
    start_server Beta
    mkdir -p "$server_root/inbox/2024" "$server_root/shared"
    printf 'welcome\n' > "$server_root/inbox/welcome.txt"
    printf '[left.sendReceivePanel]\ncurrentLocation=Alpha\n[right.sendReceivePanel]\ncurrentLocation=Beta\n' \
        >> "$settings_file"
}

# Window geometry, for clicks at places inside the window.
sendreceive_geometry() {
    eval "$(xdotool getwindowgeometry --shell "$window")"
}

sendreceive_click() { xdotool mousemove --sync "$1" "$2" click "${3:-1}"; settle; }

# Drags the first three rows of the left side onto the right side's first folder,
# which opens the transfer start dialog.
sendreceive_drag_first_rows() {
    sendreceive_geometry
    local left_x=$((X + 200)) right_x=$((X + WIDTH / 2 + 200)) first_row=$((Y + 200)) step
    sendreceive_click "$left_x" "$first_row"
    xdotool keydown shift key Down key Down keyup shift; settle
    xdotool mousemove --sync "$left_x" "$first_row" mousedown 1
    for step in $(seq 1 20); do
        xdotool mousemove --sync $((left_x + step * (right_x - left_x) / 20)) "$first_row"
        sleep 0.05
    done
    sleep 1
    xdotool mouseup 1
    sleep 3
}

# Drags the left side's row at height $1 onto the right side's first folder with
# Control held at the drop: the start runs at once, or waits for the one before.
sendreceive_ctrl_drag() {
    sendreceive_geometry
    local left_x=$((X + 200)) right_x=$((X + WIDTH / 2 + 200)) row=$1 target=$((Y + 200)) step
    xdotool mousemove --sync "$left_x" "$row" mousedown 1
    for step in $(seq 1 8); do
        xdotool mousemove --sync $((left_x + step * (right_x - left_x) / 8)) $((row + step * (target - row) / 8))
        sleep 0.03
    done
    xdotool keydown ctrl
    sleep 0.2
    xdotool mouseup 1
    xdotool keyup ctrl
    sleep 0.2
}

run_sendreceive() {
    settle
    keys Escape
    sendreceive_geometry
    # Rows of the left browser start under the location bar and the path bar.
    echo "window at $X,$Y size ${WIDTH}x$HEIGHT" >&2
    local left_x=$((X + 200)) first_row=$((Y + 200))
    shot sendreceive-1-two-panels

    # Into projects/2024/reports/quarterly/final with "Go to folder...": the path bar
    # then hides the crumbs that do not fit at its left.
    sendreceive_click "$left_x" "$first_row"
    keys ctrl+shift+g
    xdotool type --delay 20 "projects/2024/reports/quarterly/final"; settle
    shot sendreceive-2-go-to-folder
    # The dialog has the focus (keys would focus the main window first).
    xdotool key Return; settle
    shot sendreceive-2-breadcrumb

    # Back to the root, select the first folder, open the context menu on it.
    keys ctrl+shift+d
    sendreceive_click "$left_x" "$first_row"
    sendreceive_click "$left_x" "$first_row" 3
    shot sendreceive-3-context-menu
    # The menu's last command: a download link of the selected folder.
    keys Up Return
    sleep 2
    shot sendreceive-3-create-link
    # The dialog has the focus now; keys() would hand it back to the main window.
    xdotool type --delay 20 'Archive for the auditors'
    xdotool key --clearmodifiers Return
    sleep 2
    shot sendreceive-3-link-created
    # The share message has the focus: keys() would send Escape to the main window.
    xdotool key --clearmodifiers Escape; settle

    sendreceive_drag_first_rows
    shot sendreceive-4-start-dialog
    xdotool key --clearmodifiers Escape; settle

    # The three files at the bottom of the left side's root, one drag each.
    local row_height=${SENDRECEIVE_ROW_HEIGHT:-34}
    sendreceive_ctrl_drag $((first_row + 4 * row_height))
    sendreceive_ctrl_drag $((first_row + 5 * row_height))
    sendreceive_ctrl_drag $((first_row + 6 * row_height))
    shot sendreceive-5-starts-waiting
    sleep 15
    shot sendreceive-6-starts-done
}
