#!/usr/bin/python3
"""Output a user can trust and inputs of every kind, run as tool_test.py runs
the tool: natively, and as velmoth.exe under Wine. Standard output that
cannot take what a command writes (a full disk, a closed descriptor, a pipe
nobody reads), messages in words about the file the user named, and inputs
that are not regular files (pipes, FIFOs), names the module's lookup would
confuse, and options out of range."""

import os
import signal
import subprocess
import tempfile
import unittest

import tool_test
from tool_test import FILE_ERROR, OK, REFUSED, USAGE, ToolCase, archive


def run_to(stdout, args, cwd, close_stdout=False):
    """The tool with standard output `stdout` (a file object), or closed."""
    with tempfile.TemporaryFile() as err:
        proc = subprocess.run(tool_test.RUNNER + [tool_test.TOOL] + list(args), cwd=cwd,
                              stdout=stdout, stderr=err, timeout=300,
                              preexec_fn=(lambda: os.close(1)) if close_stdout else None)
        err.seek(0)
        return proc.returncode, err.read().decode("utf-8", "replace").replace("\r\n", "\n")


class OutputTest(ToolCase):
    def commands(self):
        # Enough entries that the listing passes any buffer on the way.
        self.write("a.arc", archive([(b"entry%05d" % i, b"x" * 8) for i in range(3000)]))
        self.write("f.txt", b"hi")
        return [["list", "a.arc"], ["list", "--json", "a.arc"], ["test", "a.arc"], ["check", "a.arc"],
                ["info"], ["pack", "-f", "-o", "p.arc", "f.txt"], ["extract", "-O", "a.arc", "entry00001"]]

    def assertOneStdoutError(self, code, err, words=()):
        self.assertEqual(code, FILE_ERROR, err)
        lines = err.strip("\n").split("\n")
        self.assertEqual(len(lines), 1, err)
        self.assertTrue(lines[0].startswith("velmoth: standard output: "), err)
        for word in words:
            self.assertIn(word, lines[0])

    def test_a_full_or_closed_standard_output_is_status_6(self):
        for args in self.commands():
            with self.subTest(args=args, stdout="/dev/full"):
                with open("/dev/full", "wb") as full:
                    code, err = run_to(full, args, self.dir)
                self.assertOneStdoutError(code, err, ["No space left"])
            with self.subTest(args=args, stdout="closed"):
                code, err = run_to(None, args, self.dir, close_stdout=True)
                self.assertOneStdoutError(code, err)
                # Nothing the tool opened took the closed descriptor's place.
                self.assertEqual(self.read("f.txt"), b"hi")

    def test_a_pipe_nobody_reads(self):
        self.commands()
        for args in (["list", "a.arc"], ["extract", "-O", "a.arc"]):
            with self.subTest(args=args):
                read_end, write_end = os.pipe()
                os.close(read_end)
                with os.fdopen(write_end, "wb") as pipe:
                    code, err = run_to(pipe, args, self.dir)
                if tool_test.WINDOWS:
                    self.assertOneStdoutError(code, err, ["Broken pipe"])
                else:  # ended by SIGPIPE, as every program writing there is
                    self.assertEqual(code, -signal.SIGPIPE, err)

    def test_messages_name_the_file_asked_for_in_words(self):
        # A FIFO where an entry goes, replaced with --force natively; Windows
        # cannot replace it, and says so of the entry's file.
        self.write("e.arc", archive([(b"e.txt", b"new")]))
        os.mkdir(self.path("out"))
        os.mkfifo(self.path("out", "e.txt"))
        result = self.tool("extract", "--force", "e.arc", "-d", "out")
        if tool_test.WINDOWS:
            self.assertFailed(result, FILE_ERROR, "e.txt", "Permission denied")
            self.assertNotIn("partial", result.err)
            self.assertNotIn("error ", result.err)
        else:
            self.assertRan(result)
            self.assertEqual(self.read("out/e.txt"), b"new")
        # An output folder that is a link to nothing.
        os.symlink("missing-folder", self.path("gone"))
        self.assertFailed(self.tool("extract", "e.arc", "-d", "gone"), FILE_ERROR, "gone",
                          "is a link to a folder that does not exist")
        # An output folder that is a file, itself or on the way to it.
        self.write("plain", b"a file")
        for folder in ("plain", os.path.join("plain", "sub")):
            with self.subTest(folder=folder):
                self.assertFailed(self.tool("extract", "e.arc", "-d", folder), FILE_ERROR, folder,
                                  "exists and is not a directory")
        self.assertEqual(self.read("plain"), b"a file")


class InputTest(ToolCase):
    def test_names_the_modules_lookup_would_confuse(self):
        # In cp932 食 is 90 48 and 辛 is 90 68: the module's lookup ignoring
        # case folds the second byte 'h' to 'H' and takes one for the other.
        for name, data in (("食.txt", b"eat"), ("辛.txt", b"hot"), ("A.txt", b"A"), ("a.txt", b"a"),
                           ("one/q", b"1"), ("two/q", b"2")):
            self.write(name, data)
        for files, words in ((["食.txt", "辛.txt"], ["second bytes", "--allow-case-clash"]),
                             (["A.txt", "a.txt"], ["A.txt", "letter case", "--allow-case-clash"])):
            with self.subTest(files=files):
                self.assertFailed(self.tool("pack", "-o", "k.arc", *files), REFUSED, *words)
                self.assertFalse(os.path.exists(self.path("k.arc")))
        stored = self.tool("pack", "--allow-case-clash", "-o", "k.arc", "食.txt", "辛.txt", "A.txt", "a.txt")
        self.assertRan(stored)
        self.assertEqual(self.read("k.arc"), archive([(b"\x90\x48.txt", b"eat"), (b"\x90\x68.txt", b"hot"),
                                                     (b"A.txt", b"A"), (b"a.txt", b"a")]))
        self.assertRan(self.tool("extract", "k.arc", "-d", "out"))
        self.assertEqual(self.read("out/辛.txt"), b"hot")
        # The same name twice is refused all the same: no host can tell them apart.
        self.assertFailed(self.tool("pack", "--allow-case-clash", "-o", "q.arc", "one/q", "two/q"), REFUSED,
                          "already used")

    def test_pack_reads_pipes_and_fifos_once(self):
        if tool_test.WINDOWS:
            self.skipTest("a Linux FIFO, which Wine's file calls do not read as one")
        import threading
        self.write("a.txt", b"plain")
        # A pipe, as <(echo hi) gives it.
        read_end, write_end = os.pipe()
        os.write(write_end, b"hi\n")
        os.close(write_end)
        proc = subprocess.run([tool_test.TOOL, "pack", "-o", "p.arc", "a.txt", "/dev/fd/%d" % read_end],
                              cwd=self.dir, pass_fds=[read_end], capture_output=True, timeout=60)
        os.close(read_end)
        self.assertEqual(proc.returncode, OK, proc.stderr)
        self.assertEqual(self.read("p.arc"), archive([(b"a.txt", b"plain"), (str(read_end).encode(), b"hi\n")]))
        # A FIFO whose writer writes once, to the first reader, and is gone.
        os.mkfifo(self.path("fifo"))

        def write_once():
            with open(self.path("fifo"), "wb") as f:
                f.write(b"fifo data")

        writer = threading.Thread(target=write_once, daemon=True)
        writer.start()
        result = self.tool("pack", "-o", "f.arc", "fifo", "a.txt")
        writer.join(timeout=10)
        self.assertRan(result)
        self.assertEqual(self.read("f.arc"), archive([(b"fifo", b"fifo data"), (b"a.txt", b"plain")]))

    def test_a_pipe_as_the_archive_is_read_like_standard_input(self):
        if tool_test.WINDOWS:
            self.skipTest("Wine shows no Linux pipe or FIFO as a file")
        data = archive([(b"e.txt", b"entry")])
        os.mkdir(self.path("tmp"))
        env = dict(os.environ, TMPDIR=self.path("tmp"))
        for args, shown in ((["list", "/dev/stdin"], b"e.txt"), (["extract", "-O", "/dev/stdin"], b"entry"),
                            (["test", "/dev/stdin"], b"/dev/stdin: 1 entry, all good")):
            with self.subTest(args=args):
                proc = subprocess.run([tool_test.TOOL] + args, cwd=self.dir, input=data, capture_output=True,
                                      timeout=60, env=env)
                self.assertEqual((proc.returncode, proc.stderr), (OK, b""))
                self.assertIn(shown, proc.stdout)
        # Standard input that fails to read is told, never taken for what
        # was read of it.
        unreadable = os.open(self.dir, os.O_RDONLY)  # a folder: a read fails
        try:
            proc = subprocess.run([tool_test.TOOL, "list", "-"], cwd=self.dir, stdin=unreadable,
                                  capture_output=True, timeout=60, env=env)
        finally:
            os.close(unreadable)
        self.assertEqual(proc.returncode, FILE_ERROR, proc.stderr)
        self.assertIn(b"cannot read standard input", proc.stderr)
        self.assertEqual(os.listdir(self.path("tmp")), [])
        # One such copy per run.
        proc = subprocess.run([tool_test.TOOL, "list", "/dev/stdin", "-"], cwd=self.dir, input=data,
                              capture_output=True, timeout=60, env=env)
        self.assertEqual(proc.returncode, USAGE, proc.stderr)


if __name__ == "__main__":
    tool_test.main()
