# Shared by the end-to-end scripts; each defines fail() and $work first.

# Polls a command until it succeeds (10 s at most).
wait_for() {
    local tries=100
    until "$@" > /dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || fail "timed out waiting for: $*"
        sleep 0.1
    done
}

# Starts Xvfb on a free display (it writes the number it took), waits until
# it answers (on a loaded machine the number comes first, and a program
# started then aborts), exports DISPLAY and a private XDG_RUNTIME_DIR, and
# sets xvfb_pid.
start_xvfb() { # WIDTHxHEIGHT
    exec 3> "$work/display"
    Xvfb -displayfd 3 -screen 0 "${1}x24" -nolisten tcp > "$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    exec 3>&-
    wait_for test -s "$work/display"
    export DISPLAY=":$(head -n1 "$work/display")"
    wait_for xdotool getdisplaygeometry
    export XDG_RUNTIME_DIR="$work/runtime"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
}

# Driving the program's windows under Xvfb without a window manager. The
# windows are told apart by their designed widths; the list window's id is
# expected in $list, the record window's is put in $form.
window_of_width() {
    local id
    for id in $(xdotool search --onlyvisible --name '^Chipnote$' 2> /dev/null); do
        if xdotool getwindowgeometry "$id" | grep -q "Geometry: $1x"; then
            echo "$id"
            return 0
        fi
    done
    return 1
}
list_window() { window_of_width 408; }
record_window() { window_of_width 400; }
no_record_window() { ! record_window; }
menu_height=22 # the menu bar above the list; rows are 18 pixels high
click_in() { xdotool mousemove --window "$1" "$2" "$3" click 1; sleep 0.5; }
keys() { xdotool key --delay 80 "$@"; sleep 0.4; }
file_menu() { # choose the n-th entry of "Fájl" as shown (a plain register: 6 is "Kilép")
    click_in "$list" 18 10
    local i
    for ((i = 0; i < $1; i++)); do keys Down; done
    keys Return
}
select_row() { click_in "$list" 60 $((menu_height + 18 * $1 + 9)); }
open_record_window() { # waits for it and puts the pointer over it for typing
    wait_for record_window
    form=$(record_window)
    xdotool mousemove --window "$form" 300 250
    sleep 0.3
}
press_save() { # the red "Ment" button at (80, 200) of the record window's panel
    click_in "$1" 120 $((menu_height + 212))
}
