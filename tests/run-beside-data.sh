#!/bin/sh
# Runs a test executable from a copy in a fresh temporary directory, so the
# data file beside the executable is the test's own and nothing else is touched.
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT INT TERM
cp "$1" "$dir/"
name=$(basename "$1")
shift
cd "$dir"
"$dir/$name" "$@"
