#!/usr/bin/env bash
# Set up, build, run and test Chipnote on Debian 12.
#   ./chipnote.sh run        install what is missing, build the program,
#                            install it for this user (~/.local) and start it
#   ./chipnote.sh test       install what is missing, build, run every test
#                            (plain build, then a sanitizer build with the fuzzer)
#   ./chipnote.sh bench      build and run the benchmarks (see bench/README.md)
#   ./chipnote.sh install    build and install for this user, without starting
#   ./chipnote.sh uninstall  remove the installed program; the data file stays
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
top=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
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
    echo "Installing: ${missing[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

prefix=${CHIPNOTE_PREFIX:-$HOME/.local}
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
        echo "Copied your register from $old to $data_file"
    fi
    command -v update-desktop-database > /dev/null &&
        update-desktop-database "$prefix/share/applications" 2> /dev/null || true
    echo "Chipnote is installed: start it from the application menu or with $prefix/bin/chipnote"
    echo "Your cards are kept in $data_file"
}

uninstall_for_user() {
    rm -f "$prefix/bin/chipnote" "$prefix/share/chipnote/chipnote" \
        "$prefix/share/applications/chipnote.desktop" \
        "$prefix/share/icons/hicolor/scalable/apps/chipnote.svg"
    local size
    for size in 32 48 64 128 256; do
        rm -f "$prefix/share/icons/hicolor/${size}x${size}/apps/chipnote.png"
    done
    rmdir "$prefix/share/chipnote" 2> /dev/null || true
    echo "Chipnote is removed."
    [ -e "$data_file" ] && echo "Your cards are still in $data_file"
    return 0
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
    install_missing_packages run
    install_for_user
    exec "$prefix/share/chipnote/chipnote"
    ;;
install)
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
*)
    echo "usage: $0 run|test|bench|install|uninstall" >&2
    exit 2
    ;;
esac
