#!/usr/bin/python3
"""pack and update given folders and lists of files (--files-from), and
what update says and does when it changes nothing, run as tool_test.py
runs the tool: natively, and as velmoth.exe under Wine."""

import fcntl
import os
import subprocess
import tempfile

import tool_test as tt
from tool_test import EXISTS, FILE_ERROR, REFUSED, USAGE, ToolCase, archive

os.environ["LC_ALL"] = "C.UTF-8"


class FileArgsCase(ToolCase):
    def tool_given(self, stdin, *args):
        """The tool run with `stdin` (bytes) on standard input, from a file
        as tool_test runs it (a pipe would be held by a wineserver)."""
        with tempfile.TemporaryFile() as given, tempfile.TemporaryFile() as out, \
                tempfile.TemporaryFile() as err:
            given.write(stdin)
            given.seek(0)
            proc = subprocess.run(tt.RUNNER + [tt.TOOL] + list(args), cwd=self.dir, stdin=given, stdout=out,
                                  stderr=err, timeout=300)
            out.seek(0)
            err.seek(0)
            return tt.Result(proc.returncode, out.read(), err.read())

    def folder_of_every_kind(self):
        """The folder 'src': files whose names sort otherwise as text, in
        UTF-8 and in cp932; a dot file, a link to a file, a subfolder, the
        tool's leftovers. Returns the archive pack must make of it."""
        for name, data in [("B.txt", b"upper"), ("a.txt", b"lower"), (".dot", b"dot file"),
                           ("亜.txt", b"a kanji"), ("一.txt", b"one"), ("sub/inner.txt", b"not recursed"),
                           ("x.arc.velmoth-partial-123", b"left by a killed run"),
                           (".velmoth-partial-77/partial", b"a run's own folder")]:
            self.write("src/" + name, data)
        os.symlink("a.txt", self.path("src", "link"))
        # In the byte order of the entry names: cp932 puts 亜 (88 9F) before
        # 一 (88 EA), which Unicode has the other way round.
        return archive([(b".dot", b"dot file"), (b"B.txt", b"upper"), (b"a.txt", b"lower"),
                        (b"link", b"lower"), ("亜.txt".encode("cp932"), b"a kanji"),
                        ("一.txt".encode("cp932"), b"one")])


class FileListTest(FileArgsCase):
    def test_a_folder_stands_for_its_files_in_entry_name_order(self):
        expected = self.folder_of_every_kind()
        result = self.tool("pack", "-o", "a.arc", "src")
        self.assertRan(result)
        self.assertEqual(self.read("a.arc"), expected)  # the same bytes on both targets
        self.assertEqual(sorted(result.err.splitlines()), [
            "velmoth: src: skipped 1 subfolder (not recursed)",
            "velmoth: src: skipped 2 temporary files of the tool's runs (*.velmoth-partial-*: left by an "
            "interrupted run, or being written by another)"])
        # The order is that of the names as stored, in the charset asked for.
        self.assertRan(self.tool("--charset", "utf-8", "pack", "-o", "u.arc", "src/"))
        self.assertEqual(self.read("u.arc"), archive([
            (b".dot", b"dot file"), (b"B.txt", b"upper"), (b"a.txt", b"lower"), (b"link", b"lower"),
            ("一.txt".encode(), b"one"), ("亜.txt".encode(), b"a kanji")]))

    def test_what_a_folder_cannot_hold_natively_is_skipped_with_a_note(self):
        if tt.WINDOWS:
            self.skipTest("Wine lists a FIFO as a file and leaves out a link to nothing")
        self.write("src/a.txt", b"a")
        os.mkfifo(self.path("src", "fifo"))
        os.symlink("nowhere", self.path("src", "dangling"))
        os.symlink("..", self.path("src", "up"))  # a link to a folder is a folder
        result = self.tool("pack", "-o", "a.arc", "src")
        self.assertRan(result)
        self.assertEqual(self.read("a.arc"), archive([(b"a.txt", b"a")]))
        self.assertEqual(sorted(result.err.splitlines()), [
            "velmoth: src: skipped 1 link that leads to no file",
            "velmoth: src: skipped 1 special file (FIFOs, devices or sockets: name one as a FILE to read it "
            "once as a stream)",
            "velmoth: src: skipped 1 subfolder (not recursed)"])

    def test_lists_add_their_names_after_the_files_in_order(self):
        self.write("first.txt", b"first")
        self.write("in/b.txt", b"b")
        self.write("in/a.txt", b"a")
        self.write("d/z.txt", b"from a folder the list names")
        expected = archive([(b"first.txt", b"first"), (b"b.txt", b"b"), (b"z.txt", b"from a folder the list names"),
                            (b"a.txt", b"a")])
        # A byte-order mark, CR LF line ends, empty lines, no end at the end.
        text = "\ufeffin/b.txt\r\n\r\nd\r\n\nin/a.txt".encode("utf-8")
        self.write("list.txt", text)
        self.assertRan(self.tool("pack", "-o", "file.arc", "first.txt", "--files-from", "list.txt"))
        self.assertEqual(self.read("file.arc"), expected)
        self.assertRan(self.tool_given(text, "pack", "--files-from", "-", "-o", "stdin.arc", "first.txt"))
        self.assertEqual(self.read("stdin.arc"), expected)
        # Lists given one after another, each read in turn.
        self.write("one.txt", b"in/b.txt\nd\n")
        self.write("two.txt", b"in/a.txt\n")
        self.assertRan(self.tool("pack", "-o", "two.arc", "first.txt", "--files-from", "one.txt", "--files-from",
                                 "two.txt"))
        self.assertEqual(self.read("two.arc"), expected)

    def test_null_ends_each_name_in_a_list(self):
        self.write("in/a b.txt", b"spaces")
        self.write("in/c.txt", b"c")
        # A line end too is part of a name (the one after c.txt).
        text = b"in/a b.txt\0\0in/c.txt\n\0"
        result = self.tool_given(text, "pack", "-o", "n.arc", "--null", "--files-from", "-")
        self.assertRan(result, REFUSED)
        self.assertIn("control character", result.err)
        text = text.replace(b"\n", b"")
        self.assertRan(self.tool_given(text, "pack", "-o", "n.arc", "--null", "--files-from", "-"))
        self.assertEqual(self.read("n.arc"), archive([(b"a b.txt", b"spaces"), (b"c.txt", b"c")]))
        # Without --null, never a name cut short at its NUL.
        self.assertFailed(self.tool_given(text, "pack", "-o", "n2.arc", "--files-from", "-"), USAGE, "--null")
        self.assertFalse(os.path.exists(self.path("n2.arc")))
        self.assertFailed(self.tool("pack", "-o", "n3.arc", "--null", "in/c.txt"), USAGE, "--files-from")

    def test_nothing_to_pack_is_a_usage_error(self):
        os.makedirs(self.path("empty"))
        self.write("only_sub/sub/file.txt", b"not recursed")
        self.write("blank.txt", b"\xef\xbb\xbf\r\n\n\r\n")
        self.write("a.txt", b"a")
        cases = [(["empty"], "empty"), (["only_sub"], "only_sub"), (["--files-from", "blank.txt"], "blank.txt"),
                 (["empty", "--files-from", "blank.txt"], "blank.txt"), ([], "nothing to pack")]
        for args, words in cases:
            with self.subTest(args=args):
                result = self.tool("pack", "-o", "out.arc", *args)
                self.assertRan(result, USAGE)
                self.assertIn(words, result.err.splitlines()[-1])
                self.assertFalse(os.path.exists(self.path("out.arc")))
        # An empty folder beside a file is nothing to stop for.
        self.assertRan(self.tool("pack", "-o", "out.arc", "empty", "a.txt"))
        self.assertEqual(self.read("out.arc"), archive([(b"a.txt", b"a")]))

    def test_the_archive_in_the_folder_is_not_stored_in_itself(self):
        self.write("w/a.txt", b"a")
        self.assertRan(self.tool("pack", "-o", "w/w.arc", "w"))
        for args in (["pack", "--force", "-o", "w/w.arc", "w"], ["update", "w/w.arc", "w", "new.txt"]):
            with self.subTest(args=args):
                self.write("new.txt", b"new")
                result = self.tool(*args)
                self.assertRan(result)
                self.assertIn("w.arc: skipped: it is the archive being written", result.err)
        self.assertEqual(self.read("w/w.arc"), archive([(b"a.txt", b"a"), (b"new.txt", b"new")]))
        # Named through a link, the file it leads to is the archive too, and
        # so is another hard link of it (natively: Wine shows no links).
        if tt.WINDOWS:
            return
        os.symlink("w.arc", self.path("w", "link.arc"))
        os.link(self.path("w", "w.arc"), self.path("w", "hard.arc"))
        result = self.tool("update", "--break-links", "w/link.arc", "w")
        self.assertRan(result)
        for name in ("w.arc", "hard.arc"):
            self.assertIn("w/%s: skipped: it is the archive being written" % name, result.err)
        self.assertEqual(self.read("w/w.arc"), archive([(b"a.txt", b"a"), (b"new.txt", b"new")]))

    def test_update_takes_folders_and_lists(self):
        self.write("a.arc", archive([(b"keep.txt", b"kept"), (b"edit.txt", b"v1")]))
        self.assertRan(self.tool("extract", "a.arc", "-d", "out"))
        self.write("out/edit.txt", b"v2")
        self.write("new/added.txt", b"added")
        self.write("list.txt", b"new\n")
        result = self.tool("update", "a.arc", "out", "--files-from", "list.txt")
        self.assertRan(result)
        self.assertEqual(result.out, "a.arc: 1 replaced, 1 added, 0 removed, 1 unchanged\n")
        self.assertEqual(self.read("a.arc"), archive([(b"keep.txt", b"kept"), (b"edit.txt", b"v2"),
                                                      (b"added.txt", b"added")]))
        os.makedirs(self.path("empty"))
        self.write("blank", b"\r\n")
        updated = self.read("a.arc")
        for args in (["empty"], ["--files-from", "blank"], ["empty", "--files-from", "blank"]):
            with self.subTest(args=args):
                result = self.tool("update", "a.arc", *args)
                self.assertFailed(result, USAGE, "a.arc", "nothing to do")
                self.assertEqual(self.read("a.arc"), updated)


class UpdateSummaryTest(FileArgsCase):
    def setUp(self):
        super().setUp()
        self.original = archive([(b"a.txt", b"first"), (b"b.txt", b"second")])
        self.write("a.arc", self.original)
        self.assertRan(self.tool("extract", "a.arc", "-d", "out"))

    def stat_of(self, name):
        st = os.stat(self.path(name))
        return st.st_ino, st.st_mtime_ns

    def test_a_dry_run_and_a_real_one_say_the_same(self):
        self.write("out/b.txt", b"edited")
        self.write("c.txt", b"new")
        dry = self.tool("update", "-n", "a.arc", "out", "c.txt")
        self.assertRan(dry)
        real = self.tool("update", "a.arc", "out", "c.txt")
        self.assertRan(real)
        self.assertEqual(real.out, "a.arc: 1 replaced, 1 added, 0 removed, 1 unchanged\n")
        self.assertEqual(dry.out.splitlines()[-1], real.out.strip("\n") + " (dry run: nothing written)")

    def test_an_update_that_changes_nothing_leaves_the_archive_alone(self):
        os.utime(self.path("a.arc"), ns=(1_000_000_000, 1_000_000_000))  # a time no rewrite would give
        os.link(self.path("a.arc"), self.path("hard.arc"))  # no refusal: nothing is written
        before = self.stat_of("a.arc")
        for args in (["out"], ["out/a.txt"], ["--files-from", "list.txt"]):
            with self.subTest(args=args):
                self.write("list.txt", b"out/b.txt\n")
                result = self.tool("update", "a.arc", *args)
                self.assertRan(result)
                unchanged = 2 if args == ["out"] else 1
                self.assertEqual(result.out, "a.arc: 0 replaced, 0 added, 0 removed, %d unchanged (nothing to "
                                             "change: the archive is left as it was)\n" % unchanged)
                self.assertEqual(result.err, "")
                self.assertEqual(self.stat_of("a.arc"), before)
                self.assertEqual(self.read("a.arc"), self.original)
        # A change is still refused for the hard links.
        self.write("out/a.txt", b"edited")
        self.assertFailed(self.tool("update", "a.arc", "out"), EXISTS, "2 hard links")

    def test_a_no_op_needs_no_lock_and_a_change_does(self):
        if tt.WINDOWS:
            self.skipTest("the lock is an flock, natively")
        with open(self.path("a.arc"), "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)  # as another run holds it
            self.assertRan(self.tool("update", "a.arc", "out"))
            self.write("out/a.txt", b"edited")
            self.assertFailed(self.tool("update", "a.arc", "out"), FILE_ERROR, "another run is updating it")
        self.assertEqual(self.read("a.arc"), self.original)

    def test_an_archive_updated_after_the_listing_loses_no_change(self):
        # The plan is made before the archive is taken: an update whose
        # replacement, a FIFO, is read then waits while another run
        # updates the archive. It must not write over that run's change,
        # nor, where its FILE holds the entry's old bytes, say that there is
        # nothing to change in an archive it has not read.
        if tt.WINDOWS:
            self.skipTest("a Linux FIFO, which Wine's file calls do not read as one")
        for given in (b"new", b"old"):
            with self.subTest(given=given):
                self.write("a.arc", archive([(b"a.txt", b"first"), (b"slow", b"old")]))
                proc, writer = tt.start_held_update(self, ["a.arc", "slow"], "slow")
                try:
                    self.write("theirs.txt", b"their change")
                    self.assertRan(self.tool("update", "a.arc", "theirs.txt"))  # not locked out
                finally:
                    out, err = tt.end_held(proc, writer, given)
                self.assertEqual(proc.returncode, FILE_ERROR, out + err)
                self.assertIn(b"the archive changed while it was read", err)
                self.assertEqual(self.read("a.arc"), archive([(b"a.txt", b"first"), (b"slow", b"old"),
                                                              (b"theirs.txt", b"their change")]))
                self.assertEqual([n for n in os.listdir(self.dir) if "partial" in n], [])

    wait_until = tt.InterruptTest.wait_until

    def test_update_with_nothing_to_do_is_a_usage_error(self):
        before = self.stat_of("a.arc")
        self.assertFailed(self.tool("update", "a.arc"), USAGE, "a.arc", "nothing to do")
        self.assertFailed(self.tool("update", "-n", "a.arc"), USAGE, "a.arc", "nothing to do")
        self.assertEqual(self.stat_of("a.arc"), before)
        # --delete alone is something to do.
        result = self.tool("update", "a.arc", "--delete", "b.txt")
        self.assertRan(result)
        self.assertEqual(result.out, "a.arc: 0 replaced, 0 added, 1 removed, 0 unchanged\n")
        self.assertEqual(self.read("a.arc"), archive([(b"a.txt", b"first")]))


if __name__ == "__main__":
    tt.main()
