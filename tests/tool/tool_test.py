#!/usr/bin/python3
"""Runs the velmoth tool as a user would: as a process, checking its output,
its exit status and the files it writes. The same tests run against the
native tool and against velmoth.exe under Wine (--runner scripts/wine-run.sh).
A case that sets one of the tests' switches runs the tool's testing variant
(--tool-testing, natively), the only build that has them; every other case
runs the tool as shipped.

Archives, image entries and bitmaps are built here byte by byte, never by the
tool, so that a fault in the tool cannot also shape what it is checked
against."""

import argparse
import io
import itertools
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

import junit_report

from PIL import Image

TOOL = None
TOOL_TESTING = None
RUNNER = []
WINDOWS = False

# What the testing variant (velmoth-testing, built beside the tool) reads
# from its environment, and the shipped tool does not: the number of
# threads extract uses, and files under temporary names only.
SWITCHES = ("VELMOTH_EXTRACT_THREADS", "VELMOTH_NO_TMPFILE")

# Exit statuses, as the tool documents them.
OK, NOT_ALL, USAGE, MODULE, MEMORY, NOT_ARCHIVE, FILE_ERROR, NOT_FOUND, EXISTS, REFUSED = range(10)
ENTRY_REFUSED = 12

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class Result:
    def __init__(self, code, out, err):
        self.code = code
        # Names are bytes; Latin-1 keeps every byte. Windows ends lines in CR LF.
        self.out = out.decode("latin-1").replace("\r\n", "\n")
        self.err = err.decode("latin-1").replace("\r\n", "\n")


def run(*args, cwd):
    # Files, not pipes: a wineserver started by this run inherits the
    # descriptors and would hold a pipe open until it exits.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run(RUNNER + [TOOL] + list(args), cwd=cwd, stdout=out, stderr=err,
                              timeout=300)
        out.seek(0)
        err.seek(0)
        return Result(proc.returncode, out.read(), err.read())


def program(env=None):
    """The tool to run with the environment `env` (None: this process's):
    the testing variant where `env` sets a switch, the shipped tool where it
    sets none. velmoth.exe has no switch, and is run as it is."""
    switches = [name for name in SWITCHES if name in (os.environ if env is None else env)]
    if not switches or WINDOWS:
        return TOOL
    if TOOL_TESTING is None:
        raise AssertionError("%s set, which only the testing variant reads: no --tool-testing given" % switches)
    return TOOL_TESTING


def start_held(case, arguments, fifo, env=None, preexec_fn=None):
    """`velmoth ARGUMENTS`, natively, held by its input `fifo` (a FIFO, made
    here if missing) until data come: the process, its stdout and stderr
    piped, and the FIFO's write end once the tool has opened it."""
    if WINDOWS:
        case.skipTest("a Linux FIFO, which Wine's file calls do not read as one")
    if not os.path.exists(case.path(fifo)):
        os.mkfifo(case.path(fifo))
    proc = subprocess.Popen(RUNNER + [program(env)] + list(arguments), cwd=case.dir, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, preexec_fn=preexec_fn)
    case.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
    return proc, InterruptTest.open_for_writing_once_read(case, proc, case.path(fifo))


def start_held_update(case, arguments, fifo, env=None):
    """start_held of `velmoth update ARGUMENTS`."""
    return start_held(case, ["update"] + list(arguments), fifo, env)


def end_held(proc, writer, data=b"slow data"):
    """Lets a held run go on: its FIFO gets `data` and its end. The run's
    (stdout, stderr) once it has ended."""
    os.write(writer, data)
    os.close(writer)
    return proc.communicate(timeout=60)


def man_text(lines):
    """The text of a few lines of the man page's source (font macros and
    plain lines, as its EXIT STATUS is written)."""
    words = []
    for line in lines:
        macro = re.match(r"\.(B|I|BR|IR|RB|RI|BI|IB)(?: (.*))?$", line)
        if macro:
            # The alternating-font macros join their arguments without space.
            args = re.findall(r'"[^"]*"|\S+', macro.group(2) or "")
            args = [a.strip('"') for a in args]
            line = "".join(args) if len(macro.group(1)) == 2 else " ".join(args)
        words.append(line)
    return " ".join(words).replace("\\-", "-").replace("\\e", "\\")


# --- formats, written from their descriptions -------------------------------

def stride24(width):
    return (3 * width + 3) & ~3


def rows_from_pixels(width, height, pixels):
    """Top-down rows of blue, green, red bytes, padded to the stride."""
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            r, g, b = pixels[y * width + x]
            row += bytes((b, g, r))
        row += b"\0" * (stride24(width) - len(row))
        rows.append(bytes(row))
    return rows


def gt_entry(width, height, rows):
    return struct.pack("<2sHHHII", b"GT", 0x0610, width, height, 16,
                       stride24(width) * height) + b"".join(rows)


def bitmap(width, height, rows, top_down=False, size_image=None):
    """A 24-bit bitmap file; `rows` are top-down."""
    data = b"".join(rows if top_down else reversed(rows))
    if size_image is None:
        size_image = 0
    return (struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, width, -height if top_down else height, 1, 24, 0,
                        size_image, 0, 0, 0, 0) + data)


def archive(entries, extra_records=(), own_byte_for_empty=False):
    """Header, the entries' data behind it, the directory at the end.
    `extra_records` are (name, size, offset) records pointing anywhere. With
    `own_byte_for_empty`, an empty entry takes one zero byte, as pack writes
    it, so that it has a position of its own."""
    body = bytearray()
    records = []
    offset = 16
    for name, data in entries:
        records.append((name, len(data), offset))
        if own_byte_for_empty and not data:
            data = b"\0"
        body += data
        offset += len(data)
    records += list(extra_records)
    directory = b"".join(name.ljust(16, b"\0") + struct.pack("<II", size, at)
                         for name, size, at in records)
    return b"ARC\0" + struct.pack("<III", len(records), 0, offset) + bytes(body) + directory


def sample_pixels(width, height, seed=0):
    return [((x * 37 + seed) % 256, (y * 59 + seed) % 256, (x * y + 3 * seed) % 256)
            for y in range(height) for x in range(width)]


def decoded_pixels(path):
    with Image.open(path) as im:
        return list(im.convert("RGB").getdata())


def is_plain_name(name):
    """What a name must be to stand as a file name on both systems."""
    devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}
    devices |= {p + d for p in ("COM", "LPT") for d in "0123456789"}
    return (name != "" and ".." not in name and
            not any(c in name for c in '/\\:<>"|?*') and
            not any(ord(c) < 32 or 127 <= ord(c) <= 159 or 0x202A <= ord(c) <= 0x202E or
                    0x2066 <= ord(c) <= 0x2069 for c in name) and
            not name.endswith((".", " ")) and
            name.split(".")[0].rstrip(" ").upper() not in devices)


class ToolCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="velmoth-tool-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data)
        return name

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def tool(self, *args):
        return run(*args, cwd=self.dir)

    def assertRan(self, result, code=OK):
        self.assertEqual(result.code, code, "stdout:\n%s\nstderr:\n%s" % (result.out, result.err))

    def assertFailed(self, result, code, *words):
        """One line on stderr naming the file and the reason."""
        self.assertRan(result, code)
        lines = result.err.strip("\n").split("\n")
        self.assertEqual(len(lines), 1, result.err)
        for word in words:
            self.assertIn(word, lines[0])

    def files_under(self, top):
        found = set()
        for root, dirs, files in os.walk(self.path(top)):
            for name in dirs + files:
                found.add(os.path.relpath(os.path.join(root, name), self.path(top)))
        return found


class RoundTripTest(ToolCase):
    """pack, then list, then extract gives back what went in."""

    def test_text_and_image_pack_list_extract(self):
        text = bytes(range(256)) * 3 + b"last line\n"
        width, height = 5, 3  # odd width: rows carry padding
        pixels = sample_pixels(width, height)
        im = Image.new("RGB", (width, height))
        im.putdata(pixels)
        im.save(self.path("pic.bmp"))
        self.write("notes.txt", text)

        self.assertRan(self.tool("pack", "--images", "-o", "sample.arc", "notes.txt", "pic.bmp"))
        rows = rows_from_pixels(width, height, pixels)
        image = gt_entry(width, height, rows)
        self.assertEqual(self.read("sample.arc"),
                         archive([(b"notes.txt", text), (b"pic.bmp", image)]))

        listing = self.tool("list", "sample.arc")
        self.assertRan(listing)
        lines = [line.split() for line in listing.out.strip("\n").split("\n")[1:]]
        self.assertEqual(lines, [
            ["16", str(len(text)), str(len(text)), "file", "notes.txt"],
            [str(16 + len(text)), str(len(image)), str(len(image) + 38), "image", "pic.bmp"],
        ])

        listed = self.tool("list", "--json", "sample.arc")
        self.assertRan(listed)
        self.assertEqual(json.loads(listed.out)["entries"], [
            {"name": "notes.txt", "name_bytes": b"notes.txt".hex(), "position": 16, "stored_size": len(text),
             "output_size": len(text), "image": False},
            {"name": "pic.bmp", "name_bytes": b"pic.bmp".hex(), "position": 16 + len(text),
             "stored_size": len(image),
             "output_size": len(image) + 38, "image": True},
        ])

        extracted = self.tool("extract", "sample.arc", "-d", "out")
        self.assertRan(extracted)
        self.assertEqual(extracted.err, "")  # no progress when stderr is not a terminal
        self.assertEqual(self.files_under("out"), {"notes.txt", "pic.bmp"})
        self.assertEqual(self.read("out/notes.txt"), text)
        self.assertEqual(decoded_pixels(self.path("out", "pic.bmp")), pixels)
        self.assertEqual(self.read("out/pic.bmp"), bitmap(width, height, rows))

    def test_bitmap_from_the_module_round_trips_byte_for_byte(self):
        width, height = 7, 4
        rows = rows_from_pixels(width, height, sample_pixels(width, height, seed=9))
        self.write("in.arc", archive([(b"frame", gt_entry(width, height, rows))]))
        self.assertRan(self.tool("extract", "in.arc", "-d", "first"))
        delivered = self.read("first/frame.bmp")  # .bmp appended to the image's name
        self.assertEqual(delivered, bitmap(width, height, rows))

        self.assertRan(self.tool("pack", "--images", "-o", "again.arc", "first/frame.bmp"))
        self.assertRan(self.tool("extract", "again.arc", "-d", "second"))
        self.assertEqual(self.read("second/frame.bmp"), delivered)

    def test_top_down_bitmap_becomes_an_image_with_the_same_pixels(self):
        width, height = 3, 5
        pixels = sample_pixels(width, height, seed=4)
        rows = rows_from_pixels(width, height, pixels)
        self.write("down.bmp", bitmap(width, height, rows, top_down=True))
        self.assertRan(self.tool("pack", "--images", "-o", "t.arc", "down.bmp"))
        self.assertEqual(self.read("t.arc"), archive([(b"down.bmp", gt_entry(width, height, rows))]))
        self.assertRan(self.tool("extract", "t.arc", "-d", "out"))
        self.assertEqual(decoded_pixels(self.path("out", "down.bmp")), pixels)

    def test_other_bitmaps_and_plain_files_are_stored_as_they_are(self):
        paletted = io.BytesIO()
        Image.new("P", (4, 4), 3).save(paletted, format="BMP")
        cases = {
            "pal.bmp": (["--images"], paletted.getvalue()),
            "plain.bmp": ([], bitmap(2, 2, rows_from_pixels(2, 2, sample_pixels(2, 2)))),
            "empty.txt": (["--images"], b""),
            "short.bmp": (["--images"], b"BM\x10\0"),
        }
        for name, (options, data) in cases.items():
            with self.subTest(name=name):
                self.write(name, data)
                out = name + ".arc"
                self.assertRan(self.tool("pack", *options, "-o", out, name))
                self.assertEqual(self.read(out), archive([(name.encode(), data)], own_byte_for_empty=True))
                self.assertRan(self.tool("extract", out, "-d", "out-" + name))
                self.assertEqual(self.read(os.path.join("out-" + name, name)), data)

    def test_empty_files_get_positions_of_their_own(self):
        width, height = 2, 3
        rows = rows_from_pixels(width, height, sample_pixels(width, height, seed=2))
        files = [("empty.dat", b""), ("hello.txt", b"hello\n"), ("none", b""), ("also-none", b""),
                 ("pic.bmp", bitmap(width, height, rows)),
                 ("last-empty", b"")]
        for name, data in files:
            self.write(name, data)
        self.assertRan(self.tool("pack", "--images", "-o", "rt.arc", *[n for n, _ in files]))
        listed = json.loads(self.tool("list", "--json", "rt.arc").out)["entries"]
        self.assertEqual([e["image"] for e in listed], [n == "pic.bmp" for n, _ in files])
        positions = [e["position"] for e in listed]
        self.assertEqual(len(set(positions)), len(files), positions)
        size = os.path.getsize(self.path("rt.arc"))
        self.assertTrue(all(e["position"] + e["stored_size"] < size for e in listed), listed)

        self.assertRan(self.tool("extract", "rt.arc", "-d", "out"))
        self.assertEqual(self.files_under("out"), {n for n, _ in files})
        # The bitmap is one as the module makes them, so it too comes back
        # byte for byte.
        for name, data in files:
            self.assertEqual(self.read("out/" + name), data, name)

    def test_named_extraction_ignores_case_unless_exact(self):
        self.write("n.arc", archive([(b"Readme.TXT", b"first"), (b"other", b"second")]))
        self.assertRan(self.tool("extract", "n.arc", "readme.txt", "-d", "out"))
        self.assertEqual(self.files_under("out"), {"Readme.TXT"})
        self.assertEqual(self.read("out/Readme.TXT"), b"first")
        # An entry that several NAMEs find is written once.
        again = self.tool("extract", "n.arc", "readme.txt", "README.TXT", "-d", "again")
        self.assertRan(again)
        self.assertEqual(again.err, "")
        self.assertEqual(self.files_under("again"), {"Readme.TXT"})

        missing = self.tool("extract", "--exact", "n.arc", "readme.txt", "-d", "exact")
        self.assertFailed(missing, NOT_FOUND, "n.arc", "readme.txt")
        self.assertFalse(os.path.exists(self.path("exact")))


class UnsafeNamesTest(ToolCase):
    UNSAFE = [b"/abs", b"\\root", b"C:drive.txt", b"..", b"../up", b"a..b", b"sub/file",
              b"back\\slash", b"a:stream", b"bell\x07", b"tab\tname", b"dot.", b"space ",
              b"CON", b"nul.txt", b"Com1", b"lpt9.log", b"CONIN$", b"conout$.x", b"aux ",
              b"prn.a.b", b"COM0", b"aux  .log", b""]

    def test_every_unsafe_name_is_neutralised_inside_dir(self):
        entries = [(name, b"data %d" % i) for i, name in enumerate(self.UNSAFE)]
        self.write("bad.arc", archive(entries))
        # DIR lies deep, so that an escape upwards would still land in the sandbox.
        result = self.tool("extract", "bad.arc", "-d", os.path.join("a", "b", "out"))
        self.assertRan(result)
        written = self.files_under("a")
        names = self.files_under(os.path.join("a", "b", "out"))
        self.assertEqual(written, {"b", os.path.join("b", "out")} |
                         {os.path.join("b", "out", n) for n in names})
        self.assertEqual(len(names), len(entries), names)  # none lost
        for name in names:
            self.assertTrue(is_plain_name(name), name)
        contents = {self.read(os.path.join("a", "b", "out", n)) for n in names}
        self.assertEqual(contents, {data for _, data in entries})
        self.assertEqual(set(os.listdir(self.dir)), {"a", "bad.arc"})
        # Every renaming is reported.
        self.assertEqual(len(result.err.strip("\n").split("\n")), len(entries), result.err)

    def test_named_extraction_of_an_unsafe_name(self):
        self.write("bad.arc", archive([(b"../../escape", b"x")]))
        self.assertRan(self.tool("extract", "bad.arc", "../../escape", "-d", "out"))
        self.assertEqual(set(os.listdir(self.dir)), {"bad.arc", "out"})
        (name,) = os.listdir(self.path("out"))
        self.assertTrue(is_plain_name(name), name)

    def test_force_replaces_a_link_without_writing_through_it(self):
        # Under Wine the links are Linux ones, seen through its Z: drive.
        self.write("far/precious.txt", b"keep me")
        self.write("l.arc", archive([(b"a.txt", b"new"), (b"b.txt", b"also new")]))
        os.mkdir(self.path("out"))
        os.symlink(self.path("far", "precious.txt"), self.path("out", "a.txt"))
        os.symlink(os.path.join("..", "far", "gone.txt"), self.path("out", "b.txt"))  # dangling
        refused = self.tool("extract", "l.arc", "-d", "out")
        self.assertRan(refused, EXISTS)
        self.assertIn("a.txt", refused.err)
        if not WINDOWS:  # Wine shows a link to nothing as no file, which the new one replaces
            self.assertIn("b.txt", refused.err)
        self.assertRan(self.tool("extract", "--force", "l.arc", "-d", "out"))
        self.assertEqual(self.files_under("far"), {"precious.txt"})
        self.assertEqual(self.read("far/precious.txt"), b"keep me")
        for name, data in (("a.txt", b"new"), ("b.txt", b"also new")):
            self.assertFalse(os.path.islink(self.path("out", name)), name)
            self.assertEqual(self.read("out/" + name), data)

    def test_never_writes_over_the_archive_being_read(self):
        self.write("x.arc", archive([(b"x.arc", b"not the archive"), (b"other", b"o")]))
        before = self.read("x.arc")
        os.mkdir(self.path("out"))
        os.link(self.path("x.arc"), self.path("out", "x.arc"))  # the same file by another name
        for folder in (".", "out"):
            with self.subTest(folder=folder):
                result = self.tool("extract", "--force", "x.arc", "-d", folder)
                self.assertFailed(result, EXISTS, "x.arc", "archive being read")
                self.assertEqual(self.read("x.arc"), before)
                self.assertEqual(self.read(os.path.join(folder, "other")), b"o")

    def test_a_dangling_link_as_the_folder_is_one_error(self):
        self.write("d.arc", archive([(b"a", b"1"), (b"b", b"2"), (b"c", b"3")]))
        os.symlink("missing-folder", self.path("out"))
        self.assertFailed(self.tool("extract", "d.arc", "-d", "out"), FILE_ERROR, "out")
        self.assertEqual(set(os.listdir(self.dir)), {"d.arc", "out"})


class DuplicatesTest(ToolCase):
    def test_names_equal_ignoring_case_get_numbered(self):
        image = gt_entry(1, 1, rows_from_pixels(1, 1, [(1, 2, 3)]))
        self.write("d.arc", archive([(b"A.TXT", b"one"), (b"a.txt", b"two"), (b"a.Txt", b"three"),
                                     (b"PIC.BMP", b"plain"), (b"pic", image)]))
        result = self.tool("extract", "d.arc", "-d", "out")
        self.assertRan(result)
        # The number goes before the extension, so a file keeps its type.
        self.assertEqual(self.files_under("out"),
                         {"A.TXT", "a~2.txt", "a~3.Txt", "PIC.BMP", "pic~2.bmp"})
        self.assertEqual([self.read("out/" + n) for n in ("A.TXT", "a~2.txt", "a~3.Txt")],
                         [b"one", b"two", b"three"])
        self.assertEqual(self.read("out/pic~2.bmp"), bitmap(1, 1, rows_from_pixels(1, 1, [(1, 2, 3)])))
        for name in ("a~2.txt", "a~3.Txt", "pic~2.bmp"):
            self.assertIn(name, result.err)

    def test_numbered_names_never_take_another_entrys_name(self):
        # An entry's literal name, before or after the equal names that
        # would be numbered into it, and names without an extension.
        self.write("n.arc", archive([(b"a~2.txt", b"literal"), (b"a.txt", b"1"), (b"A.TXT", b"2"),
                                     (b"NOTE", b"3"), (b"note", b"4"), (b"note~2", b"5"),
                                     (b".rc", b"6"), (b".RC", b"7")]))
        self.assertRan(self.tool("extract", "n.arc", "-d", "out"))
        expected = {"a~2.txt": b"literal", "a.txt": b"1", "A~3.TXT": b"2", "NOTE": b"3",
                    "note~2": b"4", "note~2~2": b"5", ".rc": b"6", ".RC~2": b"7"}
        self.assertEqual(self.files_under("out"), set(expected))
        for name, data in expected.items():
            self.assertEqual(self.read("out/" + name), data, name)

    def test_records_sharing_a_position(self):
        # Same sizes: the same data, under the record's own name, as a link
        # of the first file. Other sizes: the module cannot deliver them.
        self.write("s.arc", archive([(b"one.txt", b"shared bytes")],
                                    extra_records=[(b"two.txt", 12, 16), (b"three", 5, 16),
                                                   (b"fo:ur", 12, 16)]))
        result = self.tool("extract", "s.arc", "-d", "out")
        self.assertRan(result, ENTRY_REFUSED)
        self.assertEqual(self.files_under("out"), {"one.txt", "two.txt", "fo_ur"})
        for name in ("one.txt", "two.txt", "fo_ur"):
            self.assertEqual(self.read("out/" + name), b"shared bytes")
        inodes = {os.stat(self.path("out", n)).st_ino for n in ("one.txt", "two.txt", "fo_ur")}
        self.assertEqual(len(inodes), 1, "written as hard links of one file")
        refusals = [line for line in result.err.split("\n") if "not written" in line]
        self.assertEqual(len(refusals), 1, result.err)
        self.assertIn("'three'", refusals[0])

        alone = self.tool("extract", "s.arc", "two.txt", "-d", "alone")
        self.assertRan(alone)
        self.assertEqual(self.read("alone/two.txt"), b"shared bytes")

        # The first of them kept out by a file of its name: the others are
        # written all the same, from the archive, since there is no file to
        # link them to.
        self.write("kept/one.txt", b"mine")
        kept = self.tool("extract", "s.arc", "-d", "kept")
        self.assertRan(kept, EXISTS)
        self.assertIn("one.txt: exists (use --force to overwrite)", kept.err)
        self.assertEqual(self.read("kept/one.txt"), b"mine")
        for name in ("two.txt", "fo_ur"):
            self.assertEqual(self.read("kept/" + name), b"shared bytes", name)
        self.assertEqual([line for line in kept.err.split("\n") if "not written" in line], refusals, kept.err)

    def test_overlapping_data_refused_unless_allowed(self):
        data = bytes(range(40))
        self.write("o.arc", archive([(b"whole", data)],
                                    extra_records=[(b"inner", 10, 16 + 20), (b"empty", 0, 16 + 5)]))
        refused = self.tool("extract", "o.arc", "-d", "out")
        self.assertFailed(refused, ENTRY_REFUSED, "'inner'", "overlap", "--allow-overlap")
        self.assertEqual(self.files_under("out"), {"whole", "empty"})  # an empty range overlaps nothing
        allowed = self.tool("extract", "--allow-overlap", "o.arc", "-d", "all")
        self.assertRan(allowed)
        self.assertEqual(self.read("all/inner"), data[20:30])
        self.assertEqual(self.read("all/empty"), b"")

    def test_existing_files_are_kept_unless_forced(self):
        self.write("f.arc", archive([(b"a.txt", b"from archive"), (b"b.txt", b"b")]))
        self.write("out/a.txt", b"mine")
        refused = self.tool("extract", "f.arc", "-d", "out")
        self.assertFailed(refused, EXISTS, "a.txt", "--force")
        self.assertEqual(self.read("out/a.txt"), b"mine")
        self.assertEqual(self.read("out/b.txt"), b"b")  # the others are still extracted
        self.assertRan(self.tool("extract", "--force", "f.arc", "-d", "out"))
        self.assertEqual(self.read("out/a.txt"), b"from archive")


class ErrorsTest(ToolCase):
    def test_what_a_user_may_not_open_is_named_with_the_reason(self):
        # Root opens everything: the tool runs as another user here, so
        # that the opens themselves fail and their own error is told.
        if WINDOWS:
            self.skipTest("users and permission bits are Linux's")
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("running the tool as another user needs root and setpriv")
        os.chmod(self.dir, 0o777)
        self.write("a.arc", archive([(b"a.txt", b"a")]))
        self.write("secret.txt", b"not for others")
        os.chmod(self.path("secret.txt"), 0o600)
        for folder, mode in (("closed", 0o000), ("readonly", 0o555)):
            os.mkdir(self.path(folder))
            os.chmod(self.path(folder), mode)
        cases = [
            (["extract", "a.arc", "-d", "closed"], FILE_ERROR, "closed"),  # nothing in it can be looked up
            (["extract", "a.arc", "-d", "readonly"], FILE_ERROR, "readonly"),  # nor made
            (["pack", "-o", "p.arc", "secret.txt"], FILE_ERROR, "secret.txt"),  # an input cannot be read
        ]
        for args, code, named in cases:
            with self.subTest(args=args):
                proc = subprocess.run(["setpriv", "--reuid=1234", "--regid=1234", "--clear-groups", TOOL] + args,
                                      cwd=self.dir, capture_output=True, timeout=60)
                err = proc.stderr.decode("latin-1")
                self.assertEqual(proc.returncode, code, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(named, err)
                self.assertIn("Permission denied", err)

    def assertNothingWritten(self, *names):
        for name in names:
            self.assertFalse(os.path.exists(self.path(name)), name)
        leftovers = [n for n in os.listdir(self.dir) if ".partial" in n]
        self.assertEqual(leftovers, [])

    def test_list_and_extract_bad_archives(self):
        self.write("text.txt", b"just some text that is not an archive")
        self.write("trunc.arc", archive([(b"a", b"abc")])[:-1])
        for command in (["list"], ["list", "--json"], ["extract", "-d", "out"]):
            with self.subTest(command=command):
                self.assertFailed(self.tool(*command, "missing.arc"), FILE_ERROR, "missing.arc",
                                  "No such file")
                self.assertFailed(self.tool(*command, "text.txt"), NOT_ARCHIVE, "text.txt",
                                  "not an archive")
                self.assertFailed(self.tool(*command, "trunc.arc"), NOT_ARCHIVE, "trunc.arc")
                self.assertFailed(self.tool(*command, "."), FILE_ERROR, "directory")
        self.assertNothingWritten("out")

    def test_an_archive_cut_short_is_told_as_damaged_with_what_its_header_claims(self):
        good = archive([(b"a.bin", bytes(2000)), (b"b.bin", bytes(1500))])
        directory = 16 + 3500
        # Its second record's data end at the end of the file, where the
        # directory should follow them.
        overrun = bytearray(good)
        struct.pack_into("<I", overrun, directory + 24 + 16, len(good) - 16 - 2000)
        cases = [
            ("cut.arc", good[:3000], ["damaged or truncated", "its header puts a directory of 2 entries "
                                      "at offset %d, past the end of its 3000 bytes" % directory]),
            # Cut where the directory begins: all of it is lost.
            ("no-dir.arc", good[:directory], ["damaged or truncated", "directory of 2 entries at offset %d, "
                                              "past the end of its %d bytes" % (directory, directory)]),
            ("in-dir.arc", good[:directory + 30], ["damaged or truncated", "directory of 2 entries at offset "
                                                   "%d, running past the end of its %d bytes"
                                                   % (directory, directory + 30)]),
            ("header.arc", good[:10], ["damaged or truncated", "its 10 bytes end inside the 16-byte header"]),
            ("overrun.arc", bytes(overrun), ["damaged or truncated", "within its %d bytes" % len(good),
                                             "data that reach the end of the file"]),
            ("other.arc", b"ARX" + good[3:3000], ["not an archive of this format"]),
        ]
        os.mkdir(self.path("mnt"))  # an empty folder: the archive is what fails
        top = self.tool("--help")
        commands = [["list"], ["test"], ["extract", "-d", "out"]]
        if re.search(r"^  mount ", top.out, re.M):
            commands.append(["mount", "{}", "mnt"])
        for name, data, words in cases:
            self.write(name, data)
            checked = self.tool("check", name)
            with self.subTest(check=name):
                self.assertRan(checked, NOT_ALL)
                if name == "other.arc":
                    self.assertEqual(checked.out, "other.arc: not an archive\n")
                else:
                    self.assertRegex(checked.out, r"^%s: not an archive \(starts as an archive but is "
                                     r"damaged or truncated: .*\)\n$" % re.escape(name))
                    for word in words:
                        self.assertIn(word, checked.out)
            for command in commands:
                args = [a.format(name) for a in command] if "{}" in command else command + [name]
                with self.subTest(name=name, command=command[0]):
                    result = self.tool(*args)
                    self.assertFailed(result, NOT_ARCHIVE, name, *words)
                    if name == "other.arc":
                        self.assertNotIn("damaged", result.err)
        self.assertNothingWritten("out")

    def test_pack_refuses_bad_inputs_and_leaves_nothing(self):
        self.write("sixteen-chars.ab", b"x")   # 16 characters
        self.write("fifteen-chars.a", b"ok")   # 15: allowed
        self.write("one/same.txt", b"1")
        self.write("two/SAME.TXT", b"2")
        os.mkdir(self.path("folder"))
        cases = [
            (["sixteen-chars.ab"], REFUSED, ["sixteen-chars.ab", "15"]),
            (["fifteen-chars.a", "nothere.txt"], FILE_ERROR, ["nothere.txt", "No such file"]),
            (["folder"], USAGE, ["folder", "holds no file"]),  # a folder stands for its files
            (["one/same.txt", "two/SAME.TXT"], REFUSED, ["SAME.TXT", "already used"]),
        ]
        for files, code, words in cases:
            with self.subTest(files=files):
                result = self.tool("pack", "-o", "out.arc", *files)
                self.assertRan(result, code)
                self.assertTrue(all(w in result.err for w in words), result.err)
                self.assertNothingWritten("out.arc")
        missing_folder = self.tool("pack", "-o", os.path.join("nowhere", "out.arc"), "fifteen-chars.a")
        self.assertFailed(missing_folder, FILE_ERROR, os.path.join("nowhere", "out.arc") + ":")
        self.assertNotIn("partial", missing_folder.err)  # the output asked for, not a temporary name
        packed = self.tool("pack", "-o", "out.arc", "fifteen-chars.a")
        self.assertRan(packed)
        self.assertEqual(packed.out, "out.arc: 1 entry, 0 images\n")
        self.assertEqual(self.read("out.arc"), archive([(b"fifteen-chars.a", b"ok")]))

    def test_a_bitmap_stored_as_it_is_says_why_in_a_sentence(self):
        rows = rows_from_pixels(2, 2, sample_pixels(2, 2))
        self.write("cut.bmp", bitmap(2, 2, rows)[:-3])
        result = self.tool("pack", "--images", "-o", "c.arc", "cut.bmp")
        self.assertRan(result)
        self.assertEqual(result.err, "velmoth: cut.bmp: stored as it is, not as an image entry: "
                                     "its pixel rows run past the end of the file\n")

    def test_pack_refuses_unsafe_names(self):
        if WINDOWS:
            self.skipTest("such file names cannot be handed to a Windows program")
        for name in ("nul.txt", "tab\tname", "end.", "back\\slash"):
            with self.subTest(name=name):
                self.write(name, b"x")
                self.assertFailed(self.tool("pack", "-o", "u.arc", name), REFUSED, name)
                self.assertNothingWritten("u.arc")

    def test_pack_refuses_data_past_what_offsets_reach(self):
        with open(self.path("huge.bin"), "wb") as f:
            f.truncate(2 ** 31 - 16)  # sparse: the data would end at 2^31
        self.write("small.txt", b"s")
        result = self.tool("pack", "-o", "big.arc", "small.txt", "huge.bin")
        self.assertFailed(result, REFUSED, "huge.bin", "2 GiB")
        self.assertNothingWritten("big.arc")

    def test_pack_keeps_an_existing_archive_unless_forced(self):
        self.write("old.arc", b"previous")
        self.write("a.txt", b"a")
        self.assertFailed(self.tool("pack", "-o", "old.arc", "a.txt"), EXISTS, "old.arc", "--force")
        self.assertEqual(self.read("old.arc"), b"previous")
        self.assertRan(self.tool("pack", "--force", "-o", "old.arc", "a.txt"))
        self.assertEqual(self.read("old.arc"), archive([(b"a.txt", b"a")]))
        self.assertNothingWritten()

    def test_usage_errors_and_a_missing_module(self):
        for args in ([], ["frobnicate"], ["pack", "a.txt"], ["list"], ["list", "--bogus", "x"],
                     ["check"]):
            with self.subTest(args=args):
                result = self.tool(*args)
                self.assertFailed(result, USAGE, "usage")
        self.write("a.arc", archive([]))
        self.assertFailed(self.tool("--module", "no-such-module", "list", "a.arc"), MODULE,
                          "no-such-module")
        self.assertFailed(self.tool("list", "a.arc", "-m", "a.arc"), MODULE, "a.arc")

    def test_module_option_is_a_path_from_the_current_folder(self):
        built = os.path.join(os.path.dirname(TOOL), "VELMOTH.SPI" if WINDOWS else "libvelmoth.so")
        with open(built, "rb") as f:
            self.write("mod.so", f.read())
        # A file of the default module's name here, which is no module: a
        # search path would find the real one beside the tool instead.
        self.write(os.path.basename(built), b"not a module")
        loaded = self.tool("--module", "mod.so", "info")
        self.assertRan(loaded)
        self.assertIn("file type: MORNDALE ARC Archive", loaded.out)
        self.assertFailed(self.tool("--module", os.path.basename(built), "info"), MODULE,
                          os.path.basename(built), "cannot load")


class CommandsTest(ToolCase):
    def test_check_statuses(self):
        self.write("a.arc", archive([(b"x", b"1")]))
        self.write("b.arc", archive([]))
        self.write("c.txt", b"no")
        result = self.tool("check", "a.arc", "b.arc")
        self.assertRan(result, OK)
        self.assertEqual(result.out, "a.arc: archive\nb.arc: archive\n")
        result = self.tool("check", "a.arc", "c.txt")
        self.assertRan(result, NOT_ALL)
        self.assertEqual(result.out, "a.arc: archive\nc.txt: not an archive\n")
        missing = self.tool("check", "a.arc", "gone.arc")
        self.assertFailed(missing, NOT_ALL, "gone.arc")
        quiet = self.tool("check", "-q", "c.txt")
        self.assertRan(quiet, NOT_ALL)
        self.assertEqual(quiet.out + quiet.err, "")
        self.assertRan(self.tool("check"), USAGE)

    def test_absolute_paths_with_slashes_are_paths(self):
        # On Windows an argument that starts with '/' must not be taken for
        # a Windows-style option (Wine reads /tmp/... as a path on its drive).
        self.write("a.txt", b"abc")
        self.assertRan(self.tool("pack", "-o", self.path("abs.arc"), self.path("a.txt")))
        listing = self.tool("list", self.path("abs.arc"))
        self.assertRan(listing)
        self.assertIn("a.txt", listing.out)
        self.assertRan(self.tool("extract", self.path("abs.arc"), "-d", self.path("out")))
        self.assertEqual(self.read("out/a.txt"), b"abc")

    def test_info_shows_the_module_strings(self):
        result = self.tool("info")
        self.assertRan(result)
        self.assertIn("kind: 00AM\n", result.out)
        self.assertIn("pattern: *.arc\n", result.out)
        self.assertIn("file type: MORNDALE ARC Archive\n", result.out)
        self.assertIn("description: MORNDALE ARC Archive Extractor ", result.out)
        if WINDOWS:
            self.assertIn("version: 0.1.0.1\n", result.out)
            self.assertIn("VELMOTH.SPI", result.out)

    def test_help_for_the_tool_and_each_subcommand(self):
        top = self.tool("--help")
        self.assertRan(top)
        for word in ("info", "check", "list", "extract", "pack", "--module", "Exit status"):
            self.assertIn(word, top.out)
        for sub, word in (("info", "information"), ("check", "--quiet"), ("list", "--json"),
                          ("extract", "--force"), ("pack", "--images")):
            with self.subTest(sub=sub):
                result = self.tool(sub, "--help")
                self.assertRan(result)
                self.assertIn("velmoth " + sub, result.out)
                self.assertIn(word, result.out)

    def helps(self):
        """The top --help and each subcommand's, by subcommand ("" the top)."""
        top = self.tool("--help")
        self.assertRan(top)
        listed = top.out[top.out.index("Subcommands:"):top.out.index("Exit status:")]
        helps = {"": top.out}
        for sub in re.findall(r"^  (\w+) {2,}", listed, re.M):
            result = self.tool(sub, "--help")
            self.assertRan(result)
            helps[sub] = result.out
        self.assertIn("extract", helps)
        return helps

    def test_options_take_the_man_pages_value_words(self):
        # Each option of each --help names its value as the man page does
        # (PATH, NAME, SIZE, never CLI11's TEXT), one value a time; each
        # positional by its name alone, a name the man page's synopsis
        # gives; and a synopsis that lists options lists them all.
        with open(os.path.join(ROOT, "docs", "velmoth.1.in"), encoding="utf-8") as f:
            page = f.read()

        def man_options(section):
            found = {}
            for tag in re.findall(r"^\.TP\n(.*)$", section, re.M):
                text = re.sub(r"\\f[BIRP]", "", man_text([tag]))
                words = text.replace(",", " ").split()
                names = [w for w in words if w.startswith("-")]
                self.assertEqual(words[:len(names)], names, tag)
                self.assertLessEqual(len(words) - len(names), 1, tag)
                found[tuple(names)] = words[-1] if len(words) > len(names) else None
            return found

        sections = {"": page[page.index("\n.SH GLOBAL OPTIONS\n"):page.index("\n.SH SUBCOMMANDS\n")]}
        synopses = {}
        for head, body in re.findall(r'^\.SS "?(.*?)"?\n(.*?)(?=^\.SS |^\.SH )', page, re.M | re.S):
            sub = head.split()[0]
            sections[sub] = body
            synopses[sub] = re.sub(r"\\f[BIRP]", "", head).replace("\\-", "-")
        for sub, text in self.helps().items():
            with self.subTest(sub=sub or "velmoth"):
                self.assertIn(sub, sections)
                documented = man_options(sections[sub])
                block = text[text.index("Options:"):]
                helped = {}
                for tag in re.findall(r"^  (-\S*(?: [^ ]\S*)*)", block[:block.find("\n\n")], re.M):
                    names, *rest = tag.split(" ")
                    names = tuple(names.split(","))
                    word = rest[0].split("=")[0] if rest and re.fullmatch(r"[A-Z]+(=\S*)?", rest[0]) \
                        and rest[0] != "REQUIRED" else None
                    self.assertNotIn("...", rest, tag)
                    if sub and names == ("-h", "--help"):
                        continue  # the man page gives it once, with the global options
                    helped[names] = word
                self.assertEqual(helped, documented)
                if not sub:
                    continue
                synopsis = synopses[sub]
                if "[options]" not in synopsis:
                    for names in helped:
                        self.assertTrue(any(re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(n), synopsis)
                                            for n in names), "%s not in %r" % (names, synopsis))
                if "Positionals:" in text:
                    block = text[text.index("Positionals:"):]
                    for tag in re.findall(r"^  (\S+(?: \S+)*?)(?: {2,}|$)", block[:block.find("\n\n")], re.M):
                        name, *rest = tag.split(" ")
                        self.assertTrue(set(rest) <= {"...", "REQUIRED"}, tag)
                        self.assertRegex(synopsis, r"\b%s\b" % name)

    def test_help_lines_and_usage_messages_begin_in_lower_case(self):
        for sub, text in self.helps().items():
            for heading in ("Options:", "Positionals:", "Subcommands:"):
                if heading not in text:
                    continue
                block = text[text.index(heading) + len(heading):]
                lines = block[:block.find("\n\n")].strip("\n").split("\n")
                for i, line in enumerate(lines):
                    entry = re.match(r"  (\S(?:\S| (?! ))*)(?: {2,}(\S.*))?$", line)
                    if not entry:
                        continue  # the rest of an entry's description
                    said = entry.group(2) or lines[i + 1].strip()
                    with self.subTest(sub=sub, entry=entry.group(1)):
                        self.assertRegex(said, r"^[a-z]", line)
        # CLI11's own messages as the tool prints them, and the tool's.
        self.write("a.arc", archive([]))
        for args in ([], ["list", "--bogus", "x"], ["list", "--json=maybe", "a.arc"], ["lst"],
                     ["--charset"], ["extract", "-O", "-d", "x", "a.arc"], ["--charset", "no-such", "list"]):
            with self.subTest(args=args):
                result = self.tool(*args)
                self.assertFailed(result, USAGE)
                message = result.err.split("velmoth: usage: ", 1)[1]
                # A name keeps its letters: "--dir excludes", "FILE is required".
                self.assertRegex(message, r"^([a-z]|--?\w|[A-Z]+\b)", result.err)
                self.assertNotRegex(message, r"^[A-Z][a-z ]", result.err)

    def test_unknown_subcommands_are_named_with_the_nearest(self):
        for args, word, nearest in ((["lst", "a.arc"], "lst", "list"), (["x", "a.arc"], "x", "extract"),
                                    (["-m", "m.so", "extrct"], "extrct", "extract"),
                                    (["frobnicate"], "frobnicate", None)):
            with self.subTest(args=args):
                result = self.tool(*args)
                self.assertFailed(result, USAGE, "unknown subcommand '%s'" % word)
                if nearest:
                    self.assertIn("did you mean '%s'?" % nearest, result.err)
                else:
                    self.assertNotIn("did you mean", result.err)

    def test_unknown_subcommands_after_global_options_with_values(self):
        # Which options take a value is CLI11's to say: the value is never
        # taken for the subcommand, whichever way it is written.
        for args in (["--charset", "utf-8", "lst", "a.arc"], ["--charset=utf-8", "lst", "a.arc"],
                     ["-m", "m.so", "--charset", "latin1", "lst"], ["-mm.so", "lst"],
                     ["--module=m.so", "lst"]):
            with self.subTest(args=args):
                result = self.tool(*args)
                self.assertFailed(result, USAGE, "unknown subcommand 'lst'", "did you mean 'list'?")

    def test_version(self):
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
            version = re.search(r"project\(velmoth VERSION ([0-9.]+)", f.read()).group(1)
        result = self.tool("--version")
        self.assertRan(result)
        self.assertEqual(result.out, "velmoth %s\n" % version)

    def test_each_subcommands_help_lists_the_statuses_it_can_give(self):
        expected = {
            # Memory can run short in any of them (the tool's own).
            "info": {OK, USAGE, MODULE, MEMORY},
            "check": {OK, NOT_ALL, USAGE, MODULE, MEMORY},
            "list": {OK, USAGE, MODULE, MEMORY, NOT_ARCHIVE, FILE_ERROR},
            "extract": {OK, USAGE, MODULE, MEMORY, NOT_ARCHIVE, FILE_ERROR, NOT_FOUND, EXISTS, ENTRY_REFUSED},
            "pack": {OK, USAGE, MEMORY, FILE_ERROR, EXISTS, REFUSED},
        }
        for sub, codes in expected.items():
            with self.subTest(sub=sub):
                result = self.tool(sub, "--help")
                self.assertRan(result)
                section = result.out[result.out.index("Exit status:"):]
                self.assertEqual({int(c) for c in re.findall(r"^  (\d+)  ", section, re.M)}, codes)

    def helped_exit_statuses(self):
        """The exit statuses --help gives, from the tool's one table."""
        top = self.tool("--help")
        self.assertRan(top)
        section = top.out[top.out.index("Exit status:"):]
        return {int(code): meaning for code, meaning in re.findall(r"^  (\d+) +(\S.*)$", section, re.M)}

    def test_guide_exit_statuses_are_the_tools(self):
        # The user's guide's table may say more (the module's result codes),
        # never other: each of its meanings begins with the tool's own words.
        guide = os.path.join(ROOT, "docs", "guide.md")
        with open(guide, encoding="utf-8") as f:
            rows = re.findall(r"^\| (\d+) \| (.+) \|$", f.read(), re.M)
        documented = {int(code): meaning.replace("`", "") for code, meaning in rows}
        helped = self.helped_exit_statuses()
        self.assertEqual(sorted(documented), list(range(len(documented))))
        self.assertEqual(sorted(helped), sorted(documented))
        for code, meaning in helped.items():
            with self.subTest(status=code):
                self.assertTrue(documented[code].startswith(meaning),
                                "guide: %r, --help: %r" % (documented[code], meaning))

    def test_testing_notes_name_every_reason_a_test_skips_for(self):
        # Each reason written into a test (its text up to the first value
        # filled in) stands in docs/testing.md's table of tests that can skip.
        with open(os.path.join(ROOT, "docs", "testing.md"), encoding="utf-8") as f:
            notes = f.read()
        table = notes[notes.index("## Tests that can skip"):]
        following = table.find("\n## ", 1)
        table = table if following < 0 else table[:following]
        tests = os.path.join(ROOT, "tests")
        reasons = []
        for folder, _, files in os.walk(tests):
            for name in files:
                if not name.endswith((".py", ".cpp")):
                    continue
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    text = f.read()
                for said in re.findall(r'skipTest\("((?:[^"\\]|\\.)*)"', text):
                    reasons.append((name, said.split("%")[0]))
                for said in re.findall(r'GTEST_SKIP\(\) << "((?:[^"\\]|\\.)*)"', text):
                    reasons.append((name, said))
        self.assertGreater(len(reasons), 10)  # the patterns still find the tests' skips
        for name, reason in reasons:
            with self.subTest(test=name, reason=reason):
                self.assertIn(reason.strip(), table)

    def test_man_page_exit_statuses_are_the_tools(self):
        # The same rule for the man page's EXIT STATUS: each entry, as text,
        # begins with the tool's own words (its first letter in capitals).
        with open(os.path.join(ROOT, "docs", "velmoth.1.in"), encoding="utf-8") as f:
            page = f.read()
        section = page[page.index("\n.SH EXIT STATUS\n"):]
        section = section[:section.index("\n.SH ", 1)]
        documented = {}
        for entry in section.split("\n.TP\n")[1:]:
            lines = entry.split("\n.PP\n")[0].split("\n")
            code = re.fullmatch(r"\.B (\d+)", lines[0])
            self.assertTrue(code, entry)
            documented[int(code.group(1))] = man_text(lines[1:])
        helped = self.helped_exit_statuses()
        self.assertEqual(sorted(documented), sorted(helped))
        for code, meaning in helped.items():
            with self.subTest(status=code):
                text = documented[code][:1].lower() + documented[code][1:]
                self.assertTrue(text.startswith(meaning), "man page: %r, --help: %r" % (text, meaning))

    def test_exit_status_meanings_start_in_one_column(self):
        top = self.tool("--help")
        self.assertRan(top)
        listed = top.out[top.out.index("Subcommands:"):top.out.index("Exit status:")]
        subcommands = re.findall(r"^  (\w+) {2,}", listed, re.M)
        self.assertIn("extract", subcommands)
        for args in [["--help"]] + [[sub, "--help"] for sub in subcommands]:
            result = self.tool(*args)
            with self.subTest(args=args):
                self.assertRan(result)
                section = result.out[result.out.index("Exit status:"):]
                rows = re.findall(r"^(  \d+ +)\S", section, re.M)
                self.assertGreater(len(rows), 1, section)
                self.assertEqual({len(lead) for lead in rows}, {len(rows[0])}, section)
                self.assertTrue(all(lead.endswith("  ") for lead in rows), section)

    def test_json_listing_escapes_any_name(self):
        self.write("j.arc", archive([(b'q"uote\\\x01\xe9', b"1"), (b"", b"")]))
        # Latin-1 reads every byte as the character of that code point.
        result = self.tool("--charset", "latin1", "list", "--json", "j.arc")
        self.assertRan(result)
        parsed = json.loads(result.out.encode("latin-1").decode("utf-8"))
        self.assertEqual([e["name"] for e in parsed["entries"]], ['q"uote\\\x01\xe9', ""])
        self.assertEqual(parsed["entries"][0]["name_bytes"], b'q"uote\\\x01\xe9'.hex())
        self.assertEqual(parsed["entries"][1]["stored_size"], 0)
        self.assertRan(self.tool("extract", "j.arc", "-d", "out"))
        self.assertEqual(self.read("out/unnamed"), b"")  # an empty entry is an empty file

    def on_a_terminal(self, *args):
        """Runs the tool with standard error on a pseudo-terminal: its exit
        status, what it showed there (Wine's cursor codes taken out: it
        draws each character between them and spaces as cursor moves),
        and how long it took."""
        import pty
        import threading
        import time
        master, slave = pty.openpty()
        chunks = []

        def drain():
            while True:
                try:
                    data = os.read(master, 65536)
                except OSError:  # the other end closed
                    return
                if not data:
                    return
                chunks.append(data)

        reader = threading.Thread(target=drain)
        reader.start()
        started = time.monotonic()
        with tempfile.TemporaryFile() as out:  # not a pipe: see run()
            proc = subprocess.run(RUNNER + [TOOL] + list(args), cwd=self.dir, stdout=out, stderr=slave,
                                  stdin=subprocess.DEVNULL, timeout=300)
        elapsed = time.monotonic() - started
        os.close(slave)
        reader.join(timeout=60)
        os.close(master)
        shown = b"".join(chunks).decode("latin-1")
        shown = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), shown)
        shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown)
        return proc.returncode, shown, elapsed

    def test_progress_on_a_terminal_only(self):
        # Under Wine too: a Unix terminal as standard error is a console there.
        self.write("p.arc", archive([(b"a", b"1"), (b"b", b"2")]))
        code, shown, _ = self.on_a_terminal("extract", "p.arc", "-d", "out")
        self.assertEqual(code, 0)
        self.assertIn("extracting 2/2", shown)

    def test_progress_redraws_about_ten_times_a_second(self):
        if WINDOWS:
            self.skipTest("a Linux pseudo-terminal")
        count = 3000
        self.write("many.arc", archive([(b"f%05d" % i, b"x") for i in range(count)]))
        code, shown, elapsed = self.on_a_terminal("extract", "many.arc", "-d", "out")
        self.assertEqual(code, 0)
        self.assertIn("extracting %d/%d" % (count, count), shown)
        # The bound follows from the time the run took, whatever the machine.
        self.assertLessEqual(shown.count("extracting"), 10 * elapsed + 2, "%.2f s" % elapsed)


# Where a file being written is: unnamed, under a temporary name beside its
# final one, or in the run's own folder (Windows).
UNNAMED, NAMED, OWN_FOLDER = "unnamed", "temporary name", "own folder"


def partial_files(folder):
    return [n for n in os.listdir(folder) if ".velmoth-partial-" in n] if os.path.isdir(folder) else []


class InterruptTest(ToolCase):
    """Interrupts while a file is being written. The tool is held at a known
    step (blocked reading a FIFO, or writing to a full stderr pipe) while its
    file is open, so no timing decides what is tested. Under Wine, SIGINT
    arrives as the console's Ctrl-C event.

    Natively files are made unnamed (O_TMPFILE) and linked into place, so
    nothing at all has a name before the file is complete; each case also
    runs the testing variant with VELMOTH_NO_TMPFILE set, its switch for the
    temporary-name path the tool takes on file systems without unnamed files.
    On Windows a file is written in the run's own folder within the output
    folder, .velmoth-partial-PID, and renamed into place."""

    def modes(self):
        """(environment, where the file being written is)."""
        if WINDOWS:
            return [(None, OWN_FOLDER)]
        return [(None, UNNAMED), (dict(os.environ, VELMOTH_NO_TMPFILE="1"), NAMED)]

    def interrupts(self):
        """(signal, the exit status it must give)."""
        if WINDOWS:
            # Wine ends the process on SIGTERM and SIGHUP without a Windows
            # event to act on; a Ctrl-C exit status 0xC000013A shows as its low byte.
            return [(signal.SIGINT, 0xC000013A & 0xFF)]
        return [(sig, -sig) for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]

    def partial_name(self, final, proc):
        # Under Wine the process id in the name is the Windows one.
        return re.escape(final) + r"\.velmoth-partial-" + (r"\d+" if WINDOWS else str(proc.pid))

    def wait_for_own_folder(self, proc, folder):
        """Waits for the run's own folder in `folder` to hold the file being
        written; returns the folder's name."""
        def holding():
            names = partial_files(self.path(folder))
            return len(names) == 1 and os.listdir(self.path(folder, names[0])) == ["partial"]

        self.wait_until(proc, holding, "a file in the run's own folder")
        (name,) = partial_files(self.path(folder))
        self.assertRegex(name, r"^\.velmoth-partial-\d+$")
        return name

    def start_held_on_stderr(self, *args, env=None):
        """Starts the tool with stderr a full pipe: its first message blocks."""
        read_end, write_end = os.pipe()
        import fcntl
        fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ: one page
        os.set_blocking(write_end, False)
        try:
            while True:
                os.write(write_end, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(write_end, True)
        proc = subprocess.Popen(RUNNER + [program(env)] + list(args), cwd=self.dir, stdout=subprocess.DEVNULL,
                                stderr=write_end, env=env)
        self.addCleanup(self.end, proc)
        os.close(write_end)
        self.addCleanup(os.close, read_end)
        self.held_stderr = read_end
        return proc

    def release_stderr(self):
        """Lets the held tool write on: what it writes is read until it ends."""
        import threading
        drained = []

        def drain():
            while True:
                chunk = os.read(self.held_stderr, 65536)
                if not chunk:
                    break
                drained.append(chunk)

        reader = threading.Thread(target=drain)
        reader.start()
        return lambda: (reader.join(), b"".join(drained))[1]

    def end(self, proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    def wait_until(self, proc, done, what):
        import time
        give_up = time.monotonic() + 60  # a guard against waiting for ever, not a measure
        while not done():
            self.assertIsNone(proc.poll(), "the tool ended before " + what)
            self.assertLess(time.monotonic(), give_up, "still waiting for " + what)
            time.sleep(0.01)

    def open_for_writing_once_read(self, proc, fifo):
        fd = []

        def opened():
            try:
                fd.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))  # fails until a reader is there
            except OSError:
                return False
            return True

        self.wait_until(proc, opened, "the tool opens the FIFO")
        os.set_blocking(fd[0], True)
        return fd[0]

    def wait_for_partial(self, proc, folder):
        self.wait_until(proc, lambda: partial_files(self.path(folder)), "a temporary file")
        (name,) = partial_files(self.path(folder))
        return name

    def wait_for_unnamed(self, proc, folder):
        """Waits until the tool holds a file open in `folder` that has no name there."""
        where = os.path.realpath(self.path(folder)) + "/"

        def unnamed_open():
            fds = "/proc/%d/fd" % proc.pid
            for fd in os.listdir(fds):
                try:
                    target = os.readlink(os.path.join(fds, fd))
                except OSError:
                    continue
                if target.startswith(where) and target.endswith(" (deleted)"):
                    return True
            return False

        self.wait_until(proc, unnamed_open, "an unnamed file in " + folder)

    def wait_for_file(self, proc, folder, final, where):
        """Waits for the file being written; its temporary name must be
        FINAL's, the run's own folder the one name more in `folder`, and an
        unnamed file must leave the folder as it was. Returns what a kill
        leaves in `folder`: the temporary name, the own folder, or None."""
        before = sorted(os.listdir(self.path(folder))) if os.path.isdir(self.path(folder)) else []
        if where == NAMED:
            name = self.wait_for_partial(proc, folder)
            self.assertRegex(name, "^" + self.partial_name(final, proc) + "$")
            return name
        if where == OWN_FOLDER:
            name = self.wait_for_own_folder(proc, folder)
            self.assertEqual(sorted(os.listdir(self.path(folder))), sorted(before + [name]))
            return name
        self.wait_for_unnamed(proc, folder)
        self.assertEqual(sorted(os.listdir(self.path(folder))), before)
        self.assertEqual(partial_files(self.path(folder)), [])
        return None

    def listing_once_settled(self, folder):
        """The names in `folder` once the tool's end has taken effect. Under
        Wine a file marked for deletion goes when the server closes the
        ended process's handles, which can come just after the process is
        reported ended; natively the listing is taken at once."""
        import time
        give_up = time.monotonic() + (10 if WINDOWS else 0)  # a bound, not a measure
        while True:
            names = sorted(os.listdir(self.path(folder)))
            if not names or time.monotonic() >= give_up:
                return names
            time.sleep(0.05)

    def test_interrupted_extract_leaves_nothing(self):
        # The renaming note of 'big:bin' is written while its file is.
        self.write("e.arc", archive([(b"big:bin", b"B" * 100000)]))
        for env, where in self.modes():
            for sig, status in self.interrupts():
                with self.subTest(signal=sig, where=where):
                    shutil.rmtree(self.path("out"), ignore_errors=True)
                    proc = self.start_held_on_stderr("extract", "e.arc", "-d", "out", env=env)
                    self.wait_for_file(proc, "out", "big_bin", where)
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(timeout=60), status)  # natively: ended by the signal itself
                    self.assertEqual(self.listing_once_settled("out"), [])

    def test_killed_extract_leaves_at_most_a_partial_name(self):
        # A kill cannot be caught: a temporary name stays (or the run's own
        # folder, with the one file cut off), an unnamed file goes with the
        # process, so nothing at all is left.
        self.write("e.arc", archive([(b"big:bin", b"B" * 100000)]))
        for env, where in self.modes():
            with self.subTest(where=where):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                proc = self.start_held_on_stderr("extract", "e.arc", "-d", "out", env=env)
                name = self.wait_for_file(proc, "out", "big_bin", where)
                proc.kill()
                proc.wait(timeout=60)
                self.assertEqual(os.listdir(self.path("out")), [name] if name else [])
                if where == OWN_FOLDER:
                    self.assertEqual(os.listdir(self.path("out", name)), ["partial"])

    def test_a_name_taken_while_the_file_is_written_is_never_replaced(self):
        # The name is free when checked; another program takes it while the
        # tool writes (held on its note). The final step must not replace it.
        self.write("e.arc", archive([(b"big:bin", b"B" * 100000)]))
        for env, where in self.modes():
            with self.subTest(where=where):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                proc = self.start_held_on_stderr("extract", "e.arc", "-d", "out", env=env)
                self.wait_for_file(proc, "out", "big_bin", where)
                self.write("out/big_bin", b"mine")
                err = self.release_stderr()
                self.assertEqual(proc.wait(timeout=60), EXISTS)
                self.assertIn(b"exists", err())
                self.assertEqual(self.read("out/big_bin"), b"mine")
                self.assertEqual(sorted(os.listdir(self.path("out"))), ["big_bin"])

    def test_a_taken_name_of_the_own_folder_is_neither_used_nor_removed(self):
        # Every name the run's own folder could have (Wine's process ids are
        # multiples of 4) is taken beforehand by a file or by a link to a
        # folder outside: the run makes its file beside its name instead,
        # and leaves what it did not make as it was.
        if not WINDOWS:
            self.skipTest("no folder of the run's own natively: files are made unnamed")
        self.write("e.arc", archive([(b"big:bin", b"B" * 100000), (b"small", b"s")]))
        os.mkdir(self.path("far"))
        for kind in ("file", "link"):
            with self.subTest(taken_by=kind):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                os.mkdir(self.path("out"))
                taken = [".velmoth-partial-%d" % n for n in range(0, 8192, 4)]
                for name in taken:
                    if kind == "file":
                        self.write(os.path.join("out", name), b"theirs")
                    else:
                        os.symlink(self.path("far"), self.path("out", name))
                proc = self.start_held_on_stderr("extract", "e.arc", "-d", "out")
                beside = re.compile(r"^big_bin\.velmoth-partial-(\d+)$")
                found = []
                self.wait_until(proc, lambda: found.extend(n for n in os.listdir(self.path("out"))
                                                           if beside.match(n)) or found, "the file beside its name")
                self.assertIn(".velmoth-partial-" + beside.match(found[0]).group(1), taken)
                err = self.release_stderr()
                self.assertEqual(proc.wait(timeout=60), OK, err())
                self.assertEqual(sorted(os.listdir(self.path("out"))), sorted(taken + ["big_bin", "small"]))
                self.assertEqual(self.read("out/small"), b"s")
                self.assertEqual(os.listdir(self.path("far")), [])
                for name in taken:
                    if kind == "file":
                        self.assertEqual(self.read(os.path.join("out", name)), b"theirs")
                    else:
                        self.assertEqual(os.readlink(self.path("out", name)), self.path("far"))

    def test_interrupted_pack_leaves_nothing(self):
        if WINDOWS:
            self.skipTest("a Linux FIFO, which Wine's file calls do not read as one")
        self.write("a.txt", b"a" * 1000)
        os.mkfifo(self.path("slow"))
        for (env, where), (sig, status) in itertools.product(self.modes(), self.interrupts()):
            with self.subTest(signal=sig, where=where):
                proc = subprocess.Popen(RUNNER + [program(env), "pack", "-o", "p.arc", "a.txt", "slow"], cwd=self.dir,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
                self.addCleanup(self.end, proc)
                # Held open and never written: pack waits on the FIFO's data
                # once its file being written holds a.txt.
                writer = self.open_for_writing_once_read(proc, self.path("slow"))
                try:
                    self.wait_for_file(proc, ".", "p.arc", where)
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(timeout=60), status)
                finally:
                    os.close(writer)
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.txt", "slow"])


def main_with_preload(set_preload):
    """main() for tests that preload a library into the tool natively:
    --preload PATH, handed to `set_preload` (None when not given)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--preload", help="the library to preload (natively)")
    args, rest = parser.parse_known_args()
    set_preload(os.path.abspath(args.preload) if args.preload else None)
    sys.argv = [sys.argv[0]] + rest
    main()


def main():
    global TOOL, TOOL_TESTING, RUNNER, WINDOWS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--tool-testing", help="the tool's testing variant, with the tests' switches (natively)")
    parser.add_argument("--runner", help="program that runs the tool (Wine)")
    args, rest = parser.parse_known_args()
    TOOL = os.path.abspath(args.tool)
    TOOL_TESTING = os.path.abspath(args.tool_testing) if args.tool_testing else None
    RUNNER = [os.path.abspath(args.runner)] if args.runner else []
    WINDOWS = TOOL.lower().endswith(".exe")
    junit_report.main([sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
