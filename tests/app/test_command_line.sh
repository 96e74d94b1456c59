#!/usr/bin/env bash
# The program's own command line, through the real executable: --version and
# --help answer without a display (with a display that cannot be opened, as
# without one), and a start without a graphical session says so in one line
# and ends with 1 instead of Qt's abort, as does a start on a display that
# cannot be opened. The version is the build's. --lock, --change-passphrase
# and --unlock work without a display too, on passphrases from standard
# input or a terminal, and leave the files as they say.
# Usage: test_command_line.sh CHIPNOTE VERSION CHANGELOG
set -euo pipefail
chipnote=${1:?executable}
version=${2:?version}
changelog=${3:?changelog}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# A copy in an empty folder: nothing may appear beside it (no data file).
cp "$chipnote" "$work/chipnote"
no_session=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)

for display in none :9997; do
    if [ "$display" = none ]; then run=("${no_session[@]}"); else run=("${no_session[@]}" DISPLAY=$display); fi
    out=$("${run[@]}" "$work/chipnote" --version 2> "$work/err") ||
        fail "--version (display $display) ended with $?: $(cat "$work/err")"
    [ "$out" = "Chipnote $version" ] || fail "--version (display $display) printed: $out"
    [ ! -s "$work/err" ] || fail "--version (display $display) wrote to stderr: $(cat "$work/err")"
    out=$("${run[@]}" "$work/chipnote" --help 2> "$work/err") ||
        fail "--help (display $display) ended with $?: $(cat "$work/err")"
    grep -q "^Usage: chipnote" <<< "$out" || fail "--help printed no usage: $out"
    for option in --version --lock --change-passphrase --unlock; do
        grep -q -- "^  $option " <<< "$out" || fail "--help does not list $option: $out"
    done
done

status=0
"${no_session[@]}" "$work/chipnote" > "$work/out" 2> "$work/err" || status=$?
[ "$status" -eq 1 ] || fail "a start without a display ended with $status: $(cat "$work/err")"
[ "$(wc -l < "$work/err")" -eq 1 ] || fail "not one line on stderr: $(cat "$work/err")"
grep -q "graphical session" "$work/err" || fail "no word of the graphical session: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "wrote to stdout: $(cat "$work/out")"

# A display that cannot be opened: our line and 1, not Qt's abort.
status=0
"${no_session[@]}" DISPLAY=:9997 "$work/chipnote" > "$work/out" 2> "$work/err" || status=$?
[ "$status" -eq 1 ] || fail "a start on a display that is not there ended with $status: $(cat "$work/err")"
grep -q '^chipnote: cannot open a window on the display (DISPLAY=":9997"' "$work/err" ||
    fail "no word of the display: $(cat "$work/err")"
grep -q "Reinstalling" "$work/err" && fail "Qt's advice to reinstall: $(cat "$work/err")"

[ "$(ls -A "$work")" = "$(printf 'chipnote\nerr\nout')" ] || fail "files appeared: $(ls -A "$work")"
grep -q "^## $version\b" "$changelog" || fail "CHANGELOG.md has no entry for $version"

# The lock's options, in a folder of their own.
lock=$work/lock
mkdir "$lock"
cp "$chipnote" "$lock/chipnote"
cards=$'+36 30 1111111,4821,9034,53172946,80641275,8936301111111111\r\n+36 70 2222222,7390,1568,26481937,71930428,8936702222222222\r\n'
codes=(4821 9034 53172946 80641275 7390 1568 26481937 71930428 8936301111111111 8936702222222222)
printf '%s' "$cards" > "$lock/chipnote.txt"
# run OPTION INPUT: the exit status in $status, the output in lock.out and lock.err
run() {
    status=0
    printf "$2" | "${no_session[@]}" "$lock/chipnote" "$1" > "$work/lock.out" 2> "$work/lock.err" || status=$?
}
expect() { # status option, then what the output is to say
    [ "$status" -eq "$1" ] || fail "$2 ended with $status: $(cat "$work/lock.out" "$work/lock.err")"
    grep -q -- "$3" "$work/lock.out" "$work/lock.err" || fail "$2 did not say \"$3\": $(cat "$work/lock.out" "$work/lock.err")"
}
unchanged() { # file bytes-before
    cmp -s "$1" "$2" || fail "$1 changed"
}
cp "$lock/chipnote.txt" "$work/plain.before"
for refused in 'one\ntwo\n:differ' '\n\n:empty' ':no passphrase'; do
    run --lock "${refused%%:*}"
    expect 1 "--lock (${refused#*:})" "${refused#*:}"
    unchanged "$lock/chipnote.txt" "$work/plain.before"
    [ ! -e "$lock/chipnote.locked" ] || fail "--lock (${refused#*:}) made chipnote.locked"
done
run --unlock 'körte\n'
expect 1 "--unlock of a plain register" "not locked"
unchanged "$lock/chipnote.txt" "$work/plain.before"

run --lock 'körte alma 1984\nkörte alma 1984\n'
expect 0 "--lock" "^Locked the register: $lock/chipnote.locked\$"
grep -q "cannot be recovered" "$work/lock.err" || fail "--lock did not say a passphrase cannot be recovered"
[ ! -e "$lock/chipnote.txt" ] || fail "--lock left chipnote.txt"
[ -s "$lock/chipnote.locked" ] || fail "--lock made no chipnote.locked"
for file in "$lock"/* "$lock"/.[!.]*; do
    [ -f "$file" ] && [ "$file" != "$lock/chipnote" ] || continue
    for code in "${codes[@]}"; do
        ! grep -q -- "$code" "$file" || fail "$file holds $code in the clear"
    done
done
run --lock 'x\nx\n'
expect 1 "--lock of a locked register" "locked already"

cp "$lock/chipnote.locked" "$work/locked.before"
run --unlock 'korte alma 1984\n'
expect 2 "--unlock, wrong passphrase" "wrong passphrase"
unchanged "$lock/chipnote.locked" "$work/locked.before"
run --change-passphrase 'körte alma 1984\núj\nmás\n'
expect 1 "--change-passphrase to two that differ" "differ"
unchanged "$lock/chipnote.locked" "$work/locked.before"
run --change-passphrase 'körte alma 1984\núj jelmondat\núj jelmondat\n'
expect 0 "--change-passphrase" "^Changed the passphrase of the register: $lock/chipnote.locked\$"
run --unlock 'körte alma 1984\n'
expect 2 "--unlock with the old passphrase" "wrong passphrase"
[ ! -e "$lock/chipnote.txt" ] || fail "a refused --unlock made chipnote.txt"

# From a terminal: prompts, and nothing typed is shown.
if ! /usr/bin/python3 - "$lock/chipnote" 'új jelmondat' > "$work/tty.out" 2>&1 <<'PYTHON'
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "--unlock"])
shown = b""
def until(text):
    global shown
    while text not in shown:
        piece = os.read(fd, 1024)
        if not piece:
            sys.exit("ended before %r: %r" % (text, shown))
        shown += piece
until(b"Passphrase: ")
os.write(fd, sys.argv[2].encode() + b"\n")
while True:
    try:
        piece = os.read(fd, 1024)
    except OSError:
        break
    if not piece:
        break
    shown += piece
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
if status != 0 or sys.argv[2].encode() in shown or b"Unlocked the register for good" not in shown:
    sys.exit("status %d, shown %r" % (status, shown))
PYTHON
then
    fail "--unlock on a terminal: $(cat "$work/tty.out")"
fi
cmp -s "$lock/chipnote.txt" <(printf '%s' "$cards") || fail "--unlock did not give back the cards: $(cat "$lock/chipnote.txt")"
[ ! -e "$lock/chipnote.locked" ] || fail "--unlock left chipnote.locked"
echo "1 passed, 0 failed"
