#!/usr/bin/env python3
"""Index build benchmark: `pindlectl build` beside `cindex`.

Makes Git repositories in a temporary folder, each from a source tree found
on this machine (no network):

  * generated: copies of a large folder of sources (default: one copy of
    /usr/include), committed and packed;
  * real: one real project's sources (default: the Python standard library
    under /usr/lib/python3*, without its compiled files).

For each repository it measures, round after round so that a busy machine
weighs on every program alike, the wall time and peak resident memory of:

  * cindex (Debian package codesearch) indexing the same files checked out;
  * pindlectl build with the default memory limit on all threads;
  * the same on one thread (PINDLE_NUM_THREADS=1);
  * pindlectl build -M 64 on all threads;

and prints the medians with three ratios against their targets (listed
below the history figures).

With --history it also measures a repository with a long history (made once
by make_history_repo.py and kept: about 80,000 commits with merges over a
real source tree, packed with deltas), without and with a commit-graph
(`git commit-graph write --reachable`): cindex on its checked-out files,
pindlectl build on all threads and on one thread, -M 64 on all threads,
`git rev-list --count HEAD`, and the history count alone (count_history),
with these targets:

  * with the graph: pindlectl time / cindex time at most 1 (aim 0.75), one
    thread / all threads at least 4;
  * without the graph: pindlectl time / cindex time at most 1.5, the count
    alone / `git rev-list --count` at most 1.2;
  * peak resident memory of -M 64 at most 160 MB in every run;
  * one thread: the same bytes with and without the graph.

The targets of the single-commit repositories:

  * cindex time / pindlectl time, all threads: at least 1 (aim: 2);
  * one thread time / all threads time: at least 4 with 8 threads;
  * peak resident memory of -M 64 on all threads: at most 160 MB.

It then checks the output: with one thread the -M 64 build (which spills)
writes the same bytes as the default one; on all threads both hold the same
documents, the same n-gram hashes and, for hashes sampled at even steps,
the same set of paths as on one thread.

usage: build_index_bench.py --pindlectl BUILD/crates/pindle/pindlectl
                            [--source DIR] [--copies N] [--real DIR]
                            [--history DIR --count-history PROGRAM [--history-only]]
                            [--rounds N] [--work DIR] [--keep]
"""

import argparse
import glob
import hashlib
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

RSS_LIMIT_MB = 160


def git(repo, *args, **kw):
    env = dict(os.environ)
    env.update({
        "GIT_AUTHOR_NAME": "bench", "GIT_AUTHOR_EMAIL": "bench@example.invalid",
        "GIT_COMMITTER_NAME": "bench", "GIT_COMMITTER_EMAIL": "bench@example.invalid",
        "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull,
    })
    return subprocess.run(["git", "-C", repo, "-c", "gc.auto=0", *args], check=True, env=env, **kw)


def make_repo(path, sources, copies):
    """A repository at `path` holding `copies` copies of each source folder, committed and packed."""
    if os.path.exists(os.path.join(path, ".git", "bench-ready")):
        return path
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    git(path, "init", "-q")
    ignore = shutil.ignore_patterns("__pycache__", "*.pyc")
    for source in sources:
        for i in range(copies):
            dest = os.path.join(path, f"copy{i}" if copies > 1 else os.path.basename(source.rstrip("/")))
            shutil.copytree(source, dest, symlinks=True, ignore_dangling_symlinks=True, ignore=ignore,
                            dirs_exist_ok=True)
    git(path, "add", "-A")
    git(path, "commit", "-q", "-m", "bench")
    git(path, "repack", "-a", "-d", "-q")
    git(path, "prune-packed")
    open(os.path.join(path, ".git", "bench-ready"), "w").close()
    return path


def repo_size(repo):
    out = git(repo, "ls-tree", "-r", "-l", "HEAD", stdout=subprocess.PIPE).stdout.decode("utf-8", "replace")
    files, size = 0, 0
    for line in out.splitlines():
        meta = line.split("\t", 1)[0].split()
        if meta[1] == "blob":
            files += 1
            size += int(meta[3])
    return files, size / 1048576.0


def run_measured(argv, work, env=None):
    """Runs a process to its end under /usr/bin/time; gives (wall seconds, peak RSS in MB, stdout text).

    The peak is the one /usr/bin/time reports: a child forked from this
    (large) Python process would start with its resident memory counted."""
    report = os.path.join(work, "time.out")
    proc = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%e %M", *argv], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if proc.returncode != 0:
        raise SystemExit(f"{argv[0]} failed with {proc.returncode}")
    with open(report) as f:
        wall, rss_kb = f.read().split()[-2:]
    return float(wall), int(rss_kb) / 1024.0, proc.stdout.decode("utf-8", "replace")


def run_cindex(repo, work):
    index = os.path.join(work, "csearchindex")
    if os.path.exists(index):
        os.remove(index)
    wall, rss, _ = run_measured(["cindex", repo], work, env=dict(os.environ, CSEARCHINDEX=index))
    os.remove(index)
    return wall, rss


def run_pindlectl(binary, repo, work, cache, threads=None, limit=None):
    """One build into a fresh cache directory; gives (wall, peak RSS, index directory)."""
    shutil.rmtree(cache, ignore_errors=True)
    os.makedirs(cache)
    env = dict(os.environ)
    env.pop("PINDLE_NUM_THREADS", None)
    if threads is not None:
        env["PINDLE_NUM_THREADS"] = str(threads)
    argv = [binary, "build", "-w", repo, "-C", cache] + (["-M", str(limit)] if limit else [])
    wall, rss, out = run_measured(argv, work, env=env)
    line = json.loads(out.strip().splitlines()[-1])
    if line["error"] is not None:
        raise SystemExit(f"pindlectl failed: {line['error']}")
    return wall, rss, line["success"][1]


# ---- reading an index directory back, for the comparisons

SAMPLED_HASHES = 20000


def read_leb128(data, pos):
    value, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def archived_text(data, field):
    first = data[field]
    if 0x80 <= first <= 0xBF:  # out of line: length word, relative pointer
        word, rel = struct.unpack_from("<Ii", data, field)
        length = (word & 0x3F) + ((word >> 8) << 6)
        start = field + rel
        return data[start:start + length]
    return data[field:field + 8].rstrip(b"\xff")


def index_view(index_dir):
    """What does not depend on document ids: the documents, every hash, and
    for hashes sampled at even steps the set of their documents' paths."""
    with open(os.path.join(index_dir, "index.bin"), "rb") as f:
        index = f.read()
    with open(os.path.join(index_dir, "postings.bin"), "rb") as f:
        postings = f.read()
    magic, version, count, _ = struct.unpack_from("<4sIII", index, 0)
    assert magic == b"PND2" and version == 6, (magic, version)
    root = len(index) - 76
    ndocs = struct.unpack_from("<I", index, root + 32)[0]
    entries = root + 40 + struct.unpack_from("<i", index, root + 40)[0]
    docs = [archived_text(index, entries + 8 * i) for i in range(ndocs)]
    table = memoryview(index)[16:16 + 8 * count].cast("I")
    sampled = {}
    for i in range(0, count, max(1, count // SAMPLED_HASHES)):
        off = table[2 * i + 1]
        assert postings[off] == 0
        length, pos = read_leb128(postings, off + 1)
        end, doc, paths = pos + length, 0, set()
        while pos < end:
            delta, pos = read_leb128(postings, pos)
            doc += delta
            paths.add(docs[doc])
        sampled[table[2 * i]] = frozenset(paths)
    return sorted(docs), hashlib.sha256(bytes(table[0::2])).hexdigest(), sampled


def same_bytes(a, b):
    for name in ("index.bin", "postings.bin", "metadata.json"):
        with open(os.path.join(a, name), "rb") as fa, open(os.path.join(b, name), "rb") as fb:
            if fa.read() != fb.read():
                return False
    return True


def verdict(ok):
    return "met" if ok else "MISSED"


def bench_repo(name, repo, binary, work, rounds):
    files, mb = repo_size(repo)
    threads = os.cpu_count() or 1
    print(f"{name}: {repo}: {files} files, {mb:.1f} MB at HEAD; {threads} processors; {rounds} rounds; "
          f"load average {os.getloadavg()[0]:.1f} at start")
    cache = os.path.join(work, "cache")
    runs = {"cindex": [], "all": [], "one": [], "m64": []}
    dirs = {}
    for _ in range(rounds):
        runs["cindex"].append(run_cindex(repo, work))
        wall, rss, dirs["all"] = run_pindlectl(binary, repo, work, cache + "-all")
        runs["all"].append((wall, rss))
        wall, rss, dirs["one"] = run_pindlectl(binary, repo, work, cache + "-one", threads=1)
        runs["one"].append((wall, rss))
        wall, rss, dirs["m64"] = run_pindlectl(binary, repo, work, cache + "-m64", limit=64)
        runs["m64"].append((wall, rss))
    med = {k: (statistics.median(w for w, _ in v), statistics.median(r for _, r in v), max(r for _, r in v))
           for k, v in runs.items()}
    labels = {
        "cindex": "cindex of the checked-out files",
        "all": f"pindlectl build, all threads ({threads})",
        "one": "pindlectl build, 1 thread",
        "m64": "pindlectl build -M 64, all threads",
    }
    for key, label in labels.items():
        wall, rss, rss_max = med[key]
        print(f"  {label:40s} {wall:7.2f} s  peak RSS {rss:7.1f} MB (largest {rss_max:.1f})  "
              f"{mb / wall:6.1f} MB/s")
    speed = med["cindex"][0] / med["all"][0]
    scaling = med["one"][0] / med["all"][0]
    rss64 = med["m64"][2]
    print(f"  ratio cindex time / pindlectl time (all threads): {speed:.2f} "
          f"(target >= 1: {verdict(speed >= 1)}; aim 2: {verdict(speed >= 2)})")
    print(f"  ratio 1 thread / all threads: {scaling:.2f} (target >= 4 on 8 threads: {verdict(scaling >= 4)})")
    print(f"  peak RSS at -M 64 on all threads: {rss64:.1f} MB (target <= {RSS_LIMIT_MB} MB: "
          f"{verdict(rss64 <= RSS_LIMIT_MB)})")

    # The output: one thread with spills against one thread without; all
    # threads (document ids follow scheduling) against one thread.
    _, _, one_m64 = run_pindlectl(binary, repo, work, cache + "-one-m64", threads=1, limit=64)
    identical = same_bytes(dirs["one"], one_m64)
    v_one, v_all, v_m64 = index_view(dirs["one"]), index_view(dirs["all"]), index_view(dirs["m64"])
    same = v_one == v_all == v_m64
    print(f"  1 thread: -M 64 build byte-identical to the default one: {identical}")
    print(f"  all threads, default and -M 64: the same documents, the same hashes and, for {len(v_one[2])} "
          f"hashes sampled, the same paths as 1 thread: {same}")
    for suffix in ("-all", "-one", "-m64", "-one-m64"):
        shutil.rmtree(cache + suffix, ignore_errors=True)
    return identical and same


def timed(argv, env=None):
    """Wall seconds of one run (its output is dropped)."""
    start = time.monotonic()
    subprocess.run(argv, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def bench_history(repo, binary, count_program, work, rounds):
    files, mb = repo_size(repo)
    threads = os.cpu_count() or 1
    commits = int(git(repo, "rev-list", "--count", "HEAD", stdout=subprocess.PIPE).stdout)
    graph_file = os.path.join(repo, ".git", "objects", "info", "commit-graph")
    kept_graph = os.path.join(repo, ".git", "bench-commit-graph")
    if not os.path.exists(kept_graph):
        git(repo, "commit-graph", "write", "--reachable")
        shutil.move(graph_file, kept_graph)
    for chain in glob.glob(os.path.join(repo, ".git", "objects", "info", "commit-graphs")):
        shutil.rmtree(chain, ignore_errors=True)

    def use_graph(on):
        if os.path.exists(graph_file):
            os.remove(graph_file)
        if on:
            shutil.copyfile(kept_graph, graph_file)

    print(f"history: {repo}: {commits} commits, {files} files, {mb:.1f} MB at HEAD; {threads} processors; "
          f"{rounds} rounds; load average {os.getloadavg()[0]:.1f} at start")
    # The same commit without its history, to show what the history costs.
    depth1 = os.path.join(work, "history-depth1")
    if not os.path.exists(depth1):
        subprocess.run(["git", "clone", "-q", "--depth", "1", "file://" + repo, depth1], check=True,
                       env=dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull))
    cache = os.path.join(work, "cache-history")
    keys = ["cindex", "all-depth1"] + [f"{k}-{g}" for g in ("nograph", "graph") for k in ("all", "one", "m64", "revlist", "count")]
    runs = {k: [] for k in keys}
    dirs = {}
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull)
    for _ in range(rounds):
        runs["cindex"].append(run_cindex(repo, work))
        wall, rss, _ = run_pindlectl(binary, depth1, work, cache + "-depth1")
        runs["all-depth1"].append((wall, rss))
        for g in ("nograph", "graph"):
            use_graph(g == "graph")
            wall, rss, dirs[f"all-{g}"] = run_pindlectl(binary, repo, work, cache + "-all-" + g)
            runs[f"all-{g}"].append((wall, rss))
            wall, rss, dirs[f"one-{g}"] = run_pindlectl(binary, repo, work, cache + "-one-" + g, threads=1)
            runs[f"one-{g}"].append((wall, rss))
            wall, rss, _ = run_pindlectl(binary, repo, work, cache + "-m64-" + g, limit=64)
            runs[f"m64-{g}"].append((wall, rss))
            runs[f"revlist-{g}"].append((timed(["git", "-C", repo, "rev-list", "--count", "HEAD"], env), 0))
            out = subprocess.run([count_program, repo], check=True, env=env, stdout=subprocess.PIPE).stdout.split()
            if int(out[0]) != commits:
                raise SystemExit(f"count_history counted {out[0]} commits, git {commits}")
            runs[f"count-{g}"].append((float(out[1]), 0))
    use_graph(False)
    med = {k: (statistics.median(w for w, _ in v), max(r for _, r in v)) for k, v in runs.items()}
    labels = [("cindex", "cindex of the checked-out files"),
              ("all-depth1", "pindlectl build, all threads, --depth 1 clone (no history)")]
    for g, title in (("nograph", "without commit-graph"), ("graph", "with commit-graph")):
        labels += [(f"all-{g}", f"pindlectl build, all threads ({threads}), {title}"),
                   (f"one-{g}", f"pindlectl build, 1 thread, {title}"),
                   (f"m64-{g}", f"pindlectl build -M 64, all threads, {title}"),
                   (f"revlist-{g}", f"git rev-list --count HEAD, {title}"),
                   (f"count-{g}", f"history count alone (count_history), {title}")]
    for key, label in labels:
        wall, rss_max = med[key]
        rss = f"  largest peak RSS {rss_max:7.1f} MB" if rss_max else ""
        print(f"  {label:62s} {wall:7.3f} s{rss}")
    ratio = lambda a, b: med[a][0] / med[b][0]
    checks = [
        ("with graph: pindlectl / cindex, all threads", ratio("all-graph", "cindex"), "<=", 1.0),
        ("with graph: pindlectl / the same without history, all threads", ratio("all-graph", "all-depth1"), None,
         None),
        ("with graph: 1 thread / all threads", ratio("one-graph", "all-graph"), ">=", 4.0),
        ("without graph: pindlectl / cindex, all threads", ratio("all-nograph", "cindex"), "<=", 1.5),
        ("without graph: 1 thread / all threads", ratio("one-nograph", "all-nograph"), None, None),
        ("without graph: count alone / git rev-list --count", ratio("count-nograph", "revlist-nograph"), "<=", 1.2),
        ("with graph: count alone / git rev-list --count", ratio("count-graph", "revlist-graph"), None, None),
        ("peak RSS at -M 64, largest of every run (MB)", max(med["m64-nograph"][1], med["m64-graph"][1]), "<=",
         RSS_LIMIT_MB),
    ]
    ok = True
    for label, value, op, target in checks:
        if op is None:
            print(f"  {label}: {value:.2f}")
            continue
        met = value <= target if op == "<=" else value >= target
        ok = ok and met
        print(f"  {label}: {value:.2f} (target {op} {target:g}: {verdict(met)})")
    identical = same_bytes(dirs["one-nograph"], dirs["one-graph"])
    same = index_view(dirs["one-nograph"]) == index_view(dirs["all-graph"]) == index_view(dirs["all-nograph"])
    print(f"  1 thread: byte-identical with and without the graph: {identical}")
    print(f"  all threads, with and without the graph: the same documents, hashes and sampled paths as 1 thread: "
          f"{same}")
    shutil.rmtree(cache + "-depth1", ignore_errors=True)
    for suffix in ("all", "one", "m64"):
        for g in ("nograph", "graph"):
            shutil.rmtree(f"{cache}-{suffix}-{g}", ignore_errors=True)
    return identical and same


def default_real_project():
    found = sorted(glob.glob("/usr/lib/python3.[0-9]*"))
    return found[-1] if found else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pindlectl", required=True, help="path of the pindlectl program (Release)")
    ap.add_argument("--source", default="/usr/include", help="folder copied into the generated repository")
    ap.add_argument("--copies", type=int, default=1, help="copies of --source in the generated repository")
    ap.add_argument("--real", default=default_real_project(), help="a real project's source folder")
    ap.add_argument("--history", default=None,
                    help="folder of the long-history repository (made there by make_history_repo.py when missing)")
    ap.add_argument("--count-history", default=None, help="path of the count_history program (Release)")
    ap.add_argument("--history-commits", type=int, default=80000)
    ap.add_argument("--history-only", action="store_true", help="measure the long-history repository alone")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--work", default=None, help="working folder (default: a new temporary one)")
    ap.add_argument("--keep", action="store_true", help="keep the working folder")
    args = ap.parse_args()

    if shutil.which("cindex") is None:
        print("build_index_bench: cindex (package codesearch) not installed; skipped")
        return 0
    work = args.work or tempfile.mkdtemp(prefix="pindle-bench-")
    os.makedirs(work, exist_ok=True)
    ok = True
    try:
        repos = []
        if not args.history_only:
            repos.append(("generated", make_repo(os.path.join(work, "generated"), [args.source], args.copies)))
        if args.real and os.path.isdir(args.real) and not args.history_only:
            repos.append(("real project", make_repo(os.path.join(work, "real"), [args.real], 1)))
        for name, repo in repos:
            ok = bench_repo(name, repo, os.path.abspath(args.pindlectl), work, args.rounds) and ok
        if args.history and args.count_history:
            here = os.path.dirname(os.path.abspath(__file__))
            subprocess.run([sys.executable, os.path.join(here, "make_history_repo.py"), args.history,
                            "--commits", str(args.history_commits)], check=True)
            ok = bench_history(os.path.abspath(args.history), os.path.abspath(args.pindlectl),
                               os.path.abspath(args.count_history), work, args.rounds) and ok
        return 0 if ok else 1
    finally:
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
