#!/usr/bin/python3
"""Inputs made to hurt the tool: plain files that the module would take for
images, and archives of a million entries or run under a memory limit. Run
natively and as velmoth.exe under Wine, as tool_test.py runs."""

import os
import resource
import struct
import subprocess
import tempfile
import time

import tool_test
from tool_test import MEMORY, OK, REFUSED, ToolCase, archive


def gt_header(width, height, rows_bytes=None, code=0x0610, header_size=16):
    stride = (3 * width + 3) & ~3
    if rows_bytes is None:
        rows_bytes = stride * height
    return struct.pack("<2sHHHII", b"GT", code, width, height, header_size, rows_bytes)


class LookalikeTest(ToolCase):
    """A file whose first bytes are an image header matching its size is
    delivered by the module as a bitmap, so pack must refuse it; near misses
    are ordinary files and come back byte for byte."""

    def test_pack_refuses_what_the_module_would_convert(self):
        cases = [
            ("2x2.gt", gt_header(2, 2) + bytes(range(16)), 70),   # 32 bytes, 8-byte rows
            ("3x1.gt", gt_header(3, 1) + b"\x07" * 12, 66),       # padded row
            ("empty.gt", gt_header(0, 5), 54),                    # no rows: 16 bytes
        ]
        for name, data, bitmap_size in cases:
            for images in ([], ["--images"]):
                with self.subTest(name=name, images=images):
                    self.write(name, data)
                    self.write("other.txt", b"plain text\n")
                    result = self.tool("pack", *images, "-o", "out.arc", "other.txt", name)
                    self.assertFailed(result, REFUSED, name, "image", "%d-byte bitmap" % bitmap_size)
                    self.assertEqual(sorted(os.listdir(self.dir)), sorted(["other.txt", name]))
                    os.remove(self.path(name))

    def test_near_misses_are_stored_and_read_back_as_they_are(self):
        rows = bytes(range(16))
        cases = [
            ("long.gt", gt_header(2, 2) + rows + b"!"),          # one byte more than the header says
            ("short.gt", gt_header(2, 2) + rows[:-1]),
            ("size.gt", gt_header(2, 2, rows_bytes=15) + rows),  # pixel data size other than the rows
            ("code.gt", gt_header(2, 2, code=0x1006) + rows),    # the format code's bytes swapped
            ("head.gt", gt_header(2, 2, header_size=17) + rows),
            ("small.gt", b"gt" + gt_header(2, 2)[2:] + rows),    # the signature in small letters
            ("cut.gt", gt_header(0, 0)[:15]),                    # shorter than a header
        ]
        for name, data in cases:
            self.write(name, data)
        self.assertRan(self.tool("pack", "-o", "near.arc", *[n for n, _ in cases]))
        self.assertRan(self.tool("extract", "near.arc", "-d", "out"))
        self.assertEqual(self.files_under("out"), {n for n, _ in cases})
        for name, data in cases:
            with self.subTest(name=name):
                self.assertEqual(self.read("out/" + name), data)


def many_entries(count, positions=None):
    """`count` one-byte entries named f0000000, f0000001, ...; entry i at
    position 16 + i % `positions` (by default each at one of its own)."""
    positions = positions or count
    data = bytes(i % 251 + 1 for i in range(positions))
    directory = b"".join(b"f%07d\0\0\0\0\0\0\0\0" % i + struct.pack("<II", 1, 16 + i % positions)
                         for i in range(count))
    return b"ARC\0" + struct.pack("<III", count, 0, 16 + positions) + data + directory


def sanitized(tool):
    """Whether `tool` was built with AddressSanitizer or ThreadSanitizer."""
    with open(tool, "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


def run_limited(args, cwd, limit, timeout=300):
    """The tool run with its address space limited to `limit` bytes."""
    def limit_memory():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run(tool_test.RUNNER + [tool_test.TOOL] + list(args), cwd=cwd, stdout=out, stderr=err,
                              timeout=timeout, preexec_fn=limit_memory if limit else None)
        out.seek(0)
        err.seek(0)
        return tool_test.Result(proc.returncode, out.read(), err.read())


class MemoryTest(ToolCase):
    """Memory that runs short is status 4 and one line, never an abort, and a
    listing that can be had is enough for the commands that work on it."""

    MiB = 1 << 20

    def test_a_limit_that_fits_the_listing_alone_is_status_4_with_a_message(self):
        if tool_test.WINDOWS:
            self.skipTest("a limit on the address space of a Linux process")
        if sanitized(tool_test.TOOL):
            self.skipTest("a sanitizer's shadow memory does not fit a limit on the address space")
        self.write("m.arc", many_entries(200000))

        def ran(result, args, limit):
            # Whatever the limit, an answer: never a signal.
            self.assertGreaterEqual(result.code, 0, "%s under %d MiB: %s" % (args, limit // self.MiB, result.err))
            return result.code == OK

        # The smallest limit under which list works, to the MiB: there the
        # module's memory is had, and what the commands hold beyond it is not.
        low, high = 8 * self.MiB, 4096 * self.MiB
        self.assertTrue(ran(run_limited(["list", "m.arc"], self.dir, high), "list", high))
        while high - low > self.MiB:
            middle = (low + high) // 2 // self.MiB * self.MiB
            if ran(run_limited(["list", "m.arc"], self.dir, middle), "list", middle):
                high = middle
            else:
                low = middle
        for args in (["test", "m.arc"], ["extract", "-O", "m.arc"], ["extract", "-O", "m.arc", "f0199999"]):
            with self.subTest(args=args):
                result = run_limited(args, self.dir, high + self.MiB)
                self.assertFailed(result, MEMORY, "m.arc", "out of memory")
                self.assertNotIn("module", result.err)  # the tool's own memory, not the module's
                self.assertTrue(ran(run_limited(args, self.dir, 4096 * self.MiB), args, 4096 * self.MiB))


    def test_a_million_entries_are_tested_and_extracted_as_they_are_listed(self):
        # 25 MB. The module's memory for it (its directory and the listing's
        # block, 428 bytes a record each) is most of what a 32-bit process
        # can have: the tool's own may add little. Records share 1,000
        # positions, so the test reads 1,000 blocks, not a million.
        self.write("m.arc", many_entries(1000000, positions=1000))
        listed = run_limited(["list", "m.arc"], self.dir, None)
        self.assertRan(listed)
        self.assertEqual(listed.out.count("\n"), 1000001)
        result = run_limited(["extract", "-O", "m.arc", "f0999999"], self.dir, None)
        self.assertRan(result)
        self.assertEqual(result.out, chr(999999 % 1000 % 251 + 1))
        result = run_limited(["test", "m.arc"], self.dir, None, timeout=600)
        self.assertRan(result)
        self.assertIn("m.arc: 1000000 entries, all good", result.out)


if __name__ == "__main__":
    tool_test.main()
