#!/usr/bin/env bash
# Starts what a screen reader's desktop has (an X server, openbox, a D-Bus
# session with the accessibility bus, Orca) and runs test_accessibility.py
# in it.
# Usage: accessibility.sh PATH_TO_CHIPNOTE
set -euo pipefail
here=$(dirname "$0")
if [ "${1:-}" != --inside ]; then
    work=$(mktemp -d)
    xvfb_pid=
    trap '[ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2> /dev/null; rm -rf "$work"' EXIT
    fail() { echo "FAIL: $*" >&2; exit 1; }
    source "$here/lib.sh"
    start_xvfb 1024x768
    dbus-run-session -- bash "$0" --inside "$1"
    exit
fi
program=$2
/usr/libexec/at-spi-bus-launcher --launch-immediately > /dev/null 2>&1 &
bus_pid=$!
openbox > /dev/null 2>&1 &
wm_pid=$!
orca_pid=
orca_home=$(mktemp -d)
trap 'kill "$bus_pid" "$wm_pid" $orca_pid 2> /dev/null || true; rm -rf "$orca_home"' EXIT
# The window manager is ready once it has made its own window.
for _ in $(seq 50); do
    xdotool search --class openbox > /dev/null 2>&1 && break
    sleep 0.1
done
sleep 1
# Orca keeps its settings, and the files through which the test knows it
# listens and makes it answer late, in a directory of its own.
HOME=$orca_home /usr/bin/python3 -I "$here/orca_answering_late.py" "$orca_home" \
    --user-prefs "$orca_home/prefs" > /dev/null 2>&1 &
orca_pid=$!
/usr/bin/python3 -I "$here/test_accessibility.py" "$program" "$orca_home"
