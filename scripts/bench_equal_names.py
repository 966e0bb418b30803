#!/usr/bin/python3
"""Times extract and mount of archives whose records all bear one name (each
numbered on the way out) against archives of as many distinct names.

    scripts/bench_equal_names.py --tool build/native/bin/velmoth [--counts 10000,20000]

Mount figures are the time until `velmoth mount` returns (the folder is
built before the mount stands); they need /dev/fuse and are left out
without it."""

import argparse
import os
import shutil
import struct
import subprocess
import tempfile
import time


def archive(names):
    body = b"".join(b"x" for _ in names)
    directory = b"".join(n.ljust(16, b"\0") + struct.pack("<II", 1, 16 + i) for i, n in enumerate(names))
    return b"ARC\0" + struct.pack("<III", len(names), 0, 16 + len(body)) + body + directory


def timed(args, **kw):
    started = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--counts", default="10000,20000,100000")
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    mount = os.path.exists("/dev/fuse") and shutil.which("fusermount3")
    print("%8s  %-9s %10s %10s" % ("records", "names", "extract s", "mount s"))
    for count in [int(c) for c in args.counts.split(",")]:
        for kind in ("equal", "distinct"):
            names = [b"a"] * count if kind == "equal" else [b"a%07d" % i for i in range(count)]
            with tempfile.TemporaryDirectory(prefix="velmoth-names-") as work:
                arc = os.path.join(work, "n.arc")
                with open(arc, "wb") as f:
                    f.write(archive(names))
                extract = timed([tool, "extract", arc, "-d", os.path.join(work, "out")])
                mounted = "-"
                if mount:
                    view = os.path.join(work, "view")
                    os.mkdir(view)
                    mounted = "%.2f" % timed([tool, "mount", arc, view])
                    subprocess.run(["fusermount3", "-u", view], check=True)
                print("%8d  %-9s %10.2f %10s" % (count, kind, extract, mounted), flush=True)


if __name__ == "__main__":
    main()
