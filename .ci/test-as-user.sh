#!/usr/bin/env bash
# The Release half of the suite as a normal user, in a copy of the checkout
# whose path has a space and accents, as a user's clone in "/home/Kovács Éva"
# would. Run as root after `./chipnote.sh test` has installed the packages:
# makes a throwaway user, copies the checkout for it, configures, builds and
# runs ctest as that user, and removes the user and the copy afterwards, also
# when something fails.
# Usage: .ci/test-as-user.sh [MINUTES]   (time limit of the user's run, default 30)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
top=$(pwd)
minutes=${1:-30}
[ "$(id -u)" -eq 0 ] || { echo "test-as-user.sh: needs root (it makes a user)" >&2; exit 2; }

user=chipnote-ci-$$
work=$(mktemp -d /tmp/chipnote-ci.XXXXXX)
home="$work/Kovács Éva"
clone="$home/Saját programok/chipnote"
made_user=no

clean_up() {
    if [ "$made_user" = yes ]; then
        # Whatever the user's run left running ends with it.
        pkill -KILL -u "$user" 2> /dev/null || true
        sleep 1
        userdel "$user" 2> /dev/null || echo "test-as-user.sh: could not remove user $user" >&2
    fi
    rm -rf "$work"
}
trap clean_up EXIT
trap 'exit 130' INT TERM

chmod 755 "$work"
useradd --no-create-home --home-dir "$home" --shell /bin/bash --user-group "$user"
made_user=yes
mkdir -p "$clone"
# The checkout without its build directories and Git metadata.
tar -C "$top" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$clone" -xf -
chown -R "$user:$user" "$home"

jobs=$(nproc 2> /dev/null || echo 2)
echo "== Release build and tests as user $user in $clone"
timeout --signal=TERM --kill-after=30 "${minutes}m" \
    setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash LANG=C.UTF-8 CI=true \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin JOBS="$jobs" \
    bash -c 'set -euo pipefail
        cd "$HOME/Saját programok/chipnote"
        cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
        cmake --build build -j "$JOBS"
        cd build
        ctest --output-on-failure --repeat until-pass:2 -j "$JOBS"' < /dev/null
