# Mode "panels" (the default): the main window on each of its six panels, the About
# box and the licences dialog.

prepare_panels() { :; }

run_panels() {
    settle
    shot 4-welcome
    keys Escape;           shot 1-send-receive
    keys ctrl+t;           shot 0-transfer-manager
    keys ctrl+l;           shot 2-location-manager
    keys alt+t l;          shot 3-shared-links
    keys ctrl+g;           shot 5-log
    keys alt+h t;          shot about
    # The About box is a window of its own: click its "Software Licenses" link, the
    # second link line under the version lines.
    local about
    about="$(xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null | tail -n 1 || true)"
    if [[ -n "$about" ]]; then
        eval "$(xdotool getwindowgeometry --shell "$about")"
        xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + 181)) click 1; settle
    fi
    shot licenses
}
