#!/usr/bin/env python3
"""Whole-archive work through the velmoth tool, measured side by side.

    python3 scripts/bench_tool.py [--native BUILD] [--windows BUILD] [--reps N]
                                  [--only extract,threads,test,wine,list,pack]

- extract: `velmoth extract` of 1,000, 10,000 and 100,000 entries of 100
  bytes against `tar x` of the same files into the same file system,
  alternating, medians of N: wall time, and the CPU time (user + sys) of
  each child, as ratios to tar's;
- threads: `velmoth extract` of the 100,000 on two cores (`taskset -c 0,1`),
  on the threads it chooses there against one thread
  (VELMOTH_EXTRACT_THREADS=1), alternating, medians of at least 5;
- test: `velmoth test` of the 100,000 against `velmoth list` of them plus
  one read of the archive, and the module's part of it alone
  (bench/read_every_entry: the listing and GetFile of every entry);
- `velmoth.exe extract` under Wine at 1,000 and 10,000 entries, per entry,
  against bench/plain_create.exe writing the same files with
  CreateFile(CREATE_NEW) under the same Wine (Wine resolves every file name
  it creates against the folder, so the cost of an entry grows with the
  folder; the figures show by how much);
- pack: `velmoth pack --files-from LIST` of 100,000 files of 100 bytes
  against `tar cf -T LIST` of the same list, alternating, medians of N;
- list: peak resident memory of `velmoth list` on a 1,000,000-entry archive,
  against the module's own two blocks (its cache and the listing it hands
  over, 428 bytes a record each).

Archives are written here byte by byte (header, data, directory), so the
script needs nothing but the built tool.

The runs here are of the tool as shipped, which chooses its own number of
threads. A run of extract on a number of threads set by hand is one of the
testing variant built beside the tool, bin/velmoth-testing, with
VELMOTH_EXTRACT_THREADS=N: the shipped velmoth reads no such variable.
"""
import argparse
import io
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tarfile
import tempfile
import time

RECORD = 428


def write_archive(path, names_and_data):
    """Header, every entry's data back to back, then the directory; a name
    is bytes, or text written as UTF-8."""
    with open(path, "wb") as out:
        out.write(b"\0" * 16)
        records = []
        at = 16
        for name, data in names_and_data:
            out.write(data)
            records.append(struct.pack("<16sII", name.encode() if isinstance(name, str) else name, len(data), at))
            at += len(data)
        out.write(b"".join(records))
        out.seek(0)
        out.write(b"ARC\0" + struct.pack("<I", len(records)) + b"\0" * 4 + struct.pack("<I", at))


def entries(count, size=100):
    return [(f"e{i:07d}.dat", bytes([i & 0xFF]) * size) for i in range(count)]


def write_tar(path, items):
    with tarfile.open(path, "w") as tar:
        for name, data in items:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))


def run_child(cmd, env=None):
    """One run of `cmd`: (wall seconds, its user + sys CPU seconds, its rusage)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed with status {proc.returncode}")
    return wall, usage.ru_utime + usage.ru_stime, usage


def timed(cmd, env=None):
    return run_child(cmd, env)[0]


def timed_with_cpu(cmd, env=None):
    """(wall seconds, user + sys CPU seconds) of one run of `cmd`."""
    return run_child(cmd, env)[:2]


def fresh(dir_path):
    shutil.rmtree(dir_path, ignore_errors=True)
    os.makedirs(dir_path)
    return dir_path


def peak_kib(cmd):
    """Peak resident memory of one run of `cmd`, in KiB."""
    return run_child(cmd)[2].ru_maxrss


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--native", default=os.path.join(here, "build", "bench"))
    ap.add_argument("--windows", default=os.path.join(here, "build", "bench-windows"))
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--skip-wine", action="store_true")
    ap.add_argument("--only", default="extract,threads,test,wine,list,pack",
                    help="the cases to run, separated by commas (extract, threads, test, wine, list, pack)")
    args = ap.parse_args()
    only = set(args.only.split(","))
    tool = os.path.join(args.native, "bin", "velmoth")
    tool_exe = os.path.join(args.windows, "bin", "velmoth.exe")
    work = tempfile.mkdtemp(prefix="velmoth-bench-tool-")
    rows = []
    try:
        # Native extract against tar x of the same files, at three sizes.
        for count in (1_000, 10_000, 100_000) if "extract" in only else ():
            items = entries(count)
            arc = os.path.join(work, f"e{count}.arc")
            tar = os.path.join(work, f"e{count}.tar")
            write_archive(arc, items)
            write_tar(tar, items)
            runs = {"tool": [], "tar": []}
            for rep in range(args.reps):
                pair = [("tool", [tool, "extract", arc, "-d", os.path.join(work, "out")]),
                        ("tar", ["tar", "xf", tar, "-C", os.path.join(work, "out")])]
                for kind, cmd in (pair if rep % 2 == 0 else pair[::-1]):
                    fresh(os.path.join(work, "out"))
                    runs[kind].append(timed_with_cpu(cmd))
            t, r = (statistics.median(wall for wall, _ in runs[kind]) for kind in ("tool", "tar"))
            tc, rc = (statistics.median(cpu for _, cpu in runs[kind]) for kind in ("tool", "tar"))
            rows.append((f"velmoth extract {count:,} x 100 B / tar x", f"{t:.3f} s", f"{r:.3f} s", f"{t / r:.3f}",
                         "<= 0.8" if count == 100_000 else ""))
            rows.append(("  user + sys CPU of the same runs", f"{tc:.3f} s", f"{rc:.3f} s", f"{tc / rc:.3f}",
                         "<= 1.5" if count == 100_000 else ""))
            os.remove(tar)
        # On two cores: the threads extract chooses there against one thread.
        if "threads" in only:
            arc = os.path.join(work, "e100000.arc")
            if not os.path.exists(arc):
                write_archive(arc, entries(100_000))
            # The testing variant on both sides: the shipped tool reads no
            # thread count, and the sides differ in that setting alone.
            testing = os.path.join(args.native, "bin", "velmoth-testing")
            two_cores = ["taskset", "-c", "0,1", testing, "extract", arc, "-d", os.path.join(work, "out")]
            sides = [("chosen", dict(os.environ)), ("one", dict(os.environ, VELMOTH_EXTRACT_THREADS="1"))]
            runs = {"chosen": [], "one": []}
            for rep in range(max(5, args.reps)):
                for kind, env in (sides if rep % 2 == 0 else sides[::-1]):
                    fresh(os.path.join(work, "out"))
                    runs[kind].append(timed_with_cpu(two_cores, env))
            t, r = (statistics.median(wall for wall, _ in runs[kind]) for kind in ("chosen", "one"))
            tc, rc = (statistics.median(cpu for _, cpu in runs[kind]) for kind in ("chosen", "one"))
            rows.append(("velmoth extract 100,000 on 2 cores, threads chosen / one thread", f"{t:.3f} s",
                         f"{r:.3f} s", f"{t / r:.3f}", "<= 1.05"))
            rows.append(("  user + sys CPU of the same runs", f"{tc:.3f} s", f"{rc:.3f} s", f"{tc / rc:.3f}", ""))
        shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)

        # test reads every entry through the module: against a listing plus
        # one read of the whole archive.
        arc = os.path.join(work, "e100000.arc")
        if "test" in only and not os.path.exists(arc):
            write_archive(arc, entries(100_000))
        reader = os.path.join(args.native, "bin", "read_every_entry")
        test_s, list_s, module_s = [], [], []
        for rep in range(args.reps if "test" in only else 0):
            test_s.append(timed([tool, "test", arc]))
            if os.path.exists(reader):
                module_s.append(timed([reader, arc]))
            list_s.append(timed([tool, "list", arc]) + timed(["cat", arc]))
        if test_s:
            t, r = statistics.median(test_s), statistics.median(list_s)
            rows.append(("velmoth test 100,000 / list + one read of the archive", f"{t:.3f} s", f"{r:.3f} s",
                         f"{t / r:.3f}", "<= 1.5"))
        if module_s:
            m = statistics.median(module_s)
            rows.append(("  the module alone (listing, GetFile of each) / list + read", f"{m:.3f} s", f"{r:.3f} s",
                         f"{m / r:.3f}", ""))
            rows.append(("  velmoth test / the module alone", f"{t:.3f} s", f"{m:.3f} s", f"{t / m:.3f}", ""))

        plain_exe = os.path.join(args.windows, "bin", "plain_create.exe")
        if "wine" in only and not args.skip_wine and os.path.exists(tool_exe) and os.path.exists(plain_exe):
            env = dict(os.environ, WINEDEBUG="-all")
            wine = [os.path.join(here, "scripts", "wine-run.sh")]
            subprocess.run(wine + ["cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            per_entry = {}
            for count in (1_000, 10_000):
                small = os.path.join(work, f"e{count}.arc")
                if not os.path.exists(small):
                    write_archive(small, entries(count))
                out = os.path.join(work, "wout")
                sides = [("velmoth.exe", wine + [tool_exe, "extract", small, "-d", out]),
                         ("plain", wine + [plain_exe, out, str(count), "100"])]
                runs = {"velmoth.exe": [], "plain": []}
                for rep in range(args.reps):
                    for kind, cmd in (sides if rep % 2 == 0 else sides[::-1]):
                        fresh(out)
                        runs[kind].append(timed(cmd, env))
                for kind in runs:
                    per_entry[(kind, count)] = statistics.median(runs[kind]) / count * 1e3
                rows.append((f"velmoth.exe extract {count:,} x 100 B under Wine / plain CreateFile",
                             f"{per_entry[('velmoth.exe', count)]:.3f} ms/e", f"{per_entry[('plain', count)]:.3f} ms/e",
                             f"{per_entry[('velmoth.exe', count)] / per_entry[('plain', count)]:.3f}",
                             "<= 1.5" if count == 10_000 else ""))
            for kind in ("velmoth.exe", "plain"):
                rows.append((f"  {kind}: per entry at 10,000 / at 1,000", "-", "-",
                             f"{per_entry[(kind, 10_000)] / per_entry[(kind, 1_000)]:.3f}",
                             "<= 1.5" if kind == "velmoth.exe" else ""))
            shutil.rmtree(os.path.join(work, "wout"), ignore_errors=True)

        # pack from a list of names, as tar takes one.
        if "pack" in only:
            src = fresh(os.path.join(work, "src"))
            names = []
            for name, data in entries(100_000):
                with open(os.path.join(src, name), "wb") as f:
                    f.write(data)
                names.append(os.path.join(src, name))
            listed = os.path.join(work, "names.txt")
            with open(listed, "w") as f:
                f.write("".join(n + "\n" for n in names))
            packed, tarred = os.path.join(work, "p.arc"), os.path.join(work, "p.tar")
            pair = [("tool", [tool, "pack", "-o", packed, "--files-from", listed]),
                    ("tar", ["tar", "cf", tarred, "-T", listed])]
            runs = {"tool": [], "tar": []}
            for rep in range(args.reps):
                for kind, cmd in (pair if rep % 2 == 0 else pair[::-1]):
                    for old in (packed, tarred):
                        if os.path.exists(old):
                            os.remove(old)
                    runs[kind].append(timed(cmd))
            t, r = statistics.median(runs["tool"]), statistics.median(runs["tar"])
            rows.append(("velmoth pack --files-from 100,000 x 100 B / tar cf -T", f"{t:.3f} s", f"{r:.3f} s",
                         f"{t / r:.3f}", ""))
            shutil.rmtree(src, ignore_errors=True)

        if "list" in only:
            big = os.path.join(work, "e1m.arc")
            write_archive(big, entries(1_000_000, size=1))
            peak = peak_kib([tool, "list", big]) / 1024
            blocks = 2 * RECORD * 1_000_000 / 2**20
            rows.append(("velmoth list 1,000,000 entries: peak RSS / cache + listing", f"{peak:.0f} MiB",
                         f"{blocks:.0f} MiB", f"{peak / blocks:.3f}", "<= 1.1"))
            peak_json = peak_kib([tool, "list", "--json", big]) / 1024
            rows.append(("velmoth list --json, the same", f"{peak_json:.0f} MiB", f"{blocks:.0f} MiB",
                         f"{peak_json / blocks:.3f}", "<= 1.1"))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    width = max(len(r[0]) for r in rows)
    print(f"{'case':<{width}}  {'velmoth':>12}  {'reference':>10}  {'ratio':>16}  goal")
    for r in rows:
        print(f"{r[0]:<{width}}  {r[1]:>12}  {r[2]:>10}  {r[3]:>16}  {r[4]}")


if __name__ == "__main__":
    sys.exit(main())
