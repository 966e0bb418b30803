#!/usr/bin/python3
"""velmoth update, run as tool_test.py runs the tool: natively, and as
velmoth.exe under Wine. The round trip (extract, then update with the
extracted files) on archives pack wrote, which must come back byte for
byte, and on archives of other layouts, which must keep their listing and
every entry's bytes; replacing, adding, removing and the dry run; and the
old archive left whole by refusals, interrupts and a change meanwhile.

Archives are built here byte by byte with tool_test's builders."""

import glob
import itertools
import json
import os
import subprocess

import tool_test
from tool_test import (ENTRY_REFUSED, NOT_FOUND, OK, REFUSED, USAGE, ToolCase, archive, bitmap, gt_entry,
                       rows_from_pixels, sample_pixels)

from PIL import Image

os.environ["LC_ALL"] = "C.UTF-8"


def image(width, height, seed=0):
    return gt_entry(width, height, rows_from_pixels(width, height, sample_pixels(width, height, seed)))


class UpdateCase(ToolCase):
    def listing(self, arc):
        result = self.tool("list", "--json", arc)
        self.assertRan(result)
        return json.loads(result.out.encode("latin-1").decode("utf-8"))["entries"]

    def entry_bytes(self, arc, folder):
        """Each entry's bytes as extract writes them, by file name."""
        self.assertRan(self.tool("extract", arc, "-d", folder))
        return {name: self.read(os.path.join(folder, name)) for name in os.listdir(self.path(folder))}

    def files_of(self, folder):
        """The files of a folder in an order no shell gives, by path."""
        return sorted(glob.glob(os.path.join(self.dir, folder, "*")), reverse=True)


class UpdateTest(UpdateCase):
    def test_round_trip_of_a_packed_archive_is_byte_for_byte(self):
        self.write("in/画像.txt", b"kanji name")
        self.write("in/empty", b"")
        self.write("in/face01", bitmap(3, 2, rows_from_pixels(3, 2, sample_pixels(3, 2, 1))))  # no .bmp
        self.write("in/pic.bmp", bitmap(5, 4, rows_from_pixels(5, 4, sample_pixels(5, 4, 2))))
        self.write("in/zz.bin", bytes(range(256)))
        self.assertRan(self.tool("pack", "--images", "-o", "a.arc", *self.files_of("in")))
        packed = self.read("a.arc")
        for extract_args in ([], ["--png"]):
            with self.subTest(extract=extract_args):
                folder = "out" + "".join(extract_args)
                self.assertRan(self.tool("extract", *extract_args, "a.arc", "-d", folder))
                # The files as a shell gives them, or the folder: nothing to change.
                for files in (self.files_of(folder), [folder]):
                    result = self.tool("update", "a.arc", *files)
                    self.assertRan(result)
                    self.assertEqual(result.out, "a.arc: 0 replaced, 0 added, 0 removed, 5 unchanged (nothing "
                                                 "to change: the archive is left as it was)\n")
                    self.assertEqual(self.read("a.arc"), packed)
                # Rewritten with the same files, one more added and then
                # removed again, it comes back byte for byte.
                self.write("extra.txt", b"extra")
                self.assertRan(self.tool("update", "a.arc", folder, "extra.txt"))
                self.assertNotEqual(self.read("a.arc"), packed)
                self.assertRan(self.tool("update", "a.arc", "--delete", "extra.txt"))
                self.assertEqual(self.read("a.arc"), packed)

    def test_round_trip_of_other_layouts_keeps_listing_and_bytes(self):
        # Names extract makes safe, numbers, or cannot decode; an image
        # without .bmp; empty entries; two records sharing one entry's data;
        # a 16-byte name; bytes after the directory.
        entries = [(b"../up", b"parent"), (b"CON", b"device"), (b"A.TXT", b"first"), (b"a.txt", b"second"),
                   (b"\x89\xe6\x91\x9c", b"kanji"), (b"bad\x81.txt", b"invalid cp932"),
                   (b"face01", image(3, 2, 5)), (b"e1", b""), (b"e2", b""), (b"sixteen-chars-xx", b"16")]
        # The shared record points at 'first'; the empty entries have a byte
        # of their own, as pack writes them.
        shared_at = 16 + len(b"parent") + len(b"device")
        arc = archive(entries, extra_records=[(b"twin.txt", len(b"first"), shared_at)],
                      own_byte_for_empty=True) + b"trailer"
        self.write("o.arc", arc)
        before = self.listing("o.arc")
        bytes_before = self.entry_bytes("o.arc", "before")

        self.assertRan(self.tool("extract", "o.arc", "-d", "out"))
        # One file more, so that the archive is rewritten.
        self.write("extra.txt", b"extra")
        self.assertRan(self.tool("update", "o.arc", *self.files_of("out"), "extra.txt"))
        after = self.listing("o.arc")
        fields = ("name", "name_bytes", "stored_size", "output_size", "image")
        self.assertEqual([{k: e[k] for k in fields} for e in after[:-1]],
                         [{k: e[k] for k in fields} for e in before])
        self.assertEqual(after[-1]["name"], "extra.txt")
        bytes_before["extra.txt"] = b"extra"
        self.assertEqual(self.entry_bytes("o.arc", "after"), bytes_before)
        positions = {e["name_bytes"]: e["position"] for e in after}
        self.assertEqual(positions[b"twin.txt".hex()], positions[b"A.TXT".hex()], "still one copy")
        # The empty entries each keep a position of their own, as pack gives them.
        self.assertNotEqual(positions[b"e1".hex()], positions[b"e2".hex()])
        self.assertNotIn(b"trailer", self.read("o.arc"))

    def test_replace_add_and_remove(self):
        self.write("a.arc", archive([(b"keep.txt", b"kept"), (b"face01", image(2, 2, 1)),
                                     (b"old.txt", b"old"), (b"notes.txt", b"v1")]))
        self.assertRan(self.tool("extract", "--png", "a.arc", "-d", "out"))
        # An image edited as a PNG, a text edited, a new file, one removed.
        with Image.open(self.path("out", "face01.png")) as im:
            im = im.convert("RGB")
            im.putpixel((1, 1), (1, 2, 3))
            im.save(self.path("out", "face01.png"))
        edited = sample_pixels(2, 2, 1)
        edited[3] = (1, 2, 3)
        self.write("out/notes.txt", b"v2")
        self.write("new.txt", b"added")
        args = ["a.arc", "out/face01.png", "out/notes.txt", "out/keep.txt", "new.txt", "--delete", "OLD.*"]
        original = self.read("a.arc")

        dry = self.tool("update", "-n", *args)
        self.assertRan(dry)
        self.assertEqual(dry.out.splitlines(),
                         ["replace 'face01' from out/face01.png", "remove 'old.txt'",
                          "replace 'notes.txt' from out/notes.txt", "add 'new.txt' from new.txt",
                          "a.arc: 2 replaced, 1 added, 1 removed, 1 unchanged (dry run: nothing written)"])
        self.assertEqual(self.read("a.arc"), original)

        self.assertRan(self.tool("update", *args))
        self.assertEqual(self.read("a.arc"),
                         archive([(b"keep.txt", b"kept"), (b"face01", image(2, 2, 1)[:16] +
                                   b"".join(rows_from_pixels(2, 2, edited))), (b"notes.txt", b"v2"),
                                  (b"new.txt", b"added")]))

    def test_refusals_leave_the_archive_whole(self):
        good = archive([(b"face01", image(2, 1)), (b"a.txt", b"a")])
        overlapping = archive([(b"a.txt", b"abcdef")], extra_records=[(b"inner", 2, 18)])
        translucent = Image.new("RGBA", (2, 1), (1, 2, 3, 100))
        translucent.save(self.path("face01.png"))
        self.write("face01.bmp", b"not a bitmap")
        self.write("b.txt", b"b")
        cases = [("good.arc", good, ["face01.bmp"], REFUSED, "no bitmap or PNG"),
                 ("good.arc", good, ["face01.png"], REFUSED, "translucent"),
                 ("good.arc", good, ["--delete", "missing.txt"], NOT_FOUND, "missing.txt"),
                 ("over.arc", overlapping, ["b.txt"], ENTRY_REFUSED, "overlap")]
        for arc, data, args, status, words in cases:
            with self.subTest(args=args):
                self.write(arc, data)
                self.assertFailed(self.tool("update", arc, *args), status, words)
                self.assertEqual(self.read(arc), data)
                self.assertEqual([n for n in os.listdir(self.dir) if "partial" in n], [])
        # --allow-overlap keeps each its own bytes.
        self.assertRan(self.tool("update", "--allow-overlap", "over.arc", "b.txt"))
        self.assertEqual(self.read("over.arc"),
                         archive([(b"a.txt", b"abcdef"), (b"inner", b"cd"), (b"b.txt", b"b")]))

    def test_which_entry_a_file_names_beside_deletes(self):
        plain = archive([(b"a.txt", b"abc"), (b"b.txt", b"b")])
        # Extracted as a bitmap, the text entry is a.png; as a PNG, the image is.
        both = archive([(b"a", image(2, 2)), (b"a.png", b"text")])
        overlapping = archive([(b"a.txt", b"abcdef")], extra_records=[(b"inner", 2, 18)])
        self.write("del/a.txt", b"new")
        self.write("free/A.TXT", b"other case")
        self.write("x/b.txt", b"x")
        self.write("y/b.txt", b"y")
        self.write("c.txt", b"c")
        Image.new("RGB", (2, 2), (1, 2, 3)).save(self.path("a.png"))
        cases = [
            (plain, ["del/a.txt", "--delete", "a.txt"], USAGE, "--delete removes", None),
            # The deleted entry's name is free, whatever its letter case.
            (plain, ["free/A.TXT", "--delete", "a.txt"], OK, "",
             archive([(b"b.txt", b"b"), (b"A.TXT", b"other case")])),
            # One NAME to each --delete: the next word is a FILE.
            (plain, ["--delete", "a.txt", "c.txt"], OK, "", archive([(b"b.txt", b"b"), (b"c.txt", b"c")])),
            (plain, ["x/b.txt", "y/b.txt"], USAGE, "another FILE has the same name", None),
            (both, ["a.png"], REFUSED, "which it replaces cannot be told", None),
            # Deleting the entry that overlaps is how to mend the archive.
            (overlapping, ["--delete", "inner"], OK, "", archive([(b"a.txt", b"abcdef")])),
        ]
        for data, args, status, words, after in cases:
            with self.subTest(args=args):
                self.write("u.arc", data)
                result = self.tool("update", "u.arc", *args)
                if status == OK:
                    self.assertRan(result)
                else:
                    self.assertFailed(result, status, words)
                self.assertEqual(self.read("u.arc"), data if after is None else after)


class UpdateInterruptTest(UpdateCase):
    modes = tool_test.InterruptTest.modes
    interrupts = tool_test.InterruptTest.interrupts
    partial_name = tool_test.InterruptTest.partial_name
    end = tool_test.InterruptTest.end
    wait_until = tool_test.InterruptTest.wait_until
    open_for_writing_once_read = tool_test.InterruptTest.open_for_writing_once_read
    wait_for_partial = tool_test.InterruptTest.wait_for_partial
    wait_for_unnamed = tool_test.InterruptTest.wait_for_unnamed
    wait_for_own_folder = tool_test.InterruptTest.wait_for_own_folder
    wait_for_file = tool_test.InterruptTest.wait_for_file

    def start_held(self, env=None):
        """An update that adds the FIFO 'slow': it waits on its data while
        the new archive is being written."""
        return tool_test.start_held_update(self, ["a.arc", "slow"], "slow", env=env)

    def test_an_interrupted_update_leaves_the_old_archive(self):
        data = archive([(b"a.txt", b"a" * 1000)])
        for (env, where), (sig, status) in itertools.product(self.modes(), self.interrupts()):
            with self.subTest(signal=sig, where=where):
                self.write("a.arc", data)
                proc, writer = self.start_held(env)
                try:
                    self.wait_for_file(proc, ".", "a.arc", where)
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(timeout=60), status)
                finally:
                    os.close(writer)
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.arc", "slow"])
                self.assertEqual(self.read("a.arc"), data)

    def test_an_archive_changed_meanwhile_is_not_replaced(self):
        self.write("a.arc", archive([(b"a.txt", b"a" * 1000)]))
        proc, writer = self.start_held()
        try:
            # Someone else rewrites the archive while the update waits.
            rewritten = archive([(b"theirs.txt", b"their work")])
            with open(self.path("a.arc"), "r+b") as f:
                f.write(rewritten)
                f.truncate()
        finally:
            os.close(writer)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, tool_test.FILE_ERROR, err)
        self.assertIn(b"changed", err)
        self.assertEqual(self.read("a.arc"), rewritten)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.arc", "slow"])


if __name__ == "__main__":
    tool_test.main()
