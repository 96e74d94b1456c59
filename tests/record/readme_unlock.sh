#!/usr/bin/env bash
# The README's unlocking script, taken from the README as it stands, opens
# registers sealed by Chipnote and refuses a wrong passphrase and damage.
# Usage: readme_unlock.sh README SEAL_FILE
set -euo pipefail
readme=${1:?README} seal=${2:?seal_file}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The first python block of the section on the format.
awk '/^## Locked register: file format/ { in_section = 1 }
     in_section && /^```python$/ { in_block = 1; next }
     in_block && /^```$/ { exit }
     in_block { print }' "$readme" > "$work/unlock.py"
[ -s "$work/unlock.py" ] || { echo "no script in $readme"; exit 1; }

card='+36 30 1234567,1234,5678,12345678,87654321,8936301234567890'
: > "$work/empty"
printf '%s\r\n' "$card" > "$work/one"
head -c 1048576 < <(yes "$card") > "$work/chunk"
head -c 2500000 < <(yes "$card") > "$work/chunks"
failed=0 passed=0
check() { # name, then the command, true when it behaved
    if "${@:2}"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $1"; fi
}
unlocks() { # plain passphrase
    "$seal" "$2" "$work/$1" "$work/$1.locked" &&
        printf '%s\n' "$2" | /usr/bin/python3 "$work/unlock.py" "$work/$1.locked" > "$work/out" &&
        cmp -s "$work/out" "$work/$1"
}
refuses() { # locked passphrase expected-message
    local message
    if message=$(printf '%s\n' "$2" | /usr/bin/python3 "$work/unlock.py" "$1" 2>&1 > "$work/out"); then
        return 1
    fi
    [ ! -s "$work/out" ] && [[ $message == *"$3"* ]]
}
for plain in empty one chunk chunks; do
    check "unlocks $plain" unlocks "$plain" 'körte alma 1984'
done
check "wrong passphrase" refuses "$work/chunks.locked" 'korte alma 1984' 'wrong passphrase'
cp "$work/chunks.locked" "$work/flipped"
# One bit of a byte in the second chunk turned: a byte set to a value it may
# already hold would leave the file as it was now and then.
/usr/bin/python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(2000000); b = f.read(1)[0]; f.seek(2000000); f.write(bytes([b ^ 1]))' "$work/flipped"
check "a flipped byte" refuses "$work/flipped" 'körte alma 1984' 'damaged'
head -c -17 "$work/chunks.locked" > "$work/cut" # the final chunk's end
check "cut short" refuses "$work/cut" 'körte alma 1984' 'damaged'
head -c $((128 + 1048593)) "$work/chunks.locked" > "$work/cut-at-chunk"
check "cut after a chunk" refuses "$work/cut-at-chunk" 'körte alma 1984' 'damaged'
{ cat "$work/chunk.locked"; printf 'x'; } > "$work/lengthened"
check "lengthened" refuses "$work/lengthened" 'körte alma 1984' 'damaged'
check "plain register" refuses "$work/one" 'körte alma 1984' 'not a locked register'
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
