#!/usr/bin/python3
"""Interrupts at the worst moments for the files being written: just after
a temporary file has been made (or linked) and before the tool has noted it
for removal, and just after it has been renamed into place. A library
preloaded into the tool (signal_at_call.c) raises the signal exactly there,
inside the file call, so no timing decides what is tested. The tool holds
interrupts back over those steps: whatever the moment, each output is
complete under its final name or not there at all, and no temporary file
stays. Natively only (see the skip's reason)."""

import os
import shutil
import signal
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_test as tt  # noqa: E402
from tool_test import ToolCase, archive, partial_files  # noqa: E402

PRELOAD = None

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class InterruptWindowTest(ToolCase):
    ENTRIES = [(b"e%02d.txt" % i, b"entry %d\n" % i * (i + 1)) for i in range(12)]

    def setUp(self):
        if tt.WINDOWS or PRELOAD is None:
            self.skipTest("POSIX signals raised inside the tool's file calls by a Linux preload library; "
                          "under Wine, Ctrl-C arrives on a thread of its own")
        super().setUp()
        self.write("e.arc", archive(self.ENTRIES))
        os.mkdir(self.path("tmp"))

    def interrupted(self, args, at, sig, named=True, stdin=None, env=None):
        """Runs the tool with `sig` raised at `at` (KIND:TEXT:N, see
        signal_at_call.c); it must end by that signal, which shows that the
        moment came."""
        env = dict(os.environ, **(env or {}), LD_PRELOAD=PRELOAD, SIGNAL_AT_CALL="%s:%d" % (at, sig),
                   TMPDIR=self.path("tmp"))
        if named:
            env["VELMOTH_NO_TMPFILE"] = "1"
        with open(self.path(stdin) if stdin else os.devnull, "rb") as given:
            proc = subprocess.run([tt.program(env)] + list(args), cwd=self.dir, stdin=given, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, env=env, timeout=120)
        self.assertEqual(proc.returncode, -sig, proc.stderr.decode(errors="replace"))

    def assertComplete(self, folder, count):
        """`folder` holds the first `count` entries, each whole, and nothing else."""
        self.assertEqual(partial_files(self.path(folder)), [])
        expected = {name.decode(): data for name, data in self.ENTRIES[:count]}
        self.assertEqual(sorted(os.listdir(self.path(folder))), sorted(expected))
        for name, data in expected.items():
            self.assertEqual(self.read(os.path.join(folder, name)), data, name)

    def test_extract_leaves_each_file_whole_or_absent(self):
        # The Nth file's temporary name made: the first N - 1 files are
        # there. The Nth renamed into place: the first N.
        for n, sig in zip((1, 5, 12), SIGNALS):
            for kind, done in (("name", n - 1), ("rename", n)):
                with self.subTest(kind=kind, n=n, signal=sig):
                    self.fresh("out")
                    self.interrupted(["extract", "e.arc", "-d", "out"], kind + ":.velmoth-partial-:%d" % n, sig)
                    self.assertComplete("out", done)

    def test_a_link_to_data_already_written_is_whole_or_absent(self):
        # b.txt shares a.txt's data: its temporary name is a link to a.txt.
        self.write("s.arc", archive([(b"a.txt", b"shared bytes\n")], [(b"b.txt", 13, 16)]))
        for sig in SIGNALS:
            with self.subTest(signal=sig):
                self.fresh("out")
                self.interrupted(["extract", "s.arc", "-d", "out"], "name:.velmoth-partial-:2", sig)
                self.assertEqual(os.listdir(self.path("out")), ["a.txt"])
                self.assertEqual(self.read("out/a.txt"), b"shared bytes\n")

    def test_on_several_threads_the_main_one_takes_interrupts(self):
        # The other threads only make files unnamed; the main thread links
        # them in entry order: an interrupt at the Nth link leaves the first
        # N. It alone makes names, temporary ones too (the shared data's
        # link, here; a name made on another thread ends the tool with a
        # status of its own, see signal_at_call.c), and it alone takes
        # interrupts, once the name is noted for removal.
        env = {"VELMOTH_EXTRACT_THREADS": "4"}
        for n, sig in zip((1, 6, 12), SIGNALS):
            with self.subTest(n=n, signal=sig):
                self.fresh("out")
                self.interrupted(["extract", "e.arc", "-d", "out"], "name:out/e:%d" % n, sig, named=False, env=env)
                self.assertComplete("out", n)
        # b.txt shares a.txt's data; plain files follow, taken by the other
        # threads while b.txt's link is made.
        plain = archive([(b"a.txt", b"shared bytes\n")] + [(b"c%02d.txt" % i, b"plain %d\n" % i) for i in range(20)])
        count, _, directory_at = struct.unpack("<III", plain[4:16])
        records = [plain[directory_at + 24 * k:directory_at + 24 * (k + 1)] for k in range(count)]
        shared = b"b.txt".ljust(16, b"\0") + struct.pack("<II", 13, 16)
        self.write("s.arc", plain[:4] + struct.pack("<III", count + 1, 0, directory_at) + plain[16:directory_at] +
                   b"".join(records[:1] + [shared] + records[1:]))
        for sig in SIGNALS:
            with self.subTest(shared=True, signal=sig):
                self.fresh("out")
                self.interrupted(["extract", "s.arc", "-d", "out"], "name:.velmoth-partial-:1", sig, named=False,
                                 env=env)
                self.assertEqual(os.listdir(self.path("out")), ["a.txt"])

    def test_force_replaces_a_file_whole_or_not_at_all(self):
        # An unnamed file that replaces one takes a temporary name first,
        # then the final one, both with interrupts held: the first file is
        # replaced whole. Where the folder's file system has no unnamed
        # files, the signal comes as the first temporary file is made, and
        # the old file stays.
        unnamed = self.unnamed_files_here()
        for sig in SIGNALS:
            with self.subTest(signal=sig):
                self.fresh("out")
                for name, _ in self.ENTRIES:
                    self.write("out/" + name.decode(), b"old")
                self.interrupted(["extract", "--force", "e.arc", "-d", "out"], "name:.velmoth-partial-:1", sig,
                                 named=False)
                self.assertEqual(partial_files(self.path("out")), [])
                first = self.ENTRIES[0][1] if unnamed else b"old"
                self.assertEqual([self.read("out/" + name.decode()) for name, _ in self.ENTRIES],
                                 [first] + [b"old"] * (len(self.ENTRIES) - 1))

    def test_pack_and_update_leave_the_archive_whole_or_as_it_was(self):
        self.write("a.txt", b"a" * 1000)
        self.write("b.txt", b"b" * 10)
        tt.run("pack", "-o", "whole.arc", "a.txt", "b.txt", cwd=self.dir)
        for kind, sig in (("name", signal.SIGINT), ("rename", signal.SIGTERM)):
            with self.subTest(command="pack", kind=kind):
                self.fresh("p.arc")
                self.interrupted(["pack", "-o", "p.arc", "a.txt", "b.txt"], kind + ":.velmoth-partial-:1", sig)
                self.assertEqual(partial_files(self.dir), [])
                if kind == "name":
                    self.assertFalse(os.path.exists(self.path("p.arc")))
                else:
                    self.assertEqual(self.read("p.arc"), self.read("whole.arc"))
        before = self.read("e.arc")
        for sig in SIGNALS:
            with self.subTest(command="update", signal=sig):
                self.fresh("out")
                self.write("e.arc", before)
                self.interrupted(["update", "e.arc", "a.txt"], "name:.velmoth-partial-:1", sig)
                self.assertEqual(partial_files(self.dir), [])
                self.assertEqual(self.read("e.arc"), before)

    def test_the_copy_of_standard_input_is_removed(self):
        for sig in SIGNALS:
            with self.subTest(signal=sig):
                self.fresh("out")
                self.interrupted(["extract", "-", "-d", "out"], "name:velmoth-stdin-:1", sig, stdin="e.arc")
                self.assertEqual(os.listdir(self.path("tmp")), [])
                self.assertFalse(os.path.exists(self.path("out")))

    def fresh(self, name):
        """`name` (a folder or a file) gone, and what a case before may have left."""
        if os.path.isdir(self.path(name)):
            shutil.rmtree(self.path(name))
        elif os.path.exists(self.path(name)):
            os.remove(self.path(name))
        for name in partial_files(self.dir) + os.listdir(self.path("tmp")):
            os.remove(self.path(name) if ".velmoth-partial-" in name else self.path("tmp", name))

    def unnamed_files_here(self):
        try:
            os.close(os.open(self.dir, os.O_TMPFILE | os.O_WRONLY))
        except OSError:
            return False
        return True


def set_preload(path):
    global PRELOAD
    PRELOAD = path


if __name__ == "__main__":
    tt.main_with_preload(set_preload)
