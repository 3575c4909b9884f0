#!/usr/bin/env bash
# Runs the tests of a ThreadSanitizer build (-DVELMORA_TSAN=ON): the sandbox
# program's (the proxy's and the launcher's) and the index tool's. Every
# process writes its reports into BUILD_DIR/tsan-reports, the programs the
# tests start included (a proxy process ended by its test exits without
# a status that would show them); any report fails the run. The index tool
# runs without the deadlock detector: taking its postings map holds 256 locks
# at once, beyond the 64 the detector tracks.
set -uo pipefail
build_dir=$(cd "${1:?usage: tsan-tests.sh BUILD_DIR [JOBS]}" && pwd)
jobs=${2:-$(nproc)}
reports="$build_dir/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
cd "$build_dir"
TSAN_OPTIONS="log_path=$reports/sandbox" ctest --output-on-failure -j "$jobs" -R '^(sandbox|launcher)_' || status=1
TSAN_OPTIONS="detect_deadlocks=0 log_path=$reports/index" ctest --output-on-failure -j "$jobs" -E '^(sandbox|launcher)_' ||
  status=1
if [ -n "$(ls -A "$reports")" ]; then
  for report in "$reports"/*; do
    echo "== $report"
    cat "$report"
  done
  echo "ThreadSanitizer reported the races above" >&2
  status=1
fi
exit "$status"
