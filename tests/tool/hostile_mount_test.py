#!/usr/bin/python3
"""The mount set against hostile archives: one replaced while mounted, and
overlapping entries, which the mount serves and extract refuses. Natively,
where the tool has the mount; skipped as mount_test.py skips."""

import contextlib
import errno
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mount_test as mt  # noqa: E402
import tool_test as tt  # noqa: E402


def archive_of(body, records):
    """An archive of `body` and (name, size, position) records in this order."""
    directory = b"".join(name.ljust(16, b"\0") + struct.pack("<II", size, at) for name, size, at in records)
    return b"ARC\0" + struct.pack("<III", len(records), 0, 16 + len(body)) + body + directory


class HostileMountTest(mt.MountCase):
    @contextlib.contextmanager
    def mounted_in_foreground(self, archive, *options):
        """Mounts `archive` with -f; gives a list that holds the lines of its
        log once the block has ended and the mount is gone."""
        log = []
        with tempfile.TemporaryFile() as err:
            proc = subprocess.Popen([tt.TOOL, "mount", "-f"] + list(options) + [archive, "mnt"], cwd=self.dir,
                                    stderr=err)
            try:
                self.assertTrue(mt.wait_for(lambda: mt.mounted(self.path("mnt"))))
                yield log
            finally:
                mt.unmount(self.path("mnt"))
                proc.wait(timeout=30)
                err.seek(0)
                log.extend(err.read().decode().split("\n"))

    def assertChangeToldOnce(self, log):
        lines = [line for line in log if "changed" in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("chg.arc", lines[0])
        self.assertIn("mount it again", lines[0])

    def test_a_replaced_archive_gives_eio_never_other_bytes(self):
        self.write("chg.arc", tt.archive([(b"a.txt", b"the first a.txt\n"), (b"b.txt", b"the first b.txt\n")]))
        self.write("new.arc", tt.archive([(b"b.txt", b"b.txt of the archive put in its place\n"),
                                          (b"a.txt", b"its a.txt\n")]))
        with self.mounted_in_foreground("chg.arc", "--cache-size", "0") as log:
            self.assertEqual(self.read("mnt/b.txt"), b"the first b.txt\n")
            # Opened before the change and read after it: the fetch itself
            # must see that the archive is another.
            held = os.open(self.path("mnt", "a.txt"), os.O_RDONLY)
            try:
                os.replace(self.path("new.arc"), self.path("chg.arc"))
                with self.assertRaises(OSError) as caught:
                    os.pread(held, 100, 0)
                self.assertEqual(caught.exception.errno, errno.EIO)
            finally:
                os.close(held)
            for _ in range(2):
                with self.assertRaises(OSError) as caught:
                    self.read("mnt/a.txt")
                self.assertEqual(caught.exception.errno, errno.EIO)
        self.assertChangeToldOnce(log)

    def test_a_replaced_archive_gives_eio_for_files_stored_ahead_too(self):
        # The files are in the kernel's cache, stored ahead once the folder
        # was listed: after the change an open drops them and reads fail,
        # and a file open meanwhile loses its stored pages as well.
        first = [(b"f%d" % i, b"file %d of the first archive\n" % i) for i in range(6)]
        self.write("chg.arc", tt.archive(first))
        self.write("new.arc", tt.archive([(name, b"other bytes") for name, _ in first]))
        with self.mounted_in_foreground("chg.arc") as log:
            names = sorted(os.listdir(self.path("mnt")))
            mt.wait_until_stored(self, names)
            held = os.open(self.path("mnt", "f5"), os.O_RDONLY)
            try:
                os.replace(self.path("new.arc"), self.path("chg.arc"))
                for name in names[:2]:
                    with self.assertRaises(OSError) as caught:
                        self.read("mnt/" + name)
                    self.assertEqual(caught.exception.errno, errno.EIO)

                def held_fails():
                    try:
                        os.pread(held, 100, 0)
                        return False
                    except OSError as e:
                        return e.errno == errno.EIO
                self.assertTrue(mt.wait_for(held_fails), "a file open at the change keeps its pages")
            finally:
                os.close(held)
        self.assertChangeToldOnce(log)

    def test_overlapping_entries_have_the_names_extract_gives(self):
        # 'whole' spans 16..35; the first 'dup' (at 33) overlaps it and is
        # refused by extract, the second (at 36) is not.
        body = bytes(range(65, 65 + 25))
        self.write("o.arc", archive_of(body, [(b"whole", 20, 16), (b"dup", 5, 33), (b"dup", 5, 36)]))
        extracted = self.tool("extract", "o.arc", "-d", "out")
        self.assertRan(extracted, mt.ENTRY_REFUSED)
        self.mount("o.arc")
        written = sorted(os.listdir(self.path("out")))
        self.assertEqual(len(written), 2, written)
        for name in written:
            with self.subTest(name=name):
                self.assertEqual(self.read("mnt/" + name), self.read("out/" + name))
        self.unmount_and_check_gone()


if __name__ == "__main__":
    mt.main()
