#!/usr/bin/env bash
# End-to-end figures for `pindlectl build`: wall time and peak resident memory
# of the real program indexing a repository, once with the default memory
# limit and once with `-M 64`. Each run writes into a fresh cache directory.
# Two repositories: this one (or the one given), and one made in a temporary
# folder from a source tree (so that the 64 MB run has to spill).
#
# usage: bench/pindlectl_e2e.sh [BUILD_DIR] [REPOSITORY]
#   BUILD_DIR   a Release build directory (default build/release)
#   REPOSITORY  the worktree to index (default: this repository)
#   PINDLECTL_BENCH_RUNS    runs per setting (default 3)
#   PINDLECTL_BENCH_SOURCE  folder copied into the second repository
#                           (default /usr/include/c++; empty: skip it)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-build/release}" && pwd)
repo=$(cd "${2:-$here/..}" && pwd)
runs=${PINDLECTL_BENCH_RUNS:-3}
bin="$build_dir/crates/pindle/pindlectl"
if [ ! -x "$bin" ]; then
  echo "pindlectl_e2e: $bin not built; skipped"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

repos=("$repo")
source_dir=${PINDLECTL_BENCH_SOURCE-/usr/include/c++}
if [ -n "$source_dir" ] && [ -d "$source_dir" ]; then
  corpus="$work/corpus"
  mkdir -p "$corpus"
  cp -R "$source_dir"/. "$corpus"/
  export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
  git -C "$corpus" init -q
  git -C "$corpus" add -A
  git -C "$corpus" -c user.name=bench -c user.email=bench@example.invalid commit -q -m corpus
  repos+=("$corpus")
fi

for r in "${repos[@]}"; do
python3 - "$bin" "$r" "$work" "$runs" <<'PY'
import json, os, sys, time

binary, repo, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def measure(label, extra):
    walls, peaks, files = [], [], 0
    for i in range(runs):
        n = f"{len(os.listdir(work))}-{i}"
        cache = os.path.join(work, f"cache-{n}")
        os.mkdir(cache)
        start = time.monotonic()
        pid = os.fork()
        if pid == 0:
            devnull = os.open(os.devnull, os.O_WRONLY)
            out = os.open(os.path.join(work, f"out-{n}"), os.O_WRONLY | os.O_CREAT, 0o644)
            os.dup2(out, 1)
            os.dup2(devnull, 2)
            os.execv(binary, [binary, "build", "-w", repo, "-C", cache] + extra)
        _, status, usage = os.wait4(pid, 0)
        wall = time.monotonic() - start
        line = json.loads(open(os.path.join(work, f"out-{n}")).read())
        if os.waitstatus_to_exitcode(status) != 0 or line["error"] is not None:
            sys.exit(f"pindlectl failed ({label}): {line}")
        files = line["success"][0]
        walls.append(wall)
        peaks.append(usage.ru_maxrss / 1024.0)
    walls.sort()
    print(f"{label:>14}: files {files:6d}  wall median {walls[len(walls)//2]*1000:8.1f} ms  "
          f"min {walls[0]*1000:8.1f} ms  peak RSS max {max(peaks):7.1f} MiB")

print(f"pindlectl build of {repo} ({runs} runs each)")
measure("default limit", [])
measure("-M 64", ["-M", "64"])
PY
done
