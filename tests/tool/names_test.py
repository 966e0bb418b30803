#!/usr/bin/python3
"""The tool's names as text (--charset) and the habits of archive-tool users
(extract -O, test, wildcards, several archives, -C, '-' for stdin), run as
tool_test.py runs the tool: natively, and as velmoth.exe under Wine.

Archives are written here byte by byte with tool_test's builders; the CP932
bytes of each name are spelled out, not computed by the code under test."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import tool_test
from tool_test import (EXISTS, FILE_ERROR, MODULE, NOT_FOUND, OK, REFUSED, USAGE, ToolCase, archive,
                       bitmap, gt_entry, rows_from_pixels, sample_pixels)

# Arguments and file names are UTF-8 for the tool and for Wine.
os.environ["LC_ALL"] = "C.UTF-8"

# Entry names in CP932, with their text.
KANJI = (b"\x89\xe6\x91\x9c.txt", "画像.txt")
HALF_KATAKANA = (b"\xb6\xc5.txt", "ｶﾅ.txt")
A_KATAKANA = (b"\x83\x41.txt", "ア.txt")     # second byte 'A'
DI_KATAKANA = (b"\x83\x61.txt", "ヂ.txt")    # second byte 'a': the module's folding makes it ア
BACKSLASH_SECOND = (b"\x95\x5c.txt", "表.txt")  # second byte 0x5C, a backslash in ASCII
CP932_NAMES = [DI_KATAKANA, KANJI, HALF_KATAKANA, A_KATAKANA, BACKSLASH_SECOND]
# Not valid CP932: a lead byte before '.', and a lead byte at the end.
INVALID = [(b"bad\x81.txt", "bad\\x81.txt", "bad\ufffd.txt", "bad_.txt"),
           (b"end\x82", "end\\x82", "end\ufffd", "end_"),
           (b"\x80x.txt", "\\x80x.txt", "\ufffdx.txt", "_x.txt")]  # no character, on either target


def run_with(args, cwd, stdin=None, env=None):
    """Like tool_test.run, with standard input from `stdin` (bytes)."""
    with tempfile.TemporaryFile() as inp, tempfile.TemporaryFile() as out, \
            tempfile.TemporaryFile() as err:
        inp.write(stdin or b"")
        inp.seek(0)
        proc = subprocess.run(tool_test.RUNNER + [tool_test.TOOL] + list(args), cwd=cwd, stdin=inp,
                              stdout=out, stderr=err, timeout=300, env=env)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read()


class NamesCase(ToolCase):
    def utf8(self, result):
        """The output as the UTF-8 it must be."""
        return result.out.encode("latin-1").decode("utf-8")


class CharsetTest(NamesCase):
    def test_under_wine_a_locale_without_the_name_is_named_with_the_fix(self):
        # Wine makes Unix names in its locale's charset; the C locale has
        # no kanji, so the file cannot be made, and the message says why.
        if not tool_test.WINDOWS:
            self.skipTest("Wine's Unix locale")
        self.write("k.arc", archive([(b"\x89\xe6\x91\x9c.txt", b"kanji"), (b"plain.txt", b"ascii")]))
        env = dict(os.environ, VELMOTH_WINE_LOCALE="C")
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.run(tool_test.RUNNER + [tool_test.TOOL, "extract", "k.arc", "-d", "out"], cwd=self.dir,
                                  env=env, stdout=out, stderr=err, timeout=120)
            err.seek(0)
            message = err.read().decode("utf-8", "replace")
        self.assertEqual(proc.returncode, FILE_ERROR, message)
        self.assertIn("cannot be made", message)
        self.assertIn("the locale 'C' has no characters for this name: run it with LC_ALL=C.UTF-8", message)
        self.assertEqual(self.read("out/plain.txt"), b"ascii")  # only that name fails
        self.assertEqual(message.count("LC_ALL=C.UTF-8"), 1, message)

    def write_cp932_archive(self):
        entries = [(raw, text.encode("utf-8")) for raw, text in CP932_NAMES]
        entries += [(raw, b"invalid %d" % i) for i, (raw, _, _, _) in enumerate(INVALID)]
        self.write("jp.arc", archive(entries))

    def test_cp932_names_are_listed_decoded_and_invalid_bytes_escaped(self):
        self.write_cp932_archive()
        listed = self.tool("list", "jp.arc")
        self.assertRan(listed)
        names = [line.split(None, 4)[4] for line in self.utf8(listed).strip("\n").split("\n")[1:]]
        self.assertEqual(names, [t for _, t in CP932_NAMES] + [shown for _, shown, _, _ in INVALID])

        as_json = self.tool("list", "--json", "jp.arc")
        self.assertRan(as_json)
        entries = json.loads(self.utf8(as_json))["entries"]
        self.assertEqual([(e["name"], e["name_bytes"]) for e in entries],
                         [(t, raw.hex()) for raw, t in CP932_NAMES] +
                         [(replaced, raw.hex()) for raw, _, replaced, _ in INVALID])

    def test_cp932_names_are_extracted_and_typed_back(self):
        self.write_cp932_archive()
        result = self.tool("extract", "jp.arc", "-d", "out")
        self.assertRan(result)
        self.assertEqual(self.files_under("out"),
                         {t for _, t in CP932_NAMES} | {written for _, _, _, written in INVALID})
        for _, text in CP932_NAMES:
            self.assertEqual(self.read(os.path.join("out", text)), text.encode("utf-8"))
        # Each renaming is reported, with the charset named.
        err = result.err.encode("latin-1").decode("utf-8")
        self.assertEqual(len(err.strip("\n").split("\n")), len(INVALID), err)
        for _, shown, _, written in INVALID:
            self.assertIn(shown, err)
            self.assertIn(written, err)
        self.assertIn("cp932", err)

        # A name as list shows it finds its own entry, also where the
        # module's case folding of second bytes would take another.
        for i, (_, text) in enumerate(CP932_NAMES):
            with self.subTest(name=text):
                target = "one-%d" % i
                self.assertRan(self.tool("extract", "jp.arc", text, "-d", target))
                self.assertEqual(self.files_under(target), {text})
                self.assertEqual(self.read(os.path.join(target, text)), text.encode("utf-8"))

    def test_a_name_as_list_shows_it_finds_its_entry(self):
        # CP932 has two codes for some characters: ED 40 and FA 5C are both
        # U+7E8A, 87 90 and 81 E0 both U+2252. Literal '*' and '?' are
        # escaped; an invalid byte is typed as list shows it.
        entries = [(b"\xed\x40.txt", b"nec"), (b"\x87\x90.txt", b"row 13"), (b"a*b.txt", b"star"),
                   (b"a?b.txt", b"question"), (b"axb.txt", b"x"), (b"bad\x81.txt", b"invalid"),
                   (b"back\\x", b"backslash")]
        self.write("two.arc", archive(entries))
        listed = self.tool("list", "two.arc")
        self.assertRan(listed)
        shown = [line.split(None, 4)[4] for line in self.utf8(listed).strip("\n").split("\n")[1:]]
        self.assertEqual(shown[:2], ["\u7e8a.txt", "\u2252.txt"])
        cases = [(shown[0], [], b"nec"), (shown[1], [], b"row 13"), (shown[5], [], b"invalid"),
                 (shown[6], [], b"backslash"),
                 ("a\\*b.txt", [], b"star"), ("A\\?B.TXT", [], b"question"), ("a\\*b.txt", ["--exact"], b"star"),
                 ("a*b.txt", [], b"starquestionx")]
        for name, options, expected in cases:
            with self.subTest(name=name, options=options):
                code, out, err = run_with(["extract", "-O"] + options + ["two.arc", name], cwd=self.dir)
                self.assertEqual((code, err, out), (OK, b"", expected))
        self.assertRan(self.tool("extract", "two.arc", "a\\*b.txt", "-d", "one"))
        self.assertEqual(self.files_under("one"), {"a_b.txt"})

    def test_round_trips_in_other_charsets(self):
        cases = [("utf-8", ["é.txt", "日本.txt", "ß"]),
                 ("latin1", ["é.txt", "ÿ.bin", "Ä"])]
        for charset, names in cases:
            with self.subTest(charset=charset):
                folder = "in-" + charset
                for name in names:
                    self.write(os.path.join(folder, name), name.encode("utf-8"))
                arc = charset + ".arc"
                self.assertRan(self.tool("--charset", charset, "pack", "-o", arc,
                                         *[os.path.join(folder, n) for n in names]))
                encoding = "latin-1" if charset == "latin1" else "utf-8"
                self.assertEqual(self.read(arc), archive([(n.encode(encoding), n.encode("utf-8"))
                                                          for n in names]))
                listed = self.tool("--charset", charset, "list", "--json", arc)
                self.assertRan(listed)
                self.assertEqual([e["name"] for e in json.loads(self.utf8(listed))["entries"]], names)
                out = "out-" + charset
                self.assertRan(self.tool("--charset", charset, "extract", arc, "-d", out))
                self.assertEqual(self.files_under(out), set(names))
                self.assertRan(self.tool("--charset", charset, "extract", arc, names[0], "-d", out + "-1"))
                self.assertEqual(self.files_under(out + "-1"), {names[0]})

    def test_names_the_charset_cannot_hold(self):
        self.write("é.txt", b"e")
        self.write("画像画像画像画像.txt", b"long")  # 20 bytes in CP932
        for name, words in (("é.txt", ["é.txt", "cp932", "--charset"]),
                            ("画像画像画像画像.txt", ["15", "cp932", "--charset"])):
            with self.subTest(name=name):
                result = self.tool("pack", "-o", "x.arc", name)
                self.assertRan(result, REFUSED)
                err = result.err.encode("latin-1").decode("utf-8")
                for word in words:
                    self.assertIn(word, err)
                self.assertFalse(os.path.exists(self.path("x.arc")))
        self.write("jp.arc", archive([(KANJI[0], b"1")]))
        missing = self.tool("extract", "jp.arc", "é.txt", "-d", "out")
        self.assertRan(missing, NOT_FOUND)
        self.assertIn("cp932", missing.err)

    def test_archive_paths_of_any_characters(self):
        # Under Wine the module's ANSI code page cannot spell these: the
        # tool passes the short name.
        self.write("画像 フォルダ/表.arc", archive([(KANJI[0], b"k")]))
        path = os.path.join("画像 フォルダ", "表.arc")
        self.assertRan(self.tool("check", path))
        listed = self.tool("list", "--json", path)
        self.assertRan(listed)
        parsed = json.loads(self.utf8(listed))
        self.assertEqual((parsed["archive"], parsed["entries"][0]["name"]), (path, KANJI[1]))
        self.assertRan(self.tool("extract", path, KANJI[1], "-d", "出力"))
        self.assertEqual(self.read(os.path.join("出力", KANJI[1])), b"k")

    def test_control_characters_are_escaped_and_never_reach_file_names(self):
        # What a terminal or a text layout acts on: C1 controls (U+009B is a
        # terminal's CSI), DEL, and the bidirectional overrides and isolates,
        # which can make an .exe look like a .txt.
        cases = [("latin1", b"csi\x9b2J.txt", "csi\\u009B2J.txt", "csi_2J.txt"),
                 ("latin1", b"nel\x85.txt", "nel\\u0085.txt", "nel_.txt"),
                 ("latin1", b"del\x7f.txt", "del\\x7F.txt", "del_.txt"),
                 ("utf-8", "evil\u202etxt.exe".encode(), "evil\\u202Etxt.exe", "evil_txt.exe"),
                 ("utf-8", "iso\u2066x\u2069.txt".encode(), "iso\\u2066x\\u2069.txt", "iso_x_.txt"),
                 ("utf-8", "rlo\u202d.txt".encode(), "rlo\\u202D.txt", "rlo_.txt")]
        for i, (charset, raw, shown, written) in enumerate(cases):
            with self.subTest(name=shown):
                arc = "c%d.arc" % i
                self.write(arc, archive([(raw, b"data")]))
                listed = self.tool("--charset", charset, "list", arc)
                self.assertRan(listed)
                self.assertEqual(self.utf8(listed).strip("\n").split("\n")[1].split(None, 4)[4], shown)
                as_json = self.tool("--charset", charset, "list", "--json", arc)
                self.assertRan(as_json)
                self.assertIn(shown.replace("\\x7F", "\\u007F"), self.utf8(as_json))  # escaped in the raw text
                self.assertEqual(json.loads(self.utf8(as_json))["entries"][0]["name"],
                                 raw.decode("latin-1" if charset == "latin1" else "utf-8"))
                out = "out%d" % i
                result = self.tool("--charset", charset, "extract", arc, "-d", out)
                self.assertRan(result)
                self.assertEqual(self.files_under(out), {written})
                self.assertIn("control character", result.err)
                self.assertIn(written, result.err)

    def test_overlong_utf8_is_invalid(self):
        # '/' and NUL spelled in two bytes: never a character, never a slash.
        self.write("o.arc", archive([(b"a\xc0\xafb", b"1"), (b"z\xe0\x80\x80", b"2")]))
        listed = self.tool("--charset", "utf-8", "list", "o.arc")
        self.assertRan(listed)
        self.assertEqual([line.split(None, 4)[4] for line in listed.out.strip("\n").split("\n")[1:]],
                         ["a\\xC0\\xAFb", "z\\xE0\\x80\\x80"])
        result = self.tool("--charset", "utf-8", "extract", "o.arc", "-d", "out")
        self.assertRan(result)
        self.assertEqual(self.files_under("out"), {"a__b", "z___"})
        self.assertIn("not valid utf-8", result.err)

    def test_unknown_charsets_are_usage_errors(self):
        self.write("a.arc", archive([(b"a", b"1")]))
        for name in ("no-such-charset", "cp99999"):
            with self.subTest(name=name):
                self.assertFailed(self.tool("--charset", name, "list", "a.arc"), USAGE, name)


class HabitsTest(NamesCase):
    def image_archive(self):
        rows = rows_from_pixels(3, 2, sample_pixels(3, 2))
        self.write("m.arc", archive([(b"notes.txt", b"some text\n"), (b"pic", gt_entry(3, 2, rows)),
                                     (b"img01.bmp", b"1"), (b"IMG02.bmp", b"2"), (b"img10.bmp", b"10")]))
        return bitmap(3, 2, rows)

    def test_extract_to_stdout(self):
        picture = self.image_archive()
        for args, expected in ((["m.arc"], b"some text\n" + picture + b"1210"),
                               (["m.arc", "pic", "notes.txt"], b"some text\n" + picture)):
            with self.subTest(args=args):
                code, out, err = run_with(["extract", "-O"] + args, cwd=self.dir)
                self.assertEqual((code, err), (OK, b""))
                self.assertEqual(out, expected)
        self.assertEqual(sorted(os.listdir(self.dir)), ["m.arc"])
        self.assertFailed(self.tool("extract", "--stdout", "m.arc", "-d", "out"), USAGE, "usage")

    def test_wildcards_match_decoded_names(self):
        self.image_archive()
        self.assertRan(self.tool("extract", "m.arc", "img??.bmp", "-d", "any"))
        self.assertEqual(self.files_under("any"), {"img01.bmp", "IMG02.bmp", "img10.bmp"})
        self.assertRan(self.tool("extract", "--exact", "m.arc", "img??.bmp", "-d", "exact"))
        self.assertEqual(self.files_under("exact"), {"img01.bmp", "img10.bmp"})
        # A pattern or name that finds nothing fails; the others are still written.
        result = self.tool("extract", "m.arc", "*.zip", "notes.*", "-C", "some")
        self.assertFailed(result, NOT_FOUND, "*.zip")
        self.assertEqual(self.files_under("some"), {"notes.txt"})
        # '?' is one character, a double-byte one too.
        self.write("jp.arc", archive([(KANJI[0], b"k"), (b"\x89\xe6.txt", b"one")]))
        self.assertRan(self.tool("extract", "jp.arc", "画?.txt", "-d", "jp"))
        self.assertEqual(self.files_under("jp"), {"画像.txt"})

    def test_test_reads_every_entry(self):
        self.image_archive()
        result = self.tool("test", "m.arc")
        self.assertRan(result)
        self.assertEqual(result.out, "m.arc: 5 entries, all good\n")
        verbose = self.tool("test", "--verbose", "m.arc")
        self.assertRan(verbose)
        self.assertEqual(verbose.out.split("\n")[:3], ["m.arc:", "  ok   notes.txt", "  ok   pic"])
        # Each archive is tested; the status is the first failure's. (The
        # checks of a delivered block are unit tests: this module delivers
        # nothing that fails them.)
        self.write("text.txt", b"not an archive")
        several = self.tool("test", "m.arc", "missing.arc", "text.txt", "m.arc")
        self.assertRan(several, FILE_ERROR)
        self.assertEqual(several.out, "m.arc: 5 entries, all good\n" * 2)
        self.assertIn("missing.arc", several.err)
        self.assertIn("text.txt: not an archive", several.err)

    def test_several_archives_are_listed_each_under_its_name(self):
        self.write("a.arc", archive([(b"one", b"1")]))
        self.write("b.arc", archive([(b"two", b"22"), (b"three", b"333")]))
        text = self.tool("list", "a.arc", "b.arc")
        self.assertRan(text)
        blocks = text.out.split("\n\n")
        self.assertEqual([b.split("\n")[0] for b in blocks], ["a.arc:", "b.arc:"])
        self.assertIn("one", blocks[0])
        self.assertIn("three", blocks[1])
        lines = self.tool("list", "--json", "a.arc", "gone.arc", "b.arc")
        self.assertRan(lines, FILE_ERROR)
        parsed = [json.loads(line) for line in lines.out.strip("\n").split("\n")]
        self.assertEqual([(p["archive"], [e["name"] for e in p["entries"]]) for p in parsed],
                         [("a.arc", ["one"]), ("b.arc", ["two", "three"])])

    def test_standard_input_as_the_archive(self):
        picture = self.image_archive()
        data = self.read("m.arc")
        os.mkdir(self.path("tmp"))
        env = dict(os.environ, TMPDIR=self.path("tmp"), TMP=self.path("tmp"), TEMP=self.path("tmp"))
        code, out, err = run_with(["list", "--json", "-"], cwd=self.dir, stdin=data, env=env)
        self.assertEqual((code, err), (OK, b""))
        self.assertEqual(json.loads(out)["archive"], "-")
        code, out, err = run_with(["extract", "-O", "-", "pic"], cwd=self.dir, stdin=data, env=env)
        self.assertEqual((code, err, out), (OK, b"", picture))
        code, out, err = run_with(["check", "-"], cwd=self.dir, stdin=data, env=env)
        self.assertEqual((code, out.replace(b"\r\n", b"\n")), (OK, b"-: archive\n"))
        code, out, err = run_with(["test", "-", "-"], cwd=self.dir, stdin=data, env=env)
        self.assertEqual(code, USAGE, err)
        code, out, err = run_with(["list", "-"], cwd=self.dir, stdin=b"not an archive", env=env)
        self.assertEqual(code, tool_test.NOT_ARCHIVE)
        self.assertTrue(err.startswith(b"velmoth: -: "), err)
        if not tool_test.WINDOWS:  # Wine keeps its temporary files in the prefix
            self.assertEqual(os.listdir(self.path("tmp")), [])

    def test_standard_input_copy_is_removed_on_a_signal(self):
        if tool_test.WINDOWS:
            self.skipTest("POSIX signals; Wine's temporary folder is inside its prefix")
        os.mkdir(self.path("tmp"))
        env = dict(os.environ, TMPDIR=self.path("tmp"))
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                proc = subprocess.Popen([tool_test.TOOL, "list", "-"], cwd=self.dir, env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                proc.stdin.write(b"ARC\0")
                proc.stdin.flush()
                deadline = time.monotonic() + 30
                while not os.listdir(self.path("tmp")) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual(len(os.listdir(self.path("tmp"))), 1)
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=30), -sig)
                proc.stdin.close()
                self.assertEqual(os.listdir(self.path("tmp")), [])

    def test_help_shows_the_new_options(self):
        for sub, words in (("list", ["--json", "--charset"]), ("test", ["--verbose"]),
                           ("extract", ["--stdout", "-C", "--exact", "pattern"]),
                           ("pack", ["--charset"])):
            with self.subTest(sub=sub):
                result = self.tool(sub, "--help")
                self.assertRan(result)
                for word in words:
                    self.assertIn(word, result.out)


if __name__ == "__main__":
    tool_test.main()
