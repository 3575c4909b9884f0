#!/usr/bin/env python3
"""Makes a Git repository with a long history for the index build benchmark.

The first commit holds a real source tree found on this machine (default:
the C headers under /usr/include without its largest libraries, about 4,000
files and 58 MB, the size of a mid-sized C project). Every later commit changes one to three of its small files, on a
main line with side branches merged back every few dozen commits (an
octopus merge of three branches now and then), all written by one
`git fast-import` run. The pack is then made again with deltas
(`git repack -a -d -f`), as a clone would leave it.

The repository is made once: a later run with the same settings finds it
ready (a marker file in .git) and returns at once.

usage: make_history_repo.py DEST [--source DIR] [--exclude NAME ...] [--commits N]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import time

MARKER = "bench-history-ready"


def git_env():
    env = dict(os.environ)
    env.update({
        "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull,
    })
    return env


def source_files(source, exclude):
    files = []
    for root, dirs, names in os.walk(source):
        top = root == source
        dirs[:] = sorted(d for d in dirs if d != "__pycache__" and not (top and d in exclude))
        for name in sorted(names):
            if name.endswith(".pyc"):
                continue
            full = os.path.join(root, name)
            if os.path.islink(full) or not os.path.isfile(full):
                continue
            files.append(os.path.relpath(full, source))
    return files


class Importer:
    """Writes a fast-import stream to a running `git fast-import`."""

    def __init__(self, repo):
        self.proc = subprocess.Popen(["git", "-C", repo, "fast-import", "--quiet", "--depth=50"],
                                     stdin=subprocess.PIPE, env=git_env())
        self.out = self.proc.stdin
        self.mark = 0
        self.when = 1_500_000_000

    def blob(self, data):
        self.mark += 1
        self.out.write(b"blob\nmark :%d\ndata %d\n" % (self.mark, len(data)))
        self.out.write(data)
        self.out.write(b"\n")
        return self.mark

    def commit(self, ref, message, parents, changes):
        """`changes`: (path, blob mark) pairs. Gives the commit's mark."""
        self.mark += 1
        self.when += 60
        msg = message.encode()
        self.out.write(b"commit %s\nmark :%d\n" % (ref.encode(), self.mark))
        ident = b"Bench Author <bench@example.invalid> %d +0000\n" % self.when
        self.out.write(b"author " + ident + b"committer " + ident)
        self.out.write(b"data %d\n%s\n" % (len(msg), msg))
        if parents:
            self.out.write(b"from :%d\n" % parents[0])
            for p in parents[1:]:
                self.out.write(b"merge :%d\n" % p)
        for path, mark in changes:
            self.out.write(b"M 100644 :%d %s\n" % (mark, path.encode()))
        self.out.write(b"\n")
        return self.mark

    def close(self):
        self.out.close()
        if self.proc.wait() != 0:
            raise SystemExit("git fast-import failed")


def make(dest, source, exclude, commits):
    start = time.monotonic()
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    subprocess.run(["git", "-C", dest, "init", "-q"], check=True, env=git_env())
    files = source_files(source, exclude)
    contents = {}
    for path in files:
        with open(os.path.join(source, path), "rb") as f:
            contents[path] = f.read()
    # The files that later commits change: small ones, so that the stream
    # stays small, spread over the tree.
    small = [p for p in files if 500 <= len(contents[p]) <= 8192 and p.count("/") <= 1]
    rng = random.Random(20)

    imp = Importer(dest)
    first = imp.commit("refs/heads/main", "import", [],
                       [(path, imp.blob(contents[path])) for path in files])
    head = first
    revision = {}

    def change(count):
        changed = []
        for path in rng.sample(small, count):
            revision[path] = revision.get(path, 0) + 1
            data = contents[path] + b"# revision %d\n" % revision[path]
            changed.append((path, imp.blob(data)))
        return changed

    made = 1
    while made < commits:
        step = made
        if step % 40 == 0 and commits - made > 12:
            # Side branches from here, merged back after a few main commits.
            sides = 3 if step % 1000 == 0 else 1
            tips = []
            for s in range(sides):
                tip = head
                for i in range(3):
                    tip = imp.commit("refs/heads/side", f"side {step}.{s}.{i}", [tip], change(1))
                    made += 1
                tips.append(tip)
            for i in range(2):
                head = imp.commit("refs/heads/main", f"main {made}", [head], change(rng.randint(1, 3)))
                made += 1
            head = imp.commit("refs/heads/main", f"merge at {made}", [head] + tips, [])
            made += 1
            continue
        head = imp.commit("refs/heads/main", f"change {made}", [head], change(rng.randint(1, 3)))
        made += 1
    imp.close()
    print(f"  fast-import: {time.monotonic() - start:.0f} s", flush=True)

    run = lambda *a: subprocess.run(["git", "-C", dest, "-c", "gc.auto=0", *a], check=True, env=git_env())
    run("update-ref", "-d", "refs/heads/side")
    run("symbolic-ref", "HEAD", "refs/heads/main")
    run("repack", "-a", "-d", "-f", "-q", "--window=10", "--depth=50")
    print(f"  repack: {time.monotonic() - start:.0f} s", flush=True)
    run("prune-packed")
    run("checkout", "-q", "-f", "main")
    open(os.path.join(dest, ".git", MARKER), "w").close()




def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("dest")
    ap.add_argument("--source", default="/usr/include")
    ap.add_argument("--exclude", nargs="*", default=["boost", "node", "llvm-14", "llvm-c-14"],
                    help="folders at the top of --source left out")
    ap.add_argument("--commits", type=int, default=80000)
    args = ap.parse_args()
    marker = os.path.join(args.dest, ".git", MARKER)
    if os.path.exists(marker):
        return 0
    start = time.monotonic()
    make(args.dest, args.source, set(args.exclude), args.commits)
    print(f"made {args.dest}: {args.commits} commits over {args.source} in {time.monotonic() - start:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
