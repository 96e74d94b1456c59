#!/usr/bin/env bash
# Set up, build, run and test Chipnote on Debian 12.
#   ./chipnote.sh run        install what is missing, build the program,
#                            install it for this user (~/.local) and start it
#   ./chipnote.sh test       install what is missing, build, run every test
#                            (plain build, then a sanitizer build with the fuzzer)
#   ./chipnote.sh bench      build and run the benchmarks (see bench/README.md)
#   ./chipnote.sh install    build and install for this user, without starting
#   ./chipnote.sh uninstall  remove the installed program; the data file stays
#   ./chipnote.sh --help     print these commands
# CHIPNOTE_PREFIX (default ~/.local) is where run, install and uninstall act.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
top=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

usage() {
    cat << 'EOF_USAGE'
Usage: ./chipnote.sh COMMAND
  run        install what is missing, build Chipnote, install it for you
             (in ~/.local) and start it
  test       install what is missing, build and run every test
  install    build and install for you, without starting
  uninstall  remove the installed program; your cards stay
  bench      build and run the benchmarks
Packages are installed with sudo when you are not root; where sudo is
missing or refuses you, the apt-get line to run as root is printed.
CHIPNOTE_PREFIX=DIR installs into DIR instead of ~/.local.
EOF_USAGE
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Without root or a sudo this user may use, says what to run as root, and
# stops before building.
need_packages_installed_by_root() { # packages...
    echo "Chipnote needs these Debian packages, which are not installed:" >&2
    echo "  $*" >&2
    echo "Install them as root (e.g. with su -), then run this again:" >&2
    echo "  apt-get install -y --no-install-recommends $*" >&2
    exit 1
}

# A graphical session is needed to start the program: said before building.
need_graphical_session() {
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "Chipnote is a desktop program and needs a graphical session (X11 or Wayland)." >&2
        echo "Run this from a terminal on your desktop; './chipnote.sh install' installs" >&2
        echo "without starting it." >&2
        exit 1
    fi
}

# run and install as root in a user's clone would leave a root-owned build
# directory behind that breaks the user's next run.
refuse_root_in_users_clone() {
    if [ "$(id -u)" -eq 0 ] && [ "$(stat -c %u "$top")" -ne 0 ]; then
        echo "Run this as the user who owns $top, not as root: Chipnote installs for" >&2
        echo "one user, and sudo is asked for only to install Debian packages." >&2
        exit 1
    fi
}

# Whether sudo may be used: asked without a prompt first, and with a password
# prompt only when someone at a terminal can answer it. A user outside the
# sudoers (or without sudo) is given the apt-get line instead.
sudo_allowed() { # packages...
    command -v sudo > /dev/null || return 1
    sudo -n true 2> /dev/null && return 0
    [ -t 0 ] || return 1
    echo "Installing $* needs sudo:" >&2
    sudo -v
}

install_missing_packages() { # sections of packages.txt...
    local missing=() pkg section wanted
    while read -r pkg; do
        case "$pkg" in
        '' | '#'*) continue ;;
        '['*']') section=${pkg:1:-1}; continue ;;
        esac
        wanted=no
        for want in "$@"; do [ "$want" = "$section" ] && wanted=yes; done
        [ "$wanted" = yes ] || continue
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done < packages.txt
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ] && ! sudo_allowed "${missing[@]}"; then
        need_packages_installed_by_root "${missing[@]}"
    fi
    echo "Installing: ${missing[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

prefix=$(realpath -m "${CHIPNOTE_PREFIX:-$HOME/.local}")
default_prefix=$(realpath -m "$HOME/.local")
data_file="$prefix/share/chipnote/chipnote.txt"

# Builds only the program and installs it into the user's prefix. A register
# left beside an earlier build's executable moves in when there is none yet.
install_for_user() {
    cmake -S "$top" -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
    cmake --build build -j "$jobs" --target chipnote
    cmake --install build --prefix "$prefix"
    local old="build/src/app/chipnote.txt"
    if [ -f "$old" ] && [ ! -e "$data_file" ]; then
        cp -p "$old" "$data_file"
        chmod 0600 "$data_file" # it holds every code: for its owner only
        echo "Copied your register from $old to $data_file"
    fi
    command -v update-desktop-database > /dev/null &&
        update-desktop-database "$prefix/share/applications" 2> /dev/null || true
    tell_how_to_start
    echo "Your cards are kept in $data_file"
}

# Whether application menus read launchers from the prefix: they look in
# $XDG_DATA_HOME (~/.local/share) and $XDG_DATA_DIRS.
menu_reads_prefix() {
    local dir dirs
    IFS=: read -r -a dirs <<< \
        "$HOME/.local/share:${XDG_DATA_HOME:-}:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
    for dir in "${dirs[@]}"; do
        [ -n "$dir" ] && [ "$(realpath -m "$dir")" = "$prefix/share" ] && return 0
    done
    return 1
}

tell_how_to_start() {
    local command="$prefix/bin/chipnote"
    case ":$PATH:" in *":$prefix/bin:"*) command=chipnote ;; esac
    if menu_reads_prefix; then
        echo "Chipnote is installed: start it from the application menu (\"Chipnote\") or with $command"
    else
        echo "Chipnote is installed: start it with $command"
        echo "Its launcher, $prefix/share/applications/chipnote.desktop, is not where application"
        echo "menus look; copy it into ~/.local/share/applications to have it in the menu."
    fi
    if [ "$command" != chipnote ] && [ "$prefix" = "$default_prefix" ]; then
        echo "(the 'chipnote' command may need a new login before it is on your PATH)"
    elif [ "$command" != chipnote ]; then
        echo "($prefix/bin is not on your PATH: add it there to start it as 'chipnote')"
    fi
}

# Removes what the install made: the files, the launchers' cache that
# update-desktop-database wrote, and the folders it made once they are
# empty. share/chipnote stays while it holds the data file; bin and share
# of ~/.local stay, as they are the user's; a prefix of its own goes whole.
uninstall_for_user() {
    local share="$prefix/share"
    rm -f "$prefix/bin/chipnote" "$share/chipnote/chipnote" "$share/applications/chipnote.desktop" \
        "$share"/icons/hicolor/*/apps/chipnote.{png,svg}
    forget_launcher "$share/applications"
    local dir
    for dir in "$share/chipnote" "$share"/icons/hicolor/*/apps "$share"/icons/hicolor/* \
        "$share/icons/hicolor" "$share/icons" "$share/applications"; do
        rmdir "$dir" 2> /dev/null || true
    done
    if [ "$prefix" != "$default_prefix" ]; then
        rmdir "$prefix/bin" "$share" "$prefix" 2> /dev/null || true
    fi
    echo "Chipnote is removed."
    [ -e "$data_file" ] && echo "Your cards are still in $data_file"
    return 0
}

# The launchers' cache follows the launchers that are left, and goes with
# the last one.
forget_launcher() { # applications folder
    [ -d "$1" ] || return 0
    if [ -n "$(find "$1" -name '*.desktop' -print -quit)" ]; then
        command -v update-desktop-database > /dev/null &&
            update-desktop-database "$1" 2> /dev/null || true
    else
        rm -f "$1/mimeinfo.cache"
    fi
}

configure_and_build() { # build dir, extra cmake args...
    local dir=$1
    shift
    cmake -S "$top" -B "$dir" "$@"
    cmake --build "$dir" -j "$jobs"
}

run_tests() { # build dir
    (cd "$1" && ctest --output-on-failure -j "$jobs")
}

case "${1:-}" in
run)
    refuse_root_in_users_clone
    need_graphical_session
    install_missing_packages run
    install_for_user
    exec "$prefix/share/chipnote/chipnote"
    ;;
install)
    refuse_root_in_users_clone
    install_missing_packages run
    install_for_user
    ;;
uninstall)
    uninstall_for_user
    ;;
test)
    install_missing_packages run test
    configure_and_build build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
    run_tests build
    configure_and_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON \
        -DCHIPNOTE_SANITIZE=ON -DCHIPNOTE_FUZZ=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    run_tests build-sanitize
    ;;
bench)
    install_missing_packages run bench
    configure_and_build build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
    bench/compare.sh build
    ;;
-h | --help | help)
    usage
    ;;
*)
    usage >&2
    exit 2
    ;;
esac
