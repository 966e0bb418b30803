#!/usr/bin/python3
"""The mount's bound on the memory of open files: overlapping entries each
cost their whole size when read, so opens past --open-memory fail with
ENOMEM and a line of the log, except the one file open alone; and memory
that runs short inside a request fails that request, not the mount.
Skipped, with mount_test.py's reason, where FUSE cannot mount."""

import argparse
import contextlib
import errno
import os
import resource
import subprocess
import sys
import tempfile
import time

import junit_report

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mount_test as mt  # noqa: E402
import tool_test as tt  # noqa: E402
from hostile_inputs_test import sanitized  # noqa: E402

KiB = 1024
MiB = 1024 * KiB


def overlapping_archive(count, size):
    """`count` entries of `size` bytes, entry i starting i bytes in: nearly
    the same data, at positions of their own."""
    data = bytes((k * 13) % 251 for k in range(size + count))
    return tt.archive([(b"all", data)], [(b"e%02d" % i, size, 16 + 1 + i) for i in range(count)]), data


class OpenMemoryTest(mt.MountCase):
    def mount_foreground(self, *options, env=None):
        err = tempfile.TemporaryFile()
        proc = subprocess.Popen([tt.TOOL, "mount", "-f", "o.arc", "mnt", "--cache-size", "0"] + list(options),
                                cwd=self.dir, stderr=err, env=env)

        def stop():
            mt.unmount(self.path("mnt"))
            if proc.wait(timeout=30) is None:
                proc.kill()
            err.close()
        self.addCleanup(stop)
        self.assertTrue(mt.wait_for(lambda: mt.mounted(self.path("mnt"))), "not mounted")
        return proc, err

    def log(self, err):
        err.seek(0)
        return [line for line in err.read().decode().splitlines() if "not opened" in line]

    def open_once_released(self, path):
        """Opens `path` for reading once the mount has had the release of a
        file just closed: the kernel sends it after close() returns, so an
        open right after may still be refused. Gives the file and how many
        times it was refused meanwhile (each refusal logs its line)."""
        give_up = time.monotonic() + 10  # a bound, not a measure
        refused = 0
        while True:
            try:
                return open(path, "rb"), refused
            except OSError as e:
                if e.errno != errno.ENOMEM or time.monotonic() >= give_up:
                    raise
                refused += 1
                time.sleep(0.02)

    def test_opens_past_the_bound_fail_and_one_file_alone_is_served(self):
        size = 200 * KiB
        data, whole = overlapping_archive(12, size)
        self.write("o.arc", data)
        self.mount_foreground("--open-memory", "900KiB")

        # Four files (800 KiB) fit; a fifth would pass the bound.
        opened = [open(self.path("mnt", "e%02d" % i), "rb") for i in range(4)]
        self.addCleanup(lambda: [f.close() for f in opened])
        for i, f in enumerate(opened):
            self.assertEqual(f.read(1), whole[1 + i:2 + i])
        for name in ("e04", "e11"):
            with self.subTest(name=name):
                with self.assertRaises(OSError) as caught:
                    open(self.path("mnt", name), "rb").close()
                self.assertEqual(caught.exception.errno, errno.ENOMEM)
        # Another handle to a file open already costs nothing.
        with open(self.path("mnt", "e00"), "rb") as again:
            self.assertEqual(again.read(), whole[1:1 + size])
        # A file closed makes room for another.
        opened.pop().close()
        f, _ = self.open_once_released(self.path("mnt", "e04"))
        with f:
            self.assertEqual(f.read(), whole[5:5 + size])
        for f in opened:
            f.close()
        opened.clear()

    def test_files_stored_ahead_count_against_the_bound_when_opened(self):
        # Listed, the files are stored in the kernel's cache and opening one
        # reads nothing through the mount; it may still need its block (the
        # kernel can let the pages go), so the bound holds as before.
        size = 200 * KiB
        data, whole = overlapping_archive(8, size)
        self.write("o.arc", data)
        _, err = self.mount_foreground("--open-memory", "900KiB")
        names = ["e%02d" % i for i in range(8)]
        self.assertEqual(sorted(os.listdir(self.path("mnt"))), sorted(names + ["all"]))
        mt.wait_until_stored(self, names)
        opened = []
        self.addCleanup(lambda: [f.close() for f in opened])
        for i in range(4):
            f, _ = self.open_once_released(self.path("mnt", names[i]))
            opened.append(f)
            self.assertEqual(f.read(), whole[1 + i:1 + i + size])
        with self.assertRaises(OSError) as caught:
            open(self.path("mnt", "e04"), "rb").close()
        self.assertEqual(caught.exception.errno, errno.ENOMEM)
        self.assertIn("'e04'", self.log(err)[-1])

    def test_an_entry_larger_than_the_bound_is_served_alone(self):
        size = 300 * KiB
        data, whole = overlapping_archive(3, size)
        self.write("o.arc", data)
        _, err = self.mount_foreground("--open-memory", "100KiB")
        with open(self.path("mnt", "e00"), "rb") as big:
            self.assertEqual(big.read(), whole[1:1 + size])
            with self.assertRaises(OSError) as caught:
                open(self.path("mnt", "e01"), "rb").close()
            self.assertEqual(caught.exception.errno, errno.ENOMEM)
        f, refused_again = self.open_once_released(self.path("mnt", "e01"))
        with f:
            self.assertEqual(f.read(), whole[2:2 + size])
        lines = self.log(err)
        self.assertEqual(len(lines), 1 + refused_again, lines)  # one line for each refusal
        self.assertIn("'e01'", lines[0])
        self.assertIn("--open-memory", lines[0])
        self.assertIn("ENOMEM", lines[0])

    def test_memory_short_in_a_request_fails_it_with_enomem_and_the_mount_stays(self):
        if sanitized(tt.TOOL):
            self.skipTest("a sanitizer's shadow memory does not fit a limit on the address space")
        # Two equal images of 48 MiB: the PNG of one is made from a copy of
        # its pixels, which the limit below leaves no room for once the
        # module has delivered the bitmap (the room left is for the stacks
        # of the threads the mount may start meanwhile).
        width, height = 4096, 4096
        rows = [bytes((y % 251, 7, 200)) * width for y in range(height)]
        image = tt.gt_entry(width, height, rows)
        self.write("o.arc", tt.archive([(b"first", image), (b"second", image)]))
        # Large blocks mapped on their own and returned when freed, and one
        # heap for every thread (a thread's heap reserves address space that
        # it grows into unseen by the limit): what the mount holds between
        # requests is then all it may hold.
        env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.mmap_threshold=1048576:glibc.malloc.arena_max=1")
        proc, err = self.mount_foreground("--png", env=env)
        expected = self.read("mnt/first.png")  # the second is not read yet: nothing of it is cached

        with self.address_space_limited(proc, 3 * len(image) // 2):
            for _ in range(2):
                with self.assertRaises(OSError) as caught:
                    self.read("mnt/second.png")
                self.assertEqual(caught.exception.errno, errno.ENOMEM)
        self.assertEqual(self.read("mnt/second.png"), expected)
        self.assertEqual(sorted(os.listdir(self.path("mnt"))), ["first.png", "second.png"])
        err.seek(0)
        lines = [line for line in err.read().decode().splitlines() if "memory" in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("o.arc", lines[0])
        self.assertIn("ENOMEM", lines[0])

    def test_an_entry_the_module_has_no_memory_for_fails_with_enomem_and_the_mount_stays(self):
        if sanitized(tt.TOOL):
            self.skipTest("a sanitizer's shadow memory does not fit a limit on the address space")
        # The module cannot allocate the entry's 48 MiB block: its answer
        # is the reader's ENOMEM, not an I/O error, and once memory is back
        # the same read is served.
        data = bytes(range(256)) * (192 * KiB)
        self.write("o.arc", tt.archive([(b"big.bin", data)]))
        env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.mmap_threshold=1048576:glibc.malloc.arena_max=1")
        proc, _ = self.mount_foreground(env=env)
        self.assertEqual(os.path.getsize(self.path("mnt/big.bin")), len(data))
        with self.address_space_limited(proc, len(data) // 2):
            with self.assertRaises(OSError) as caught:
                self.read("mnt/big.bin")
            self.assertEqual(caught.exception.errno, errno.ENOMEM)
        self.assertEqual(self.read("mnt/big.bin"), data)

    @contextlib.contextmanager
    def address_space_limited(self, proc, room):
        """The address space of `proc` bounded to what it maps now and
        `room` bytes more, for the block."""
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/%d/status" % proc.pid) as status:
            size = next(int(line.split()[1]) * KiB for line in status if line.startswith("VmSize:"))
        resource.prlimit(proc.pid, resource.RLIMIT_AS, (size + room, hard))
        try:
            yield
        finally:
            resource.prlimit(proc.pid, resource.RLIMIT_AS, (soft, hard))

    def test_the_bound_is_an_option_with_a_default(self):
        result = self.tool("mount", "--help")
        self.assertRan(result)
        self.assertRegex(result.out, r"--open-memory.*\n?.*1GiB|--open-memory[^\n]*\[1GiB\]")
        self.write("o.arc", overlapping_archive(2, 10)[0])
        self.assertRan(self.tool("mount", "o.arc", "mnt", "--open-memory", "lots"), tt.USAGE)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    args, rest = parser.parse_known_args()
    tt.TOOL = os.path.abspath(args.tool)
    mt.SKIP_REASON = mt.probe()
    if mt.SKIP_REASON:
        print("skipping the mount tests:", mt.SKIP_REASON)
    junit_report.main([sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
