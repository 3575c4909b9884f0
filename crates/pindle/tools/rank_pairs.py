#!/usr/bin/env python3
"""Generates the ranked byte-pair list that weighs sparse n-gram boundaries.

Counts byte pairs over a multi-language body of source code that every
Debian 12 machine set up with scripts/install-deps.sh carries (C and C++
system headers, the Python standard library, Perl modules, CMake modules and
the JavaScript, Perl and CGI files of Git), ranks the pairs by frequency and
writes 26,500 pairs, two bytes each in text order, most frequent first.

The corpus is chosen by Debian package (dpkg -L), never by a directory scan,
so that other software on the machine cannot change the result; files are
read in sorted path order. Ties in the counts are broken by pair key
(first byte + 256 * second byte), ascending.

Layout rules the index format relies on (checked before writing):
  * 26,500 distinct pairs, none with a zero byte;
  * 10,518 pairs of bytes below 0x80 and 15,982 pairs with a byte of 0x80 or
    more; 6,195 of the latter have a second byte below 0x7F, so that the
    unlisted pairs get the weights the index expects (two 0x7F bytes weigh
    42,426); the pair of two 0x7F bytes is not listed;
  * the fixed ranks in FIXED_RANKS below; ranks 0 to 1350 hold only pairs of
    bytes below 0x80 and rank 1351 holds a space followed by 0xD0.
Outside the fixed ranks the two kinds of pair are merged by count.

Usage: rank_pairs.py [OUTPUT]   (default: ../data/ranked_pairs.bin beside
this script). Prints the corpus size and a digest of the output.
"""

import collections
import hashlib
import os
import re
import subprocess
import sys

PAIR_COUNT = 26_500
ASCII_COUNT = 10_518
HIGH_COUNT = PAIR_COUNT - ASCII_COUNT  # 15,982
# Pairs with a byte >= 0x80 whose second byte is below 0x7F (keys below that
# of two 0x7F bytes); the rest of the high pairs have keys above it.
HIGH_LOW_SECOND_COUNT = 6_195
FIRST_HIGH_RANK = 1_351
FIRST_HIGH_PAIR = b" \xd0"

FIXED_RANKS = {
    0: b"  ",
    1: b"\n ",
    2: b"in",
    3: b"er",
    4: b"on",
    5: b"\t\t",
    6: b"re",
    7: b"e ",
    8: b", ",
    9: b";\n",
    10: b"te",
    11: b"at",
    12: b"\n\t",
    13: b"st",
    14: b"nt",
    15: b"ti",
    16: b"en",
    17: b"or",
    18: b"se",
    19: b"es",
    93: b"//",
    123: b"()",
    186: b"ab",
    283: b"\t ",
    1503: b"{}",
    3111: b"zz",
    FIRST_HIGH_RANK: FIRST_HIGH_PAIR,
}

HEADER_DIR = "/usr/include/"


def is_header(path):
    return path.startswith(HEADER_DIR)


def has_ext(*exts):
    return lambda path: path.endswith(exts) and not path.startswith("/usr/share/doc/")


# (Debian package, which of its files to read)
CORPUS = [
    ("libc6-dev", is_header),
    ("linux-libc-dev", is_header),
    ("libstdc++-12-dev", is_header),
    ("libgit2-dev", is_header),
    ("libssl-dev", is_header),
    ("libicu-dev", is_header),
    ("libfmt-dev", is_header),
    ("nlohmann-json3-dev", is_header),
    ("libpython3.11-minimal", has_ext(".py")),
    ("libpython3.11-stdlib", has_ext(".py")),
    ("perl-modules-5.36", has_ext(".pm", ".pl")),
    ("cmake-data", has_ext(".cmake")),
    ("git", has_ext(".js", ".pm", ".perl", ".cgi")),
]


def key(pair):
    return pair[0] | (pair[1] << 8)


def package_files(package, keep):
    listing = subprocess.run(["dpkg", "-L", package], check=True, capture_output=True, text=True).stdout
    files = []
    for path in listing.splitlines():
        if keep(path) and os.path.isfile(path) and not os.path.islink(path):
            files.append(path)
    if not files:
        sys.exit(f"rank_pairs: package {package} provides no corpus files (is it installed?)")
    return files


def count_pairs(paths):
    counts = collections.Counter()
    two = re.compile(b"..", re.S)
    total = 0
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        total += len(data)
        counts.update(two.findall(data))
        counts.update(two.findall(data, 1))
    return counts, total


def rank(counts):
    by_count = lambda pair: (-counts.get(pair, 0), key(pair))
    fixed = set(FIXED_RANKS.values())
    every = [bytes((a, b)) for b in range(1, 256) for a in range(1, 256)]

    ascii_pairs = [p for p in every if p[0] < 0x80 and p[1] < 0x80 and p != b"\x7f\x7f"]
    high_low = [p for p in every if (p[0] >= 0x80 or p[1] >= 0x80) and p[1] < 0x7F]
    high_high = [p for p in every if (p[0] >= 0x80 or p[1] >= 0x80) and p[1] >= 0x7F]

    fixed_ascii = [p for p in fixed if p[0] < 0x80 and p[1] < 0x80]
    fixed_high_low = [p for p in fixed if p in set(high_low)]
    fixed_high_high = [p for p in fixed if p in set(high_high)]

    def choose(candidates, fixed_ones, total):
        rest = sorted((p for p in candidates if p not in fixed), key=by_count)
        return rest[: total - len(fixed_ones)]

    free_ascii = choose(ascii_pairs, fixed_ascii, ASCII_COUNT)
    free_high = choose(high_low, fixed_high_low, HIGH_LOW_SECOND_COUNT) + choose(
        high_high, fixed_high_high, HIGH_COUNT - HIGH_LOW_SECOND_COUNT
    )
    free_high.sort(key=by_count)

    out = []
    ai = hi = 0
    for r in range(PAIR_COUNT):
        if r in FIXED_RANKS:
            out.append(FIXED_RANKS[r])
            continue
        take_ascii = ai < len(free_ascii) and (
            r < FIRST_HIGH_RANK
            or hi == len(free_high)
            or counts.get(free_ascii[ai], 0) >= counts.get(free_high[hi], 0)
        )
        if take_ascii:
            out.append(free_ascii[ai])
            ai += 1
        else:
            out.append(free_high[hi])
            hi += 1
    assert ai == len(free_ascii) and hi == len(free_high)
    return out


def check(pairs):
    assert len(pairs) == PAIR_COUNT and len(set(pairs)) == PAIR_COUNT
    assert all(0 not in p for p in pairs)
    ascii_count = sum(1 for p in pairs if p[0] < 0x80 and p[1] < 0x80)
    assert ascii_count == ASCII_COUNT, ascii_count
    for r, p in FIXED_RANKS.items():
        assert pairs[r] == p, (r, p)
    first_high = next(r for r, p in enumerate(pairs) if p[0] >= 0x80 or p[1] >= 0x80)
    assert first_high == FIRST_HIGH_RANK
    # The weight table the program builds from the list.
    table = [0xFFFF] * 65536
    for r, p in enumerate(pairs):
        table[key(p)] = r
    counter = PAIR_COUNT
    for k in range(65536):
        if table[k] == 0xFFFF:
            table[k] = counter
            counter = min(counter + 1, 65535)
    assert sorted(table) == list(range(65536))
    assert table[0] == 26_500 and table[1] == 26_501
    assert table[key(b"\x00\x01")] == 26_756 and table[key(b"\x7f\x7f")] == 42_426


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "data", "ranked_pairs.bin")
    paths = sorted({p for package, keep in CORPUS for p in package_files(package, keep)})
    counts, total = count_pairs(paths)
    pairs = rank(counts)
    check(pairs)
    data = b"".join(pairs)
    with open(output, "wb") as f:
        f.write(data)
    print(f"{len(paths)} files, {total} bytes read; wrote {len(data)} bytes to {output}")
    print(f"sha256 {hashlib.sha256(data).hexdigest()}")


if __name__ == "__main__":
    main()
