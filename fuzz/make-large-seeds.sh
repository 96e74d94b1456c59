#!/usr/bin/env bash
# Writes inputs too large to check in. Up to 1 MiB each, so the fuzzer keeps
# them whole, they take the store's multi-threaded load (100k lines and
# more) and the save's buffer flush (output over 1 MiB):
#   short-ties.txt  100.5k short lines, groups equal apart from letter case
#   short-cards.txt 100.5k distinct lines of 10 bytes, LF only (saved with
#                   CR LF, so over 1 MiB)
# and, for a single sanitizer run over a whole tie-heavy register:
#   TIES_FILE       110k lines, nearly all equal apart from letter case, with
#                   empty lines and long shared prefixes between them
# Usage: make-large-seeds.sh SEED_DIR TIES_FILE
set -euo pipefail
out=${1:?seed directory}
ties=${2:?file for the tie-heavy register}
mkdir -p "$out"
awk 'BEGIN { for (i = 0; i < 100500; i++) printf "%s%07d\n", (i % 2 ? "n" : "N"), i % 997 }' \
    > "$out/short-ties.txt"
awk 'BEGIN { for (i = 0; i < 100500; i++) printf "%09d\n", i * 7 }' > "$out/short-cards.txt"
awk 'BEGIN {
    prefix = "+36 30 123 4567 Kov\303\241cs \303\201d\303\241m Bence"
    for (i = 0; i < 110000; i++) {
        if (i % 7 == 0) printf "\r\n"
        else if (i % 3 == 0) printf "NAGY ANNA,1234,5678\r\n"
        else if (i % 3 == 1) printf "nagy anna,1234,5678\n"
        else printf "%s,%d\r", prefix, i % 50
    }
}' > "$ties"
