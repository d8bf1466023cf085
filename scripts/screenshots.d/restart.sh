# Mode "restart": the transfer history across a restart. Two locations on one host,
# told apart by their API ports; the second has three notice recipients. A transfer
# is dragged from Alpha to Beta, the client quits and starts again (both locations
# get new ids), and the earlier transfer's row still names both locations, its
# details the recipients of Beta.

# shellcheck source=scripts/screenshots.d/sendreceive.sh
source "$here/scripts/screenshots.d/sendreceive.sh"
# shellcheck source=scripts/screenshots.d/transfers.sh
source "$here/scripts/screenshots.d/transfers.sh"

prepare_restart() {
    mkdir -p "$XDG_DATA_HOME/OxbelTavrin"
    sed -i 's/^size=.*/size=@Size(1480 920)/; s/^pos=.*/pos=@Point(20 20)/' "$settings_file"
    start_server Alpha
    sendreceive_tree "$server_root"
    start_server Beta to:ops@example.com cc:lead@example.com bcc:audit@example.com
    mkdir -p "$server_root/inbox"
    printf '[left.sendReceivePanel]\ncurrentLocation=Alpha\n[right.sendReceivePanel]\ncurrentLocation=Beta\n' \
        >> "$settings_file"
}

# The transfer manager with its first row's details.
restart_manager_shot() {
    keys ctrl+t
    sleep 3
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # A double click on the row opens its details.
    xdotool mousemove --sync $((X + 400)) $((Y + 127)) click --repeat 2 1
    sleep 3
    shot "$1"
}

run_restart() {
    settle
    keys Escape
    sendreceive_drag_first_rows
    # "Start Transfer", the start dialog's bottom right button.
    local dialog
    dialog="$(client_dialog)"
    [[ -n "$dialog" ]] || { echo "No transfer start dialog" >&2; return 1; }
    eval "$(xdotool getwindowgeometry --shell "$dialog")"
    xdotool mousemove --sync $((X + WIDTH - 89)) $((Y + HEIGHT - 44)) click 1
    sleep 5
    restart_manager_shot restart-1-first-run

    keys ctrl+q
    for _ in $(seq 1 60); do
        kill -0 "$client" 2>/dev/null || break
        sleep 0.5
    done
    wait "$client" 2>/dev/null || true
    start_client client-2.log
    settle
    keys Escape
    # After a restart a server is monitored once asked: "Monitor" of Alpha's panel.
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove --sync $((X + 27)) $((Y + 100)) click 1
    sleep 1.5
    xdotool mousemove --sync $((X + 121)) $((Y + 100)) click 1
    sleep 3
    restart_manager_shot restart-2-after-restart
}
