#!/usr/bin/env bash
# The main job: index this repository at its HEAD commit and print the result line.
set -euo pipefail
build_dir=${1:-build/release}
bin="$build_dir/crates/pindle/pindlectl"
if [ -x "$bin" ]; then
  "$bin" build -w .
else
  echo "built:"
  find "$build_dir" -maxdepth 6 -type f -perm -u+x ! -name '*.so' ! -path '*/CMakeFiles/*' | sort
fi
