#!/usr/bin/env python3
"""Reading an archive through `velmoth mount`, measured side by side.

    python3 scripts/bench_mount.py [--native BUILD] [--reps N] [--against BUILD]

- every file: read every file of a mounted archive of 10,000 entries (1 to
  8 KiB, every eighth an image) in three ways: file by file from Python
  (list, then open, read and close each with plain os calls), `cat MNT/*`,
  and `tar cf - -C MNT .` into a pipe (into /dev/null tar would not read
  the files); each against `velmoth extract` of the same archive into a
  fresh folder, and against the same reading of the same files (as extract
  writes them) through `squashfuse` (an uncompressed squashfs) and
  `fuse-zip` (a stored zip);
- one large entry: `cat` of a 256 MiB entry through the mount into
  /dev/null, against `velmoth extract -O` of it into /dev/null, against
  `cat` through the other two mounts, and (for scale) the module's own
  GetFile of it (called through ctypes, the block freed after the clock).

- overlapping images: `velmoth mount --png` of a 4 MB archive of 2,000
  image records 16 bytes apart, each header inside the previous entry's
  pixels and each claiming 1024x1300 pixels (4 MB of them), timed until
  the tool returns with the folder mounted, beside a plain `velmoth list`
  of it, the mount without `--png`, and an `ls -l` of the mounted folder.
  `--overlap-only` runs this case alone, `--overlap-records N` makes it of
  N records (2,000 by default).

Beside each mount's wall time stands its CPU: user + sys of the serving
process, every thread, from the moment the mount stands until it has
ended after the unmount (each mount is served in the foreground by a child
of the script for this, as `-f` serves it). The goal: velmoth's CPU for the
reads of every file at most 1.5 times squashfuse's. `--against BUILD` adds
the mount of another build of the tool as one more side of every mount case
(two designs of the serving loop, say), alternating with the rest.

The other mounts are Debian's (`apt-get install squashfuse fuse-zip
squashfs-tools zip`); those missing are left out with a line saying so.
Each repetition mounts afresh (untimed), so the mount's blocks and the
kernel's page cache of the mounted files start empty, and the sides run in
an order that turns by one every repetition. Medians of N; ratio = velmoth
mount / the other side.
The archives themselves are warm in the page cache on every side.

Every request to a FUSE file system is a round trip between two processes,
which `extract` never makes; for scale the script also prints the median
and mean of a plain round trip through two pipes between two processes.
"""
import argparse
import ctypes
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_tool import fresh, timed, write_archive  # noqa: E402


def gt_image(width, height, seed):
    stride = (3 * width + 3) & ~3
    pixels = bytes((seed + k) & 0xFF for k in range(stride * height))
    return (b"GT" + (0x0610).to_bytes(2, "little") + width.to_bytes(2, "little") +
            height.to_bytes(2, "little") + (16).to_bytes(4, "little") +
            len(pixels).to_bytes(4, "little") + pixels)


def small_entries(count):
    for i in range(count):
        if i % 8 == 7:
            yield f"i{i:06d}.gt", gt_image(32, 24, i)
        else:
            yield f"f{i:06d}.dat", bytes([i & 0xFF]) * (1024 * (1 + i % 8))


def write_overlapping_images(path, count, width=1024, height=1300):
    """`count` image records 16 bytes apart, each header inside the pixels
    of the one before, each claiming `width` x `height` pixels: the data of
    the last end 16 x (count - 1) bytes past the first's end."""
    stride = (3 * width + 3) & ~3
    stored = 16 + stride * height
    header = gt_image(width, height, 0)[:16]
    pattern = bytes((k * 7 + 3) % 251 for k in range(251))
    length = 16 * (count - 1) + stored
    body = bytearray(pattern * (length // len(pattern) + 1))[:length]
    body[:16 * count] = header * count
    records = b"".join(struct.pack("<16sII", b"i%05d" % i, stored, 16 + 16 * i) for i in range(count))
    with open(path, "wb") as out:
        out.write(b"ARC\0" + struct.pack("<III", count, 0, 16 + length))
        out.write(body)
        out.write(records)


def mounted(point):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == point for line in f)


def cpu_so_far(pid):
    """User + sys seconds of the threads of `pid` so far, to the nanosecond
    (the scheduler's count, which wait4's is scaled to)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that has just ended
    return total / 1e9


class Mount:
    """A FUSE mount of `archive` on a fresh `point`: velmoth's by default, or
    another program's command line (the archive and point appended).
    Detached, or, with `foreground`, served by a child of this script, whose
    CPU from the moment the mount stands until it ends (user + sys, every
    thread) is `cpu` once the mount is left: what the reads cost it, and
    the unmount."""

    def __init__(self, tool, archive, point, command=None, stderr=None, foreground=False):
        self.point = os.path.realpath(fresh(point))
        self.proc = None
        self.cpu = None
        argv = (command or [tool, "mount"]) + (["-f"] if foreground else []) + [archive, point]
        if not foreground:
            subprocess.run(argv, check=True, stderr=stderr)
            return
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not mounted(self.point):
            if self.proc.poll() is not None:
                raise SystemExit(f"{argv[0]} did not mount {archive}")
            time.sleep(0.001)
        self.cpu_at_mount = cpu_so_far(self.proc.pid)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run(["fusermount3", "-u", self.point], check=True)
        if self.proc is not None:
            _, status, usage = os.wait4(self.proc.pid, 0)
            if status != 0:
                raise SystemExit(f"the mount on {self.point} ended with status {status}")
            self.cpu = usage.ru_utime + usage.ru_stime - self.cpu_at_mount
        # The detached server is gone once the mount is: wait for it.
        while mounted(self.point):
            time.sleep(0.01)


# Other archive mounts from Debian, each with what makes its image of a folder.
OTHERS = {
    "squashfuse": (["squashfuse"], lambda src, image: subprocess.run(
        ["mksquashfs", src, image, "-noI", "-noD", "-noF", "-noX", "-no-xattrs", "-quiet", "-no-progress"],
        check=True, stdout=subprocess.DEVNULL)),
    "fuse-zip": (["fuse-zip", "-r"], lambda src, image: subprocess.run(
        ["zip", "-0", "-q", "-r", "-j", image, src], check=True)),
}


def read_every_file(folder):
    start = time.perf_counter()
    for name in os.listdir(folder):
        fd = os.open(os.path.join(folder, name), os.O_RDONLY)
        while os.read(fd, 1 << 20):
            pass
        os.close(fd)
    return time.perf_counter() - start


# The ways a folder's every file is read, each timed whole.
READINGS = {
    "python": read_every_file,
    "cat *": lambda folder: timed(["sh", "-c", 'cat "$0"/* > /dev/null', folder]),
    # Into /dev/null GNU tar writes nothing and so reads no file: a pipe.
    "tar cf": lambda folder: timed(["sh", "-c", 'tar cf - -C "$0" . | cat > /dev/null', folder]),
}


class ModuleGetFile:
    """GetFile of the native module, as a host calls it."""

    def __init__(self, build):
        bin_dir = os.path.join(build, "bin")
        self.platform = ctypes.CDLL(os.path.join(bin_dir, "libvelmoth_platform.so"))
        self.module = ctypes.CDLL(os.path.join(bin_dir, "libvelmoth.so"))
        self.module.GetFile.argtypes = [ctypes.c_char_p, ctypes.c_long, ctypes.POINTER(ctypes.c_void_p),
                                        ctypes.c_uint, ctypes.c_void_p, ctypes.c_long]
        self.module.GetArchiveInfo.argtypes = [ctypes.c_char_p, ctypes.c_long, ctypes.c_uint,
                                               ctypes.POINTER(ctypes.c_void_p)]
        self.platform.GlobalFree.argtypes = [ctypes.c_void_p]
        self.platform.GlobalSize.argtypes = [ctypes.c_void_p]
        self.platform.GlobalSize.restype = ctypes.c_size_t

    def listed(self, archive):
        handle = ctypes.c_void_p()
        assert self.module.GetArchiveInfo(archive.encode(), 0, 0, ctypes.byref(handle)) == 0
        self.platform.GlobalFree(handle)

    def timed(self, archive, position, size):
        handle = ctypes.c_void_p()
        start = time.perf_counter()
        result = self.module.GetFile(archive.encode(), position, ctypes.byref(handle), 0x100, None, 0)
        elapsed = time.perf_counter() - start
        assert result == 0 and self.platform.GlobalSize(handle) >= size, result
        self.platform.GlobalFree(handle)
        return elapsed


def pipe_round_trip(count=5000):
    """Median and mean seconds of one byte there and back between two processes."""
    there, back = os.pipe(), os.pipe()
    pid = os.fork()
    if pid == 0:
        for _ in range(count):
            os.read(there[0], 1)
            os.write(back[1], b"x")
        os._exit(0)
    times = []
    for _ in range(count):
        start = time.perf_counter()
        os.write(there[1], b"x")
        os.read(back[0], 1)
        times.append(time.perf_counter() - start)
    os.waitpid(pid, 0)
    for fd in there + back:
        os.close(fd)
    return statistics.median(times), statistics.fmean(times)


def overlapping_images(tool, work, count, reps):
    """Prints the mount time of an archive of overlapping image records,
    against a listing of it: a mount costs its directory, not the pixels
    its headers claim."""
    archive = os.path.join(work, "overlap.arc")
    write_overlapping_images(archive, count)
    point = os.path.join(work, "mnt")
    sides = {"velmoth list": lambda: timed([tool, "list", archive]),
             "velmoth mount --png": None, "velmoth mount": None, "ls -l of the mount --png": None}
    times = {side: [] for side in sides}

    def mount_timed(*options):
        start = time.perf_counter()
        # Its line on the images served as bitmaps is left out.
        with Mount(tool, archive, point, [tool, "mount"] + list(options), stderr=subprocess.DEVNULL):
            elapsed = time.perf_counter() - start
            if options:
                times["ls -l of the mount --png"].append(timed(["ls", "-l", point]))
        return elapsed

    sides["velmoth mount --png"] = lambda: mount_timed("--png")
    sides["velmoth mount"] = mount_timed
    for _ in range(reps):
        for side, run in sides.items():
            if run is not None:
                times[side].append(run())
    size = os.path.getsize(archive)
    print(f"overlapping images: {count} image records 16 bytes apart, {size / 1e6:.1f} MB, "
          f"each claiming 1024x1300 pixels; medians of {reps} (s):")
    for side, values in times.items():
        print(f"  {side:<26}{statistics.median(values):>10.4f}   " + " ".join(f"{v:.3f}" for v in values))


AGAINST = "velmoth --against"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", default="build/bench")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--overlap-only", action="store_true", help="only the case of overlapping images")
    parser.add_argument("--overlap-records", type=int, default=2000)
    parser.add_argument("--against", metavar="BUILD",
                        help="another build of the tool whose mount is one more side of every mount case")
    args = parser.parse_args()
    tool = os.path.abspath(os.path.join(args.native, "bin", "velmoth"))
    against = os.path.abspath(os.path.join(args.against, "bin", "velmoth")) if args.against else None
    if not os.path.exists("/dev/fuse"):
        print("no /dev/fuse: the mount cannot be measured here")
        return 1

    work = tempfile.mkdtemp(prefix="velmoth-mount-bench-")
    try:
        overlapping_images(tool, work, args.overlap_records, args.reps)
        if args.overlap_only:
            return 0
        many = os.path.join(work, "many.arc")
        write_archive(many, list(small_entries(10000)))
        big = os.path.join(work, "big.arc")
        big_size = 256 << 20
        write_archive(big, [("big.bin", bytes(range(256)) * (big_size // 256))])
        point = os.path.join(work, "mnt")
        out = os.path.join(work, "out")
        getfile = ModuleGetFile(args.native)
        getfile.listed(big)

        # The other mounts get the very files extract writes.
        images = {}
        for other, (command, make) in OTHERS.items():
            if shutil.which(command[0]) is None:
                print(f"{other}: not installed, left out")
                continue
            images[other] = {}
            for name, archive in (("many", many), ("big", big)):
                src = fresh(os.path.join(work, f"src-{name}"))
                subprocess.run([tool, "extract", archive, "-d", src], check=True, stdout=subprocess.DEVNULL)
                image = os.path.join(work, f"{name}.{other}")
                make(src, image)
                images[other][name] = image
                shutil.rmtree(src)

        # A mount's side gives its wall time and the mount's own CPU.
        def read_through(archive, reading, command=None):
            with Mount(tool, archive, point, command, foreground=True) as mount:
                wall = READINGS[reading](mount.point)
            return wall, mount.cpu

        def cat_through(archive, command=None):
            with Mount(tool, archive, point, command, foreground=True) as mount:
                wall = timed(["cat", os.path.join(mount.point, "big.bin")])
            return wall, mount.cpu

        def extract():
            fresh(out)
            return timed([tool, "extract", many, "-d", out]), None

        def extract_stdout():
            return timed([tool, "extract", "-O", big, "big.bin"]), None

        every = {reading: f"every file, {reading}" for reading in READINGS}
        cases = {}
        for reading, case in every.items():
            cases[case] = [("velmoth mount", lambda r=reading: read_through(many, r)),
                           ("velmoth extract", extract)]
        cases["one large entry"] = [("velmoth mount", lambda: cat_through(big)),
                                    ("velmoth extract -O", extract_stdout),
                                    ("module GetFile", lambda: (getfile.timed(big, 16, big_size), None))]
        mounts = [(other, OTHERS[other][0], image) for other, image in images.items()]
        if against is not None:
            mounts.append((AGAINST, [against, "mount"], {"many": many, "big": big}))
        for other, command, image in mounts:
            for reading, case in every.items():
                cases[case].append((other, lambda i=image, c=command, r=reading: read_through(i["many"], r, c)))
            cases["one large entry"].append((other, lambda i=image, c=command: cat_through(i["big"], c)))

        times = {(case, side): [] for case, sides in cases.items() for side, _ in sides}
        cpus = {(case, side): [] for case, sides in cases.items() for side, _ in sides}
        for rep in range(args.reps):
            for case, sides in cases.items():
                turn = rep % len(sides)
                for side, run in sides[turn:] + sides[:turn]:
                    wall, cpu = run()
                    times[(case, side)].append(wall)
                    if cpu is not None:
                        cpus[(case, side)].append(cpu)

        # Goals: against extract, and no slower than the fastest other mount;
        # the mount's CPU for the reads of every file against squashfuse's.
        goals = {("one large entry", "velmoth extract -O"): 1.3}
        for case in every.values():
            goals[(case, "velmoth extract")] = 1.5
        for other in images:
            for case in list(every.values()) + ["one large entry"]:
                goals[(case, other)] = 1.0
        cpu_goals = {(case, "squashfuse"): 1.5 for case in every.values()}
        print(f"{'case':<24}{'against':<22}{'mount s':>10}{'other s':>10}{'ratio':>8}{'goal':>7}"
              f"{'mount cpu':>11}{'other cpu':>11}{'ratio':>8}{'goal':>7}")
        failed = False

        def shown(goal):
            return f"{goal:>7.2f}" if goal is not None else f"{'':>7}"

        for case, sides in cases.items():
            mine = statistics.median(times[(case, "velmoth mount")])
            my_cpu = statistics.median(cpus[(case, "velmoth mount")])
            for side, _ in sides[1:]:
                other = statistics.median(times[(case, side)])
                ratio = mine / other
                goal = goals.get((case, side))
                failed |= goal is not None and ratio > goal
                line = f"{case:<24}{side:<22}{mine:>10.4f}{other:>10.4f}{ratio:>8.2f}{shown(goal)}"
                if cpus[(case, side)]:
                    other_cpu = statistics.median(cpus[(case, side)])
                    cpu_ratio = my_cpu / other_cpu if other_cpu > 0 else float("inf")
                    cpu_goal = cpu_goals.get((case, side))
                    failed |= cpu_goal is not None and cpu_ratio > cpu_goal
                    line += f"{my_cpu:>11.4f}{other_cpu:>11.4f}{cpu_ratio:>8.2f}{shown(cpu_goal)}"
                print(line)
        print("every repetition (s; the mounts' CPU after the slash):")
        for (case, side), values in times.items():
            cpu = cpus[(case, side)]
            print(f"  {case:<24}{side:<22}" + " ".join(f"{v:.3f}" for v in values) +
                  (" / " + " ".join(f"{v:.3f}" for v in cpu) if cpu else ""))
        median, mean = pipe_round_trip()
        print(f"a round trip between two processes through pipes: median {median * 1e6:.0f} us, "
              f"mean {mean * 1e6:.0f} us")
        return 1 if failed else 0
    finally:
        subprocess.run(["fusermount3", "-u", "-q", os.path.join(work, "mnt")], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
