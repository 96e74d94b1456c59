#!/usr/bin/env bash
# Set up, build, run and test Chipnote on Debian 12.
#   ./chipnote.sh run     install what is missing, build, start the program
#   ./chipnote.sh test    install what is missing, build, run every test
#                         (plain build, then a sanitizer build with the fuzzer)
#   ./chipnote.sh bench   build and run the benchmarks (see bench/README.md)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
top=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing_packages() {
    local missing=() pkg
    for pkg in $(grep -v '^[[:space:]]*#' packages.txt); do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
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
    install_missing_packages
    configure_and_build build -DCMAKE_BUILD_TYPE=Release
    exec build/src/app/chipnote
    ;;
test)
    install_missing_packages
    configure_and_build build -DCMAKE_BUILD_TYPE=Release
    run_tests build
    configure_and_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DCHIPNOTE_SANITIZE=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    run_tests build-sanitize
    ;;
bench)
    install_missing_packages
    configure_and_build build -DCMAKE_BUILD_TYPE=Release
    bench/compare.sh build
    ;;
*)
    echo "usage: $0 run|test|bench" >&2
    exit 2
    ;;
esac
