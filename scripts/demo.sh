#!/usr/bin/env bash
# The main job: index this repository at its HEAD commit and print the result line.
set -euo pipefail
build_dir=${1:-build/release}
bin="$build_dir/crates/pindle/pindlectl"
if [ ! -x "$bin" ]; then
  echo "demo: $bin not found or not executable; build it first with" >&2
  echo "  cmake -S . -B $build_dir -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build $build_dir --target pindlectl" >&2
  echo "or run 'make demo'." >&2
  exit 1
fi
"$bin" build -w .
