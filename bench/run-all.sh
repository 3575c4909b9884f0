#!/usr/bin/env bash
# Runs every benchmark against a Release build directory built with
# -DVELMORA_BUILD_BENCH=ON: the Google Benchmark programs, then the scripts.
set -euo pipefail
build_dir=$(cd "${1:-build/release}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for b in $(find "$build_dir" -maxdepth 6 -type f -perm -u+x -name 'bench_*' | sort); do
  echo "== $(basename "$b")"
  "$b"
done
echo "== build_index_bench.py"
# The long-history repository is made once and kept in the build directory.
python3 "$here/build_index_bench.py" --pindlectl "$build_dir/crates/pindle/pindlectl" \
  --history "$build_dir/bench-history" --count-history "$build_dir/crates/pindle/count_history"
for s in "$here"/*.sh; do
  [ "$(basename "$s")" = run-all.sh ] && continue
  echo "== $(basename "$s")"
  bash "$s" "$build_dir"
done
echo "== proxy_bench.py"
python3 "$here/proxy_bench.py" --binary "$build_dir/packages/sandbox-helper/native/sandbox/velmorasandbox"
