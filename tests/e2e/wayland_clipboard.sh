#!/usr/bin/env bash
# Copies codes from the real executable running as a Wayland client of
# weston (nested in Xvfb, whose keyboard xdotool drives), and reads them as
# another client does, with wl-paste: the copied code arrives whole, marked
# as a secret, and is gone ten seconds later. What another client copied
# (wl-copy) stays, however often the program gains and loses the focus.
# Usage: wayland_clipboard.sh PATH_TO_CHIPNOTE
set -euo pipefail
program=${1:?chipnote executable}
work=$(mktemp -d)
pids=()
finish() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    rm -rf "$work"
}
trap finish EXIT
fail() {
    echo "FAIL: $*" >&2
    cat "$work/weston.log" "$work/app.log" >&2 2> /dev/null || true
    exit 1
}
source "$(dirname "$0")/lib.sh"
start_xvfb 1280x1024
pids+=("$xvfb_pid")
export WAYLAND_DISPLAY=chipnote-test
weston --backend=x11-backend.so --socket="$WAYLAND_DISPLAY" --idle-time=0 --no-config \
    --width=1200 --height=900 > "$work/weston.log" 2>&1 &
pids+=($!)
wait_for test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"

cp "$program" "$work/chipnote"
printf 'b,1111,2222,3333,4444,5555\r\n' > "$work/chipnote.txt"
app_pid=
start_program() { # its new window has the keyboard once shown
    [ -z "$app_pid" ] || { kill "$app_pid" && wait "$app_pid" || true; }
    (cd "$work" && QT_QPA_PLATFORM=wayland exec ./chipnote >> "$work/app.log" 2>&1) &
    app_pid=$!
    pids+=("$app_pid")
    sleep 3
}
keys() { xdotool key --delay 100 "$@"; sleep 0.5; }
# Reading the clipboard takes the keyboard from the program's window, so
# each check below ends the keys sent to that window.
expect_clipboard() { # TEXT: the clipboard holds TEXT, marked as a secret
    local types text
    types=$(timeout 5 wl-paste --list-types) || fail "nothing on the clipboard"
    grep -qx 'x-kde-passwordManagerHint' <<< "$types" || fail "not marked secret: $types"
    text=$(timeout 5 wl-paste --no-newline --type text/plain) || fail "no text on the clipboard"
    [ "$text" = "$1" ] || fail "clipboard holds '$text', not '$1'"
}
expect_other_copy() { # the text wl-copy offers is still the clipboard's
    local text
    kill -0 "$other_pid" 2> /dev/null || fail "wl-copy ended: its copy was replaced"
    text=$(timeout 5 wl-paste --no-newline --type text/plain 2> /dev/null) || text=
    [ "$text" = hello-from-other ] || fail "another program's copy became '$text'"
    if timeout 5 wl-paste --list-types | grep -qx 'x-kde-passwordManagerHint'; then
        fail "another program's copy was offered again as a secret"
    fi
    sleep 1.5 # weston gives the focus back to the program
}
other_pid=
copy_from_other_program() {
    [ -z "$other_pid" ] || kill "$other_pid" 2> /dev/null || true
    wl-copy --foreground hello-from-other > /dev/null 2>&1 &
    other_pid=$!
    pids+=("$other_pid")
    sleep 1.5 # wl-copy holds the focus a moment, then the program has it again
}
expect_cleared() { # no text offered any more (weston keeps a copy of the hint)
    local types text
    for _ in $(seq 150); do
        types=$(timeout 5 wl-paste --list-types 2> /dev/null) || types=
        text=
        if grep -q '^text/plain' <<< "$types"; then
            text=$(timeout 5 wl-paste --no-newline --type text/plain 2> /dev/null) || text=
        fi
        [ -z "$text" ] && return 0
        sleep 0.1
    done
    fail "the clipboard still holds '$text'"
}

# "Szerkeszt...": the record window opens on the phone number's row; Down
# goes to PIN1, whose cell is copied.
start_program
keys alt+f s
sleep 1
keys Down ctrl+c
expect_clipboard 1111
sleep 9
expect_cleared

# From inside a cell editor: PIN2, F2, select all, copy.
start_program
keys alt+f s
sleep 1
keys Down Down F2 ctrl+a ctrl+c
expect_clipboard 2222
sleep 9
expect_cleared
kill -0 "$app_pid" 2> /dev/null || fail "the program ended"

# Another program's copy, with the program's own code cleared before: the
# program gains the focus (a key gives it an input serial) and loses it to
# wl-paste, again and again; the copy stays wl-copy's.
copy_from_other_program
for _ in 1 2 3; do
    keys Up
    expect_other_copy # wl-paste takes the focus; it then comes back
done

# The same in a program that has copied nothing.
start_program
copy_from_other_program
for _ in 1 2 3; do
    keys Up
    expect_other_copy
done
kill -0 "$app_pid" 2> /dev/null || fail "the program ended"
echo "1 passed, 0 failed"
