# Mode "hostilenames": the Local location on both sides and a folder whose entries a
# stranger could have named: a right-to-left override, a zero-width space beside the
# plain name, and a file whose name is markup with an image. The listing shows each
# name with its hidden characters written out; opening the markup file as a folder
# brings the server's refusal, which repeats the name, to the status strip as text.

prepare_hostilenames() {
    mkdir -p "$XDG_DATA_HOME/OxbelTavrin"
    hostile_tree="$home/hostile"
    mkdir -p "$hostile_tree"
    # No "/" (a name cannot hold one): the tags stay open, the entities stand for "/".
    hostile_markup='<b>ErrBold<b> <a href="file:&#47;&#47;&#47;etc&#47;passwd">click here<a> <img src="file:&#47;&#47;&#47;usr&#47;share&#47;pixmaps&#47;debian-logo.png"> zz'
    touch "$hostile_tree/$hostile_markup" "$hostile_tree/passwd" \
        "$hostile_tree/$(printf 'pass\u200bwd')" "$hostile_tree/$(printf 'report\u202etxt.exe')"
    printf '[left.sendReceivePanel]\ncurrentLocation=Local\n[right.sendReceivePanel]\ncurrentLocation=Local\n' \
        >> "$settings_file"
}

hostilenames_go() {
    keys ctrl+shift+g
    xdotool type --delay 5 "$1"
    xdotool key Return
}

run_hostilenames() {
    settle
    keys Escape
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove --sync $((X + 200)) $((Y + 200)) click 1
    settle
    hostilenames_go "$hostile_tree"
    sleep 2
    shot hostilenames-1-listing
    hostilenames_go "$hostile_tree/$hostile_markup"
    sleep 2
    # The pointer over the status strip shows its tool tip.
    xdotool mousemove --sync $((X + 300)) $((Y + HEIGHT - 12))
    sleep 2
    shot hostilenames-2-status
}
