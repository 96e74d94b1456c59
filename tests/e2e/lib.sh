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
