#!/usr/bin/env bash
# The main job: index this repository at its HEAD commit and print the result line.
# Fails when the program is missing or the build reports an error.
set -euo pipefail
build_dir=${1:-build/release}
bin="$build_dir/crates/pindle/pindlectl"
if [ ! -x "$bin" ]; then
  echo "demo: $bin not found or not executable; build it first with" >&2
  echo "  cmake -S . -B $build_dir -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build $build_dir --target pindlectl" >&2
  echo "or run 'make demo'." >&2
  exit 1
fi
result=$("$bin" build -w .)
echo "$result"
# pindlectl reports a failed build in its result line and still exits 0.
case "$result" in
  '{"success":null'*) echo "demo: the index build failed" >&2; exit 1 ;;
esac
