#!/usr/bin/env python3
"""update and extract --png through the velmoth tool, measured side by side.

    python3 scripts/bench_update_png.py [--native BUILD] [--reps N]

- update: `velmoth update` of one entry in an archive of 100,000 entries of
  1,000 bytes (about 100 MB) against `cp` of the same archive to a new file
  in the same folder, alternating, medians of N. Both write the archive
  whole; update also lists it through the module, names every entry as
  extract would (twice: as bitmaps and as PNGs) and renames into place.
- extract --png: `velmoth extract --png` of one 4096 x 4096 image entry
  (48 MiB of pixels: gradients with some noise, as a photograph has)
  against Pillow saving the same pixels as PNG at the same zlib level (6,
  Pillow's default and the tool's), alternating, medians of N. The tool's
  time is the whole process: loading the module, the bitmap from GetFile,
  the encoding and the file.

Archives are written here byte by byte, so the script needs only the
built tool and Pillow.
"""
import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_tool import write_archive  # noqa: E402


def photo_like_pixels(width, height):
    """Top-down RGB rows: gradients, bands and a little noise."""
    rng = random.Random(1)
    noise = bytes(rng.getrandbits(3) for _ in range(width * 3 * 2))
    xs = bytes(x * 255 // width for x in range(width))
    out = bytearray()
    for y in range(height):
        row = bytearray(width * 3)
        row[0::3] = xs
        row[1::3] = bytes([y * 255 // height]) * width
        row[2::3] = bytes(((x + y) // 16) & 255 for x in range(width))
        k = (y * 37) % (width * 3)
        out += bytes((a + b) & 255 for a, b in zip(row, noise[k:k + width * 3]))
    return bytes(out)


def gt_entry(width, height, rgb):
    stride = (3 * width + 3) & ~3
    rows = bytearray()
    for y in range(height):
        row = rgb[y * width * 3:(y + 1) * width * 3]
        bgr = bytearray(len(row))
        bgr[0::3], bgr[1::3], bgr[2::3] = row[2::3], row[1::3], row[0::3]
        rows += bgr + b"\0" * (stride - len(bgr))
    return struct.pack("<2sHHHII", b"GT", 0x0610, width, height, 16, stride * height) + bytes(rows)


def timed(args, cwd):
    start = time.perf_counter()
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def median_pair(reps, first, second):
    a, b = [], []
    for _ in range(reps):
        a.append(first())
        b.append(second())
    return statistics.median(a), statistics.median(b)


def bench_update(tool, work, reps):
    arc = os.path.join(work, "many.arc")
    write_archive(arc, [(b"e%07d.dat" % i, bytes([i & 0xFF]) * 1000) for i in range(100000)])
    edited = os.path.join(work, "e0050000.dat")
    with open(edited, "wb") as f:
        f.write(b"edited" * 100)
    copy = os.path.join(work, "copy.arc")

    def update():
        return timed([tool, "update", arc, edited], work)

    def cp():
        if os.path.exists(copy):
            os.remove(copy)
        return timed(["cp", arc, copy], work)

    update()  # the page cache holds the archive for both
    tool_time, cp_time = median_pair(reps, update, cp)
    size = os.path.getsize(arc)
    print("update of 1 entry in 100,000 (%.0f MB): %.3f s; cp: %.3f s; ratio %.2f (goal <= 1.5)"
          % (size / 1e6, tool_time, cp_time, tool_time / cp_time))


def bench_png(tool, work, reps):
    from PIL import Image
    width = height = 4096
    rgb = photo_like_pixels(width, height)
    arc = os.path.join(work, "big.arc")
    write_archive(arc, [(b"photo", gt_entry(width, height, rgb))])
    image = Image.frombytes("RGB", (width, height), rgb)
    out = os.path.join(work, "out")

    def extract():
        shutil.rmtree(out, ignore_errors=True)
        return timed([tool, "extract", "--png", arc, "-d", out], work)

    def pillow():
        start = time.perf_counter()
        image.save(os.path.join(work, "pillow.png"), compress_level=6)
        return time.perf_counter() - start

    extract()
    tool_time, pillow_time = median_pair(reps, extract, pillow)
    tool_size = os.path.getsize(os.path.join(out, "photo.png")) / 1e6
    pillow_size = os.path.getsize(os.path.join(work, "pillow.png")) / 1e6
    print("extract --png of 4096 x 4096: %.3f s (%.1f MB); Pillow at level 6: %.3f s (%.1f MB); ratio %.2f "
          "(goal <= 1.5)" % (tool_time, tool_size, pillow_time, pillow_size, tool_time / pillow_time))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", default="build/bench", help="a native build folder")
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    tool = os.path.abspath(os.path.join(args.native, "bin", "velmoth"))
    with tempfile.TemporaryDirectory(prefix="velmoth-bench-") as work:
        bench_update(tool, work, args.reps)
        bench_png(tool, work, args.reps)
    return 0


if __name__ == "__main__":
    sys.exit(main())
