#!/usr/bin/env bash
# The sandbox launcher's own cost: `velmorasandbox --policy P -- /bin/true`
# with no network policy, with network access off and with a proxy policy,
# next to `/bin/true` run directly. The runs are interleaved (one of each per
# round, the order turning every round) so that a busy machine weighs on all
# of them alike; the medians are printed side by side with what the launcher
# adds. Targets: a run without proxy adds at most 5 ms, a proxy run (start,
# ready line, stop) at most 15 ms. Also shown: the proxy process alone, from
# its start to its ready line.
# Usage: bench/sandbox_launcher.sh [BUILD_DIR] [ROUNDS] [OTHER_VELMORASANDBOX]
# OTHER_VELMORASANDBOX, when given, is measured in the same rounds (say, the
# program of an earlier commit) and printed beside this build's.
set -euo pipefail
build_dir=$(cd "${1:-build/release}" && pwd)
rounds=${2:-30}
other=${3:-}
exe="$build_dir/packages/sandbox-helper/native/sandbox/velmorasandbox"
if [ ! -x "$exe" ]; then
  echo "velmorasandbox not built in $build_dir" >&2
  exit 1
fi
if [ -n "$other" ] && [ ! -x "$other" ]; then
  echo "$other is not a program" >&2
  exit 1
fi
python3 - "$exe" "$rounds" "$other" <<'EOF'
import os, resource, shutil, statistics, subprocess, sys, tempfile, time

exe, rounds, other = sys.argv[1], int(sys.argv[2]), sys.argv[3]
root = tempfile.mkdtemp(prefix="sandbox-launcher-bench-")
home = os.path.join(root, "home")
os.makedirs(home)
env = {"HOME": home, "PATH": "/usr/bin:/bin"}
policy_path = os.path.join(root, "policy.json")
modes = [
    # (name, policy, target in ms over /bin/true)
    ("no network policy", '{"sandbox":{"type":"insecure_none"}}', 5.0),
    ("network off", '{"sandbox":{"type":"workspace_readonly","cwd":"."}}', 5.0),
    ("proxy policy", '{"sandbox":{"type":"insecure_none"},"networkPolicy":{"default":"deny"}}', 15.0),
]
programs = [("", exe)] + ([("other: ", other)] if other else [])

# (label, argv, policy text or None, target or None); a policy of None with
# the proxy's own arguments is timed to the ready line.
READY = "ready"
variants = [("/bin/true directly", ["/bin/true"], None, None)]
for prefix, program in programs:
    for name, policy, target in modes:
        variants.append((prefix + name, [program, "--policy", policy_path, "--", "/bin/true"], policy, target))
for prefix, program in programs:
    variants.append((prefix + "proxy to its ready line",
                     [program, "--run-proxy", "--policy-json", '{"default":"deny"}'], READY, None))
variants.append(("velmorasandbox --help", [exe, "--help"], None, None))

wall = {v[0]: [] for v in variants}
cpu = {v[0]: [] for v in variants}

def time_ready_line(label, argv):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proxy = subprocess.Popen(argv, env=env, cwd=root, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proxy.stdout.readline()
    elapsed = time.perf_counter() - start
    proxy.kill()
    proxy.wait()
    proxy.stdout.close()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if not line.startswith(b"OK "):
        sys.exit(f"{argv} wrote {line!r}")
    wall[label].append(elapsed * 1000.0)
    cpu[label].append(((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) * 1000.0)

def run_once(label, argv, policy):
    if policy == READY:
        return time_ready_line(label, argv)
    if policy is not None:
        with open(policy_path, "w") as f:  # the launcher deletes it after each run
            f.write(policy)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    rc = subprocess.call(argv, env=env, cwd=root, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if rc != 0:
        sys.exit(f"{argv} exited with {rc}")
    wall[label].append(elapsed * 1000.0)
    cpu[label].append(((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) * 1000.0)

try:
    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors; "
          f"{rounds} interleaved rounds")
    for v in variants:  # one unmeasured round: page cache and the like
        run_once(v[0], v[1], v[2])
    for v in variants:
        wall[v[0]].clear()
        cpu[v[0]].clear()
    for r in range(rounds):
        turn = r % len(variants)
        for v in variants[turn:] + variants[:turn]:
            run_once(v[0], v[1], v[2])
    base = statistics.median(wall["/bin/true directly"])
    policy_of = {v[0]: v[2] for v in variants}
    print(f"{'':30} {'median ms':>10} {'over /bin/true':>15} {'target':>10}  {'cpu ms':>7}")
    for label, _, _, target in variants:
        m = statistics.median(wall[label])
        c = statistics.median(cpu[label])
        if label == "/bin/true directly":
            print(f"{label:30} {m:10.2f} {'':>15} {'':>10}  {c:7.2f}")
            continue
        over = m - base
        verdict = ""
        if target is not None:
            verdict = f"<= {target:.0f} {'ok' if over <= target else 'OVER'}"
        shown_over = f"{over:+15.2f}" if policy_of[label] != READY else f"{'':>15}"
        print(f"{label:30} {m:10.2f} {shown_over} {verdict:>10}  {c:7.2f}")
    print(f"load average after: {os.getloadavg()[0]:.1f}")
finally:
    shutil.rmtree(root, ignore_errors=True)
EOF
