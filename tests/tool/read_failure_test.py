#!/usr/bin/python3
"""Inputs that fail to read as a failing disk does: what was read short is
never stored or named as if it were whole. Natively, with fail_read.c
preloaded into the tool (--preload)."""

import io
import os
import subprocess

import tool_test as tt
from tool_test import FILE_ERROR, ToolCase, archive

from PIL import Image

os.environ["LC_ALL"] = "C.UTF-8"

PRELOAD = None
EIO_TEXT = os.strerror(5)


class ReadFailureTest(ToolCase):
    def run_failing(self, args, **settings):
        if tt.WINDOWS or PRELOAD is None:
            self.skipTest("a Linux preload library makes the reads fail")
        env = dict(os.environ, LD_PRELOAD=PRELOAD, **settings)
        proc = subprocess.run([tt.program(env)] + args, cwd=self.dir, capture_output=True, env=env, timeout=120)
        return tt.Result(proc.returncode, proc.stdout, proc.stderr)

    def test_pack_stores_no_input_that_failed_to_read(self):
        png = io.BytesIO()
        Image.new("RGB", (3, 2), (10, 20, 30)).save(png, "PNG")
        self.write("small.txt", b"short")  # no look at its head: its copy fails
        self.write("pic.png", png.getvalue())
        # The first read of each is its head's at planning, the second its
        # copy; a PNG whose head could not be read is not taken for a file
        # of other bytes.
        for name, options, nth in (("small.txt", [], 1), ("pic.png", ["--images"], 2), ("pic.png", ["--images"], 1)):
            with self.subTest(name=name, nth=nth):
                result = self.run_failing(["pack"] + options + ["-o", "p.arc", name], FAIL_READ="%s:%d" % (name, nth))
                self.assertFailed(result, FILE_ERROR, name, EIO_TEXT)
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(["small.txt", "pic.png"]))

    def test_extract_names_no_copy_that_failed_to_read(self):
        # Shared data where no link can be made are copied from the file
        # written first; a copy whose read fails is not given its name.
        self.write("s.arc", archive([(b"one.txt", b"shared bytes")], extra_records=[(b"two.txt", 12, 16)]))
        result = self.run_failing(["extract", "--allow-overlap", "s.arc", "-d", "out"], FAIL_LINK="1",
                                  VELMOTH_NO_TMPFILE="1", FAIL_READ="one.txt:1")
        self.assertRan(result, FILE_ERROR)
        # A note says two.txt is one.txt's data; then the copy's failure.
        self.assertIn("out/one.txt: " + EIO_TEXT, result.err.strip("\n").split("\n")[-1])
        self.assertEqual(os.listdir(self.path("out")), ["one.txt"])
        self.assertEqual(self.read("out/one.txt"), b"shared bytes")


def set_preload(path):
    global PRELOAD
    PRELOAD = path


if __name__ == "__main__":
    tt.main_with_preload(set_preload)
