#!/usr/bin/env python3
"""Index build benchmark.

Makes a large Git repository from source files found on this machine
(several copies of a folder such as /usr/include, packed), then prints:

  * the read floor: `git cat-file --batch` reading every blob of HEAD once
    on one thread;
  * the unbounded build (a memory limit far above what it needs) with 1, 2,
    4 and all threads;
  * the build with the 64 MB limit on 1 and on all threads;

each with wall time, MB/s of blob bytes and the peak resident memory of the
process. It then checks that the 64 MB build gives the same result as the
unbounded one: byte-identical files with one thread; with several threads
(where document ids follow scheduling) the same documents and, per n-gram
hash, the same set of paths.

Targets: all-thread unbounded build <= 2 x read floor; 64 MB build peak RSS
< 200 MB.

usage: build_index_bench.py --exe BUILD/bench_build_index [--source /usr/include]
                            [--copies 2] [--work DIR] [--keep]
The executable is built with -DVELMORA_BUILD_BENCH=ON (Release recommended).
"""

import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

UNBOUNDED_MB = 1 << 20  # 1 TiB: never spills


def git(repo, *args, **kw):
    env = dict(os.environ)
    env.update({
        "GIT_AUTHOR_NAME": "bench", "GIT_AUTHOR_EMAIL": "bench@example.invalid",
        "GIT_COMMITTER_NAME": "bench", "GIT_COMMITTER_EMAIL": "bench@example.invalid",
        "GIT_CONFIG_NOSYSTEM": "1",
    })
    return subprocess.run(["git", "-C", repo, "-c", "gc.auto=0", *args], check=True, env=env, **kw)


def make_repo(work, source, copies):
    repo = os.path.join(work, "repo")
    if os.path.exists(os.path.join(repo, ".git", "bench-ready")):
        return repo
    shutil.rmtree(repo, ignore_errors=True)
    os.makedirs(repo)
    git(repo, "init", "-q")
    for i in range(copies):
        dest = os.path.join(repo, f"copy{i}")
        shutil.copytree(source, dest, symlinks=True, ignore_dangling_symlinks=True)
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "bench")
    git(repo, "repack", "-a", "-d", "-q")
    git(repo, "prune-packed")
    open(os.path.join(repo, ".git", "bench-ready"), "w").close()
    return repo


def blob_ids(repo):
    out = git(repo, "ls-tree", "-r", "HEAD", stdout=subprocess.PIPE).stdout.decode("utf-8", "replace")
    ids = []
    for line in out.splitlines():
        meta = line.split("\t", 1)[0].split()
        if meta[1] == "blob":
            ids.append(meta[2])
    return ids


def run_measured(argv, env=None, stdin=None, stdout=subprocess.PIPE):
    """Runs a process; gives (wall seconds, peak RSS in MB, stdout bytes)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=stdin, stdout=stdout)
    out = proc.stdout.read() if stdout == subprocess.PIPE else b""
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{argv[0]} failed with {proc.returncode}")
    return wall, usage.ru_maxrss / 1024.0, out


def read_floor(repo, ids):
    with tempfile.TemporaryFile() as f:
        f.write(("\n".join(ids) + "\n").encode())
        f.seek(0)
        wall, rss, _ = run_measured(["git", "-C", repo, "cat-file", "--batch"], stdin=f,
                                    stdout=subprocess.DEVNULL)
    return wall, rss


def blob_bytes(repo, ids):
    data = ("\n".join(ids) + "\n").encode()
    out = subprocess.run(["git", "-C", repo, "cat-file", "--batch-check=%(objectsize)"], input=data,
                         stdout=subprocess.PIPE, check=True).stdout
    return sum(int(x) for x in out.split())


def build(exe, repo, cache, threads, limit_mb):
    shutil.rmtree(cache, ignore_errors=True)
    env = dict(os.environ, PINDLE_NUM_THREADS=str(threads))
    wall, rss, out = run_measured([exe, repo, cache, str(limit_mb)], env=env)
    result = json.loads(out.decode().strip().splitlines()[-1])
    result["wall"] = wall
    result["rss"] = rss
    return result


# ---- reading an index directory back, for the comparisons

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


def read_index(index_dir):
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
    lists = {}
    for i in range(count):
        h, off = struct.unpack_from("<II", index, 16 + 8 * i)
        assert postings[off] == 0
        length, pos = read_leb128(postings, off + 1)
        end, doc, ids = pos + length, 0, []
        while pos < end:
            delta, pos = read_leb128(postings, pos)
            doc += delta
            ids.append(doc)
        lists[h] = ids
    return docs, lists


def digest(index_dir):
    docs, lists = read_index(index_dir)
    # Paths are distinct, so a path's rank in sorted order stands for it.
    order = sorted(range(len(docs)), key=docs.__getitem__)
    rank = [0] * len(docs)
    for r, i in enumerate(order):
        rank[i] = r
    h = hashlib.sha256()
    for i in order:
        h.update(docs[i] + b"\0")
    for key in sorted(lists):
        ranks = sorted(rank[i] for i in lists[key])
        h.update(struct.pack(f"<II{len(ranks)}I", key, len(ranks), *ranks))
    return len(docs), len(lists), h.hexdigest()


def same_bytes(a, b):
    for name in ("index.bin", "postings.bin", "metadata.json"):
        with open(os.path.join(a, name), "rb") as fa, open(os.path.join(b, name), "rb") as fb:
            if fa.read() != fb.read():
                return False
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe", required=True, help="path of bench_build_index")
    ap.add_argument("--source", default="/usr/include")
    ap.add_argument("--copies", type=int, default=2)
    ap.add_argument("--work", default=None, help="working folder (default: a new temporary one)")
    ap.add_argument("--keep", action="store_true", help="keep the working folder")
    args = ap.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="pindle-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        t0 = time.monotonic()
        repo = make_repo(work, args.source, args.copies)
        ids = blob_ids(repo)
        total = blob_bytes(repo, ids)
        mb = total / 1048576.0
        print(f"repository: {len(ids)} blobs, {mb:.1f} MB of blob bytes (made in {time.monotonic() - t0:.1f} s)")

        floor, floor_rss = read_floor(repo, ids)
        print(f"{'read floor (git cat-file --batch, 1 thread)':48s} {floor:7.2f} s {mb / floor:8.1f} MB/s "
              f"{floor_rss:7.1f} MB RSS")

        all_threads = os.cpu_count() or 1
        results = {}
        for threads in sorted({1, 2, 4, all_threads}):
            r = build(args.exe, repo, os.path.join(work, f"cache-u{threads}"), threads, UNBOUNDED_MB)
            results[("unbounded", threads)] = r
            print(f"{f'build, unbounded, {threads} threads':48s} {r['wall']:7.2f} s {mb / r['wall']:8.1f} MB/s "
                  f"{r['rss']:7.1f} MB RSS  ({r['files']} files, x{r['wall'] / floor:.2f} floor)")
        for threads in sorted({1, all_threads}):
            r = build(args.exe, repo, os.path.join(work, f"cache-b{threads}"), threads, 64)
            results[("64MB", threads)] = r
            print(f"{f'build, 64 MB limit, {threads} threads':48s} {r['wall']:7.2f} s {mb / r['wall']:8.1f} MB/s "
                  f"{r['rss']:7.1f} MB RSS")

        u1, b1 = results[("unbounded", 1)], results[("64MB", 1)]
        ua, ba = results[("unbounded", all_threads)], results[("64MB", all_threads)]
        identical = same_bytes(u1["index_dir"], b1["index_dir"])
        print(f"1 thread: 64 MB build byte-identical to unbounded: {identical}")
        du, db = digest(ua["index_dir"]), digest(ba["index_dir"])
        d1 = digest(u1["index_dir"])
        print(f"{all_threads} threads: same documents and postings per path as unbounded: {du == db} "
              f"(and as 1 thread: {du == d1}; {du[0]} documents, {du[1]} hashes)")
        ratio = ua["wall"] / floor
        print(f"target all threads <= 2 x floor: {'met' if ratio <= 2 else 'MISSED'} (x{ratio:.2f}); "
              f"target 64 MB peak RSS < 200 MB: "
              f"{'met' if max(b1['rss'], ba['rss']) < 200 else 'MISSED'} "
              f"({max(b1['rss'], ba['rss']):.1f} MB)")
        return 0 if identical and du == db else 1
    finally:
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
