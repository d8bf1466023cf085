# Mode "settings": each section of the settings dialog, a test mail sent to a real
# SMTP server on 127.0.0.1 (smtpclient/tests/smtpserver.py, needs python3-aiosmtpd),
# the export dialog and a location's recipient list.

prepare_settings() {
    # A real SMTP server for the test mail, and mail settings that point at it.
    mkdir -p "$home/mail"
    /usr/bin/python3 "$here/smtpclient/tests/smtpserver.py" --folder "$home/mail" > "$home/smtp.out" 2>&1 &
    background "$!"
    for _ in $(seq 1 50); do grep -q '^PORT ' "$home/smtp.out" && break; sleep 0.2; done
    local smtp_port
    smtp_port="$(awk '/^PORT /{print $2}' "$home/smtp.out")"
    [[ -n "$smtp_port" ]] || { echo "The test SMTP server did not start: $(cat "$home/smtp.out")" >&2; exit 1; }
    printf '[user]\nemail=tavrin@example.org\nreplyto=ops@example.org\n[mail]\nsmtpServer=127.0.0.1\nsmtpPort=%s\nsmtpConnection=0\nsmtpAuthentication=0\n[server]\nreceivePort=40123\nnatTraversalType=1\ntelemetryEnabled=false\nsaveSessionLogs=true\ntracePackets=false\n[theme]\nfontSize=0\n' \
        "$smtp_port" >> "$settings_file"
}

run_settings() {
    settle
    keys Escape
    keys alt+h s
    local dialog editor
    dialog="$(xdotool search --onlyvisible --name '^Settings$' 2>/dev/null | tail -n 1 || true)"
    [[ -n "$dialog" ]] || { echo "The settings dialog did not open; see $out/client.log" >&2; exit 1; }
    eval "$(xdotool getwindowgeometry --shell "$dialog")"
    shot settings-1-application
    # The wheel scrolls the form (its combo boxes ignore the wheel).
    for n in 2 3 4 5; do
        xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click --repeat 4 --delay 50 5
        settle
        case $n in
            2) shot settings-2-notification-email-and-server ;;
            3) shot settings-3-email-server ;;
            4) shot settings-4-local-server
               # "Send Test Email" stands above the Local Server banner here: send
               # the test mail to the SMTP server started above.
               xdotool mousemove --sync $((X + 90)) $((Y + 228)) click 1
               for _ in $(seq 1 50); do ls "$home/mail"/*.json > /dev/null 2>&1 && break; sleep 0.2; done
               ls "$home/mail"/*.json > /dev/null 2>&1 && echo "test mail received: $(cat "$home/mail"/1.json)"
               shot settings-6-test-mail-sent ;;
            5) shot settings-5-troubleshooting ;;
        esac
    done
    # The Export link in the row under the form opens the export dialog.
    xdotool mousemove --sync $((X + 150)) $((Y + HEIGHT - 32)) click 1
    settle
    shot settings-7-export-dialog
    xdotool key --clearmodifiers Escape
    settle
    xdotool key --clearmodifiers Escape
    settle
    # A new location's editor hosts the recipient list, since mail is configured.
    keys alt+l n
    editor="$(xdotool search --onlyvisible --name '^Location Editor$' 2>/dev/null | tail -n 1 || true)"
    if [[ -n "$editor" ]]; then
        eval "$(xdotool getwindowgeometry --shell "$editor")"
        xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + 150)) click --repeat 15 --delay 30 5
        settle
        shot settings-8-location-recipients
    fi
}
