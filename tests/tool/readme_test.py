#!/usr/bin/python3
"""The README's quick start, run as written: its first ```sh block after the
"Quick start" heading, under `sh -e -x`, with a fresh HOME and TMPDIR and no
locale set, as on a newcomer's machine. It runs at a scratch copy of the
repository's root whose build/native/bin is the build under test (so that
the sanitizer builds run it on their own tools) and whose build/windows is
the repository's Windows build. Any command that fails fails the test; so
does a block that writes into the root, or one that never returns."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import junit_report

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
README = os.path.join(ROOT, "README.md")
TOOL = None


def quick_start(text):
    """The block's lines, and the README's text after it."""
    heading = re.search(r"^## Quick start$", text, re.M)
    assert heading, "the README has no Quick start heading"
    block = re.compile(r"^```sh\n(.*?)^```$", re.M | re.S).search(text, heading.end())
    assert block, "no ```sh block after the Quick start heading"
    return block.group(1).splitlines(), text[block.end():]


class QuickStartTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="velmoth-readme-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def scratch_root(self, windows):
        root = os.path.join(self.scratch, "root")
        os.mkdir(root)
        for name in os.listdir(ROOT):
            if name not in ("build", ".git"):
                os.symlink(os.path.join(ROOT, name), os.path.join(root, name))
        os.makedirs(os.path.join(root, "build", "native"))
        os.symlink(os.path.dirname(TOOL), os.path.join(root, "build", "native", "bin"))
        if windows:
            os.symlink(os.path.join(ROOT, "build", "windows"), os.path.join(root, "build", "windows"))
        return root

    def test_the_quick_start_runs_top_to_bottom(self):
        with open(README, encoding="utf-8") as f:
            lines, after = quick_start(f.read())
        # Where the block starts decides where everything after it happens.
        self.assertEqual(lines[:2], ["PATH=$PWD/build/native/bin:$PATH", 'cd "$(mktemp -d)"'])
        windows = os.path.isfile(os.path.join(ROOT, "build", "windows", "bin", "velmoth.exe"))
        if not windows:
            lines = [line for line in lines if "velmoth.exe" not in line]
        script = os.path.join(self.scratch, "quick-start.sh")
        with open(script, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        root = self.scratch_root(windows)
        before = sorted(os.listdir(root))
        home, tmp = os.path.join(self.scratch, "home"), os.path.join(self.scratch, "tmp")
        os.mkdir(home)
        os.mkdir(tmp)
        env = {k: v for k, v in os.environ.items() if k != "LANG" and not k.startswith("LC_")}
        # The Wine prefix the real root's scripts/wine-run.sh would use.
        env.update(HOME=home, TMPDIR=tmp, WINEPREFIX=os.path.join(ROOT, "build", "wineprefix"))
        try:
            ran = subprocess.run(["sh", "-e", "-x", script], cwd=root, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        except subprocess.TimeoutExpired as e:
            self.fail("the quick start did not return in 300 s: %s" % (e.stderr or b"")[-2000:].decode(errors="replace"))
        out = ran.stdout.decode("utf-8", "replace")
        trace = ran.stderr.decode("utf-8", "replace")
        self.assertEqual(ran.returncode, 0, "a command of the quick start failed (status %d):\n%s\n%s"
                         % (ran.returncode, out[-3000:], trace[-3000:]))
        self.assertEqual(sorted(os.listdir(root)), before, "the quick start wrote into the repository's root")
        # What the README says the block prints, it prints.
        for said in re.findall(r"`(sample\.arc: \d+ replaced[^`]*)`", after):
            self.assertIn(said, out)
        if not windows:
            self.skipTest("build/windows has no velmoth.exe: the quick start ran without its Wine line")


def main():
    global TOOL
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="the native velmoth of the build under test")
    args, rest = parser.parse_known_args()
    TOOL = os.path.abspath(args.tool)
    junit_report.main([sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
