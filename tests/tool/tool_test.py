#!/usr/bin/python3
"""Runs the velmoth tool as a user would: as a process, checking its output,
its exit status and the files it writes. The same tests run against the
native tool and against velmoth.exe under Wine (--runner scripts/wine-run.sh).

Archives, image entries and bitmaps are built here byte by byte, never by the
tool, so that a fault in the tool cannot also shape what it is checked
against."""

import argparse
import io
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

TOOL = None
RUNNER = []
WINDOWS = False

# Exit statuses, as the tool documents them.
OK, NOT_ALL, USAGE, MODULE, MEMORY, NOT_ARCHIVE, FILE_ERROR, NOT_FOUND, EXISTS, REFUSED = range(10)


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


def archive(entries, extra_records=()):
    """Header, the entries' data behind it, the directory at the end.
    `extra_records` are (name, size, offset) records pointing anywhere."""
    body = bytearray()
    records = []
    offset = 16
    for name, data in entries:
        records.append((name, len(data), offset))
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
            not any(ord(c) < 32 or ord(c) == 127 for c in name) and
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
            {"name": "notes.txt", "position": 16, "stored_size": len(text),
             "output_size": len(text), "image": False},
            {"name": "pic.bmp", "position": 16 + len(text), "stored_size": len(image),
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
                self.assertEqual(self.read(out), archive([(name.encode(), data)]))
                self.assertRan(self.tool("extract", out, "-d", "out-" + name))
                self.assertEqual(self.read(os.path.join("out-" + name, name)), data)

    def test_named_extraction_ignores_case_unless_exact(self):
        self.write("n.arc", archive([(b"Readme.TXT", b"first"), (b"other", b"second")]))
        self.assertRan(self.tool("extract", "n.arc", "readme.txt", "-d", "out"))
        self.assertEqual(self.files_under("out"), {"Readme.TXT"})
        self.assertEqual(self.read("out/Readme.TXT"), b"first")

        missing = self.tool("extract", "--exact", "n.arc", "readme.txt", "-d", "exact")
        self.assertFailed(missing, NOT_FOUND, "n.arc", "readme.txt")
        self.assertFalse(os.path.exists(self.path("exact")))


class UnsafeNamesTest(ToolCase):
    UNSAFE = [b"/abs", b"\\root", b"C:drive.txt", b"..", b"../up", b"a..b", b"sub/file",
              b"back\\slash", b"a:stream", b"bell\x07", b"tab\tname", b"dot.", b"space ",
              b"CON", b"nul.txt", b"Com1", b"lpt9.log", b"CONIN$", b"conout$.x", b"aux ",
              b"prn.a.b", b"COM0", b""]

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
        if WINDOWS:
            self.skipTest("links are a Linux matter")
        self.write("outside.txt", b"keep me")
        self.write("l.arc", archive([(b"a.txt", b"new")]))
        os.mkdir(self.path("out"))
        os.symlink(self.path("outside.txt"), self.path("out", "a.txt"))
        self.assertFailed(self.tool("extract", "l.arc", "-d", "out"), EXISTS, "a.txt")
        self.assertRan(self.tool("extract", "--force", "l.arc", "-d", "out"))
        self.assertEqual(self.read("outside.txt"), b"keep me")
        self.assertFalse(os.path.islink(self.path("out", "a.txt")))
        self.assertEqual(self.read("out/a.txt"), b"new")


class DuplicatesTest(ToolCase):
    def test_names_equal_ignoring_case_get_numbered(self):
        image = gt_entry(1, 1, rows_from_pixels(1, 1, [(1, 2, 3)]))
        self.write("d.arc", archive([(b"A.TXT", b"one"), (b"a.txt", b"two"), (b"a.Txt", b"three"),
                                     (b"PIC.BMP", b"plain"), (b"pic", image)]))
        result = self.tool("extract", "d.arc", "-d", "out")
        self.assertRan(result)
        self.assertEqual(self.files_under("out"),
                         {"A.TXT", "a.txt~2", "a.Txt~3", "PIC.BMP", "pic.bmp~2"})
        self.assertEqual([self.read("out/" + n) for n in ("A.TXT", "a.txt~2", "a.Txt~3")],
                         [b"one", b"two", b"three"])
        self.assertEqual(self.read("out/pic.bmp~2"), bitmap(1, 1, rows_from_pixels(1, 1, [(1, 2, 3)])))
        for name in ("a.txt~2", "a.Txt~3", "pic.bmp~2"):
            self.assertIn(name, result.err)

    def test_records_sharing_a_position_are_all_written(self):
        self.write("s.arc", archive([(b"one.txt", b"shared bytes")],
                                    extra_records=[(b"two.txt", 12, 16), (b"three", 5, 16)]))
        result = self.tool("extract", "s.arc", "-d", "out")
        self.assertRan(result)
        self.assertEqual(self.files_under("out"), {"one.txt", "one.txt~2", "one.txt~3"})
        for name in ("one.txt", "one.txt~2", "one.txt~3"):
            self.assertEqual(self.read("out/" + name), b"shared bytes")
        self.assertIn("two.txt", result.err)
        self.assertIn("three", result.err)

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

    def test_pack_refuses_bad_inputs_and_leaves_nothing(self):
        self.write("sixteen-chars.ab", b"x")   # 16 characters
        self.write("fifteen-chars.a", b"ok")   # 15: allowed
        self.write("one/same.txt", b"1")
        self.write("two/SAME.TXT", b"2")
        os.mkdir(self.path("folder"))
        cases = [
            (["sixteen-chars.ab"], REFUSED, ["sixteen-chars.ab", "15"]),
            (["fifteen-chars.a", "nothere.txt"], FILE_ERROR, ["nothere.txt", "No such file"]),
            (["folder"], FILE_ERROR, ["folder", "directory"]),
            (["one/same.txt", "two/SAME.TXT"], REFUSED, ["SAME.TXT", "already used"]),
        ]
        for files, code, words in cases:
            with self.subTest(files=files):
                result = self.tool("pack", "-o", "out.arc", *files)
                self.assertRan(result, code)
                self.assertTrue(all(w in result.err for w in words), result.err)
                self.assertNothingWritten("out.arc")
        self.assertFailed(self.tool("pack", "-o", "nowhere/out.arc", "fifteen-chars.a"), FILE_ERROR,
                          "nowhere")
        self.assertRan(self.tool("pack", "-o", "out.arc", "fifteen-chars.a"))
        self.assertEqual(self.read("out.arc"), archive([(b"fifteen-chars.a", b"ok")]))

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

    def test_readme_exit_statuses_are_the_tools(self):
        # The README's table may say more (the module's result codes), never
        # other: each of its meanings begins with the tool's own words.
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme, encoding="utf-8") as f:
            rows = re.findall(r"^\| (\d+) \| (.+) \|$", f.read(), re.M)
        documented = {int(code): meaning.replace("`", "") for code, meaning in rows}
        top = self.tool("--help")
        self.assertRan(top)
        section = top.out[top.out.index("Exit status:"):]
        helped = {int(code): meaning
                  for code, meaning in re.findall(r"^  (\d+)  (.+)$", section, re.M)}
        self.assertEqual(sorted(documented), list(range(10)))
        self.assertEqual(sorted(helped), sorted(documented))
        for code, meaning in helped.items():
            with self.subTest(status=code):
                self.assertTrue(documented[code].startswith(meaning),
                                "README: %r, --help: %r" % (documented[code], meaning))

    def test_json_listing_escapes_any_name(self):
        self.write("j.arc", archive([(b'q"uote\\\x01\xe9', b"1"), (b"", b"")]))
        result = self.tool("list", "--json", "j.arc")
        self.assertRan(result)
        parsed = json.loads(result.out)
        self.assertEqual([e["name"] for e in parsed["entries"]], ['q"uote\\\x01\xe9', ""])
        self.assertEqual(parsed["entries"][1]["stored_size"], 0)
        self.assertRan(self.tool("extract", "j.arc", "-d", "out"))
        self.assertEqual(self.read("out/unnamed"), b"")  # an empty entry is an empty file

    def test_progress_on_a_terminal_only(self):
        if WINDOWS:
            self.skipTest("a Linux pseudo-terminal")
        import pty
        self.write("p.arc", archive([(b"a", b"1"), (b"b", b"2")]))
        master, slave = pty.openpty()
        proc = subprocess.run(RUNNER + [TOOL, "extract", "p.arc", "-d", "out"], cwd=self.dir,
                              stdout=subprocess.PIPE, stderr=slave, timeout=60)
        os.close(slave)
        shown = os.read(master, 4096).decode("latin-1")
        os.close(master)
        self.assertEqual(proc.returncode, 0)
        self.assertIn("extracting 2/2", shown)


def main():
    global TOOL, RUNNER, WINDOWS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--runner", help="program that runs the tool (Wine)")
    args, rest = parser.parse_known_args()
    TOOL = os.path.abspath(args.tool)
    RUNNER = [os.path.abspath(args.runner)] if args.runner else []
    WINDOWS = TOOL.lower().endswith(".exe")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
