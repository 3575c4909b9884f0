#!/usr/bin/env bash
# The sandbox launcher's own cost: `velmorasandbox --policy P -- /bin/true` in
# direct, deny and proxy modes next to `/bin/true` alone, median of many runs.
# Targets: direct and deny modes add less than 5 ms; proxy mode (start, ready
# line, stop) adds less than 50 ms.
# Usage: bench/sandbox_launcher.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build_dir=$(cd "${1:-build/release}" && pwd)
runs=${2:-200}
exe="$build_dir/packages/sandbox-helper/native/sandbox/velmorasandbox"
if [ ! -x "$exe" ]; then
  echo "velmorasandbox not built in $build_dir" >&2
  exit 1
fi
python3 - "$exe" "$runs" <<'EOF'
import os, resource, shutil, statistics, subprocess, sys, tempfile, time

exe, runs = sys.argv[1], int(sys.argv[2])
root = tempfile.mkdtemp(prefix="sandbox-launcher-bench-")
home = os.path.join(root, "home")
os.makedirs(home)
env = {"HOME": home, "PATH": "/usr/bin:/bin"}
policies = {
    "direct": '{"sandbox":{"type":"insecure_none"}}',
    "deny": '{"sandbox":{"type":"workspace_readonly","cwd":"."}}',
    "proxy": '{"sandbox":{"type":"insecure_none"},"networkPolicy":{"default":"deny"}}',
}
policy_path = os.path.join(root, "policy.json")

cpu = {}

def measure(argv, policy=None):
    """Median wall time in ms; the median CPU time (user + system of the
    program and the children it waited for) goes to cpu[argv[-1]]."""
    times, cpu_times = [], []
    for _ in range(runs):
        if policy is not None:
            with open(policy_path, "w") as f:  # the launcher deletes it after each run
                f.write(policy)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        rc = subprocess.call(argv, env=env, cwd=root, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu_times.append((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime))
        if rc != 0:
            sys.exit(f"{argv} exited with {rc}")
    cpu["last"] = statistics.median(cpu_times) * 1000.0
    return statistics.median(times) * 1000.0

try:
    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    base = measure(["/bin/true"])
    base_cpu = cpu["last"]
    print(f"/bin/true alone: median {base:.2f} ms over {runs} runs (cpu {base_cpu:.2f} ms)")
    start_only = measure([exe, "--help"])
    print(f"velmorasandbox --help (program start only): median {start_only:.2f} ms (cpu {cpu['last']:.2f} ms)")
    for mode, policy in policies.items():
        m = measure([exe, "--policy", policy_path, "--", "/bin/true"], policy)
        target = 50.0 if mode == "proxy" else 5.0
        verdict = "within" if m - base < target else "OVER"
        print(f"{mode:6} mode: median {m:.2f} ms, launcher adds {m - base:.2f} ms "
              f"({verdict} the {target:.0f} ms target); cpu {cpu['last']:.2f} ms")
finally:
    shutil.rmtree(root, ignore_errors=True)
EOF
