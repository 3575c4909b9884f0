#!/usr/bin/env bash
# Runs every benchmark against a Release build directory.
set -euo pipefail
build_dir=$(cd "${1:-build/release}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for b in $(find "$build_dir" -maxdepth 6 -type f -perm -u+x -name 'bench_*' | sort); do
  echo "== $(basename "$b")"
  "$b"
done
for s in "$here"/*.sh; do
  [ "$(basename "$s")" = run-all.sh ] && continue
  echo "== $(basename "$s")"
  bash "$s" "$build_dir"
done
