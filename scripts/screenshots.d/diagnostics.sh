# Mode "diagnostics": the connection test of a location on a real server, passed and
# failed (a wrong password), and the connection console sending typed requests.

prepare_diagnostics() {
    # seedlocation protects passwords with the key in the client's data folder, which
    # it does not create: without the folder the stored passwords stay empty.
    mkdir -p "$XDG_DATA_HOME/OxbelTavrin"
    start_server Office
    # The same server under a second name, stored with a password the server refuses.
    printf 'not-the-password' | "$build/bin/tools/seedlocation" "Office (old password)" 127.0.0.1 "$server_port" alice > /dev/null
}

# Runs "Test connectivity..." from the context menu of the location manager's row at
# height $1 and waits for the test to finish.
test_location_row() {
    xdotool mousemove --sync 80 "$1" click 1; settle
    xdotool click 3; settle
    # Up from the top of the menu selects its last entry, "Test connectivity...".
    xdotool key --clearmodifiers Up Return
    sleep 20
}

run_diagnostics() {
    settle
    keys Escape
    keys ctrl+l
    test_location_row 196
    shot diag-1-test-passed
    xdotool key --clearmodifiers Escape; settle
    test_location_row 228
    shot diag-2-test-failed
    xdotool key --clearmodifiers Escape; settle
    # The console opens from the location dialog's "Console" link.
    xdotool mousemove --sync 80 196 click 1; settle
    keys ctrl+e
    local dialog console
    dialog="$(xdotool search --onlyvisible --name '^Location Editor$' 2>/dev/null | tail -n 1 || true)"
    [[ -n "$dialog" ]] || { echo "The location dialog did not open; see $out/client.log" >&2; exit 1; }
    eval "$(xdotool getwindowgeometry --shell "$dialog")"
    xdotool mousemove --sync $((X + 222)) $((Y + HEIGHT - 32)) click 1; settle
    console="$(xdotool search --onlyvisible --name '^Connection Console$' 2>/dev/null | tail -n 1 || true)"
    [[ -n "$console" ]] || { echo "The console did not open; see $out/client.log" >&2; exit 1; }
    # No window manager gives the new window the focus: click into the prompt.
    eval "$(xdotool getwindowgeometry --shell "$console")"
    xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT - 40)) click 1; settle
    local command
    for command in 'i' 'xs' 'send.getTransfers limit:5' 'r 999' 'd'; do
        xdotool type --delay 30 "$command"
        xdotool key --clearmodifiers Return
        sleep 1
    done
    # Up recalls the last command.
    xdotool key --clearmodifiers Up
    settle
    shot diag-4-console
}
