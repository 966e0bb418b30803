#!/usr/bin/python3
"""Archives and file systems made to make the tool lose, multiply or mix up
data: names a folder takes for one file, data shared by many records, an
archive replaced while it is read, and the safety checks of writing files.
Run natively and as velmoth.exe under Wine, as tool_test.py runs.

Where a case needs the tool held at a known step, it is held on a full
pipe (its stdout or stderr), so that no timing decides what is tested."""

import errno
import fcntl
import os
import pty
import resource
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time

import tool_test
from tool_test import ENTRY_REFUSED, EXISTS, FILE_ERROR, ToolCase, archive, partial_files

# Arguments and file names are UTF-8 for the tool and for Wine.
os.environ["LC_ALL"] = "C.UTF-8"

F_SETPIPE_SZ = 1031


def archive_of(body, records):
    """An archive of `body` (the bytes after the header) and a directory of
    (name, size, position) records in the order given."""
    directory = b"".join(name.ljust(16, b"\0") + struct.pack("<II", size, at) for name, size, at in records)
    return b"ARC\0" + struct.pack("<III", len(records), 0, 16 + len(body)) + body + directory


def in_write(pid, fd):
    """Natively: whether the main thread of process `pid` is in a write(2)
    to `fd` now."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return False
    return len(fields) > 1 and fields[0] == "1" and int(fields[1], 16) == fd


class HeldTool:
    """The tool run with one of its streams a pipe of one page, filled
    before it starts: its first write there blocks until `drain` empties it.
    The other stream goes to a file."""

    def __init__(self, case, args, stream, env=None):
        self.read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        os.set_blocking(write_end, False)
        self.filler = 0  # bytes of the pipe taken before the tool writes
        self.taken = 0  # bytes read from it so far
        try:
            while True:
                self.filler += os.write(write_end, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(write_end, True)
        self.other = tempfile.TemporaryFile()
        streams = {"stdout": write_end, "stderr": self.other} if stream == "stdout" else \
            {"stdout": self.other, "stderr": write_end}
        self.proc = subprocess.Popen(tool_test.RUNNER + [tool_test.program(env)] + list(args), cwd=case.dir,
                                     env=env, **streams)
        os.close(write_end)
        case.addCleanup(self.close)
        self.case = case

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.read_end)
        self.other.close()

    def wait_until(self, done, what):
        give_up = time.monotonic() + 60  # a guard against waiting for ever, not a measure
        while not done():
            self.case.assertIsNone(self.proc.poll(), "the tool ended before " + what)
            self.case.assertLess(time.monotonic(), give_up, "still waiting for " + what)
            time.sleep(0.01)

    def blocked_writing(self, fd):
        """Natively: whether the tool is in a write(2) to `fd` now."""
        return in_write(self.proc.pid, fd)

    def read_some(self, n):
        """Reads `n` bytes of the held stream, waiting for them."""
        data = b""
        while len(data) < n:
            ready, _, _ = select.select([self.read_end], [], [], 60)
            self.case.assertTrue(ready, "the tool wrote nothing more")
            chunk = os.read(self.read_end, n - len(data))
            self.case.assertTrue(chunk, "the held stream closed")
            data += chunk
        self.taken += len(data)
        return data

    def drain(self):
        """Empties the held stream until the tool ends: (status, what it
        wrote there not yet read, less the filler, the other stream)."""
        data = b""
        os.set_blocking(self.read_end, False)
        give_up = time.monotonic() + 300
        while True:
            try:
                chunk = os.read(self.read_end, 1 << 16)
                data += chunk
                if chunk:
                    continue
            except BlockingIOError:
                pass
            if self.proc.poll() is not None:
                # What it wrote last; a Wine server it started may hold the
                # pipe open, so the end is not waited for.
                try:
                    data += os.read(self.read_end, 1 << 20)
                except BlockingIOError:
                    pass
                break
            self.case.assertLess(time.monotonic(), give_up, "the tool did not end")
            time.sleep(0.005)
        self.other.seek(0)
        return self.proc.returncode, data[max(0, self.filler - self.taken):], self.other.read()


class SameFileTest(ToolCase):
    """Names that a Windows folder takes for one file: the file system says
    so, not the tool's folding of ASCII letters. Natively (ext4) they are
    distinct files."""

    CASES = [
        ("latin1", ["é.txt", "É.txt"]),
        ("cp932", ["ａ.txt", "Ａ.txt"]),  # full-width letters
        ("latin1", ["abcdefghij.txt", "ABCD~AUF.TXT"]),  # a long name and its 8.3 alias
    ]

    def test_an_entry_never_replaces_a_file_of_the_same_run(self):
        for charset, names in self.CASES:
            with self.subTest(names=names):
                data = [("entry %d of %s" % (i, names[0])).encode() for i in range(len(names))]
                name = "s%d.arc" % self.CASES.index((charset, names))
                out = name + ".out"
                self.write(name, archive([(n.encode(charset), d) for n, d in zip(names, data)]))
                # Into an empty folder, then again over what the first run
                # wrote: --force replaces those files, never this run's own.
                for extra in ([], ["--force"]):
                    result = self.tool("--charset", charset, "extract", *extra, name, "-d", out)
                    self.assertRan(result)
                    files = sorted(os.listdir(self.path(out)))
                    self.assertEqual(len(files), len(names), files)
                    self.assertEqual(sorted(self.read(os.path.join(out, f)) for f in files), sorted(data))
                    self.assertEqual(self.read(os.path.join(out, names[0])), data[0])
                    if tool_test.WINDOWS:
                        numbered = names[1].replace(".", "~2.", 1)
                        self.assertEqual(self.read(os.path.join(out, numbered)), data[1])
                        self.assertIn("written as '%s'" % numbered, result.err.encode("latin-1").decode())
                    else:
                        self.assertEqual(self.read(os.path.join(out, names[1])), data[1])


class SharedDataTest(ToolCase):
    """Records that share their data: written once, then as links or not at
    all, so an archive of a few bytes never writes a disk full."""

    def shared_archive(self):
        return archive([(b"one.txt", b"shared bytes")], extra_records=[(b"two.txt", 12, 16), (b"three.txt", 12, 16)])

    def test_standard_output_gets_shared_data_once(self):
        self.write("s.arc", self.shared_archive())
        result = self.tool("extract", "-O", "s.arc")
        self.assertRan(result, ENTRY_REFUSED)
        self.assertEqual(result.out, "shared bytes")
        refusals = [line for line in result.err.split("\n") if "not written" in line]
        self.assertEqual(len(refusals), 2, result.err)
        for name, line in zip(("'two.txt'", "'three.txt'"), refusals):
            self.assertIn(name, line)
            self.assertIn("'one.txt'", line)
            self.assertIn("--allow-overlap", line)
        again = self.tool("extract", "-O", "--allow-overlap", "s.arc")
        self.assertRan(again)
        self.assertEqual(again.out, "shared bytes" * 3)

    def test_where_no_link_can_be_made_shared_data_are_refused(self):
        # one.txt is written; the tool is then held by the note of b:c's
        # renaming while one.txt is given the links its file system can hold
        # at most, so that the link for two.txt cannot be made.
        self.write("s.arc", archive([(b"one.txt", b"shared bytes"), (b"b:c", b"other")],
                                    extra_records=[(b"two.txt", 12, 16)]))
        held = HeldTool(self, ["extract", "s.arc", "-d", "out"], "stderr")
        held.wait_until(lambda: os.path.exists(self.path("out", "one.txt")), "one.txt is written")
        os.mkdir(self.path("links"))
        for n in range(70000):
            try:
                os.link(self.path("out", "one.txt"), self.path("links", str(n)))
            except OSError as e:
                self.assertEqual(e.errno, errno.EMLINK, e)
                break
        else:
            self.skipTest("the file system at %s takes more than 70,000 links to one file" % self.dir)
        status, err, _ = held.drain()
        err = err.decode("latin-1")
        self.assertEqual(status, ENTRY_REFUSED, err)
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["b_c", "one.txt"])
        (refusal,) = [line for line in err.split("\n") if "not written" in line]
        self.assertIn("'two.txt'", refusal)
        self.assertIn("no link", refusal)
        self.assertIn("--allow-overlap", refusal)


class ChangedArchiveTest(ToolCase):
    """The archive replaced while the tool reads it: the module keeps the
    first one's directory, so every later read would be of other bytes."""

    def first_and_second(self, count=3):
        names = [b"e%02d.txt" % i for i in range(count)]
        first = [(n, b"first archive's %s\n" % n * 3) for n in names]
        # Other order, other sizes.
        second = [(n, b"second %s\n" % n * 7) for n in reversed(names)]
        return first, second

    def test_extract_stops_and_keeps_what_is_complete(self):
        first, second = self.first_and_second()
        first[1] = (b"e:01.txt", first[1][1])  # its renaming note holds the tool
        self.write("chg.arc", archive(first))
        self.write("new.arc", archive(second))
        held = HeldTool(self, ["extract", "chg.arc", "-d", "out"], "stderr")
        held.wait_until(lambda: os.path.exists(self.path("out", "e00.txt")), "the first file")
        os.replace(self.path("new.arc"), self.path("chg.arc"))
        status, err, _ = held.drain()
        err = err.decode("latin-1")
        self.assertEqual(status, FILE_ERROR, err)
        self.assertIn("chg.arc: the archive changed while it was read", err)
        self.assertEqual(os.listdir(self.path("out")), ["e00.txt"])
        self.assertEqual(self.read("out/e00.txt"), first[0][1])

    def test_extract_to_standard_output_stops(self):
        # Rewritten in place, to the same size: only its modification time
        # tells (set an hour back first, so that the clock's grain cannot
        # hide it); or grown in place with its time put back: only its size.
        big = bytes(range(256)) * 4096  # far more than a pipe holds
        data = archive([(b"big.bin", big), (b"next.txt", b"next"), (b"last.txt", b"last")])

        def rewritten(f):
            f.write(archive([(b"next.txt", b"othe"), (b"last.txt", b"LAST"), (b"big.bin", big)]))

        def grown(f):
            f.seek(0, os.SEEK_END)
            f.write(b"more")

        for change in (rewritten, grown):
            with self.subTest(change=change.__name__):
                self.write("chg.arc", data)
                hour_ago = time.time_ns() - 3600 * 10**9
                os.utime(self.path("chg.arc"), ns=(hour_ago, hour_ago))
                held = HeldTool(self, ["extract", "-O", "chg.arc"], "stdout")
                self.assertEqual(held.read_some(held.filler + 1)[held.filler:], big[:1])  # big.bin is being written
                with open(self.path("chg.arc"), "r+b") as f:
                    change(f)
                if change is grown:
                    os.utime(self.path("chg.arc"), ns=(hour_ago, hour_ago))
                status, out, err = held.drain()
                err = err.decode("latin-1")
                self.assertEqual(status, FILE_ERROR, err)
                self.assertEqual(big[:1] + out, big)  # the entry under way is whole, nothing follows
                # Told once: nothing more is read.
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn("the archive changed while it was read", err)

    def test_test_stops(self):
        # Enough entries that `test -v` writes many pages of lines: it is
        # held at one of them with most entries still to read.
        # Replaced by a file of the same size and time: only its identity tells.
        first, _ = self.first_and_second(2000)
        self.write("chg.arc", archive(first))
        self.write("new.arc", archive(list(reversed(first))))
        times = os.stat(self.path("chg.arc"))
        os.utime(self.path("new.arc"), ns=(times.st_atime_ns, times.st_mtime_ns))
        held = HeldTool(self, ["test", "-v", "chg.arc"], "stdout")
        held.read_some(held.filler + 1)
        os.replace(self.path("new.arc"), self.path("chg.arc"))
        status, out, err = held.drain()
        err = err.decode("latin-1")
        self.assertEqual(status, FILE_ERROR, err)
        self.assertIn("the archive changed while it was read", err)
        self.assertLess(out.count(b" ok "), 1990, "held with most entries to read")
        self.assertNotIn(b"BAD", out)
        self.assertIn(b"stopped", out)

    def test_test_without_lines_stops_before_its_summary(self):
        # Without -v a good read tells nothing. The tool is held at the
        # refusals of many entries inside the first one, with a few entries
        # still to read after them, and the archive is replaced: by a copy
        # of it (same bytes, size and time: only its identity tells, and
        # every later read succeeds), or by its first bytes (the later reads
        # fail). The change is told all the same, before a refusal that
        # follows the reads, and no failure of a read.
        good = [(b"e%02d.txt" % i, b"entry %02d\n" % i) for i in range(8)]
        records, at = [], 16
        for name, data in good:
            records.append((name, len(data), at))
            at += len(data)
        inner = [(b"in%03d" % i, 4, 18) for i in range(300)]
        for late, cut in ((False, False), (False, True), (True, False)):
            with self.subTest(late_refusal=late, cut=cut):
                listed = records[:1] + inner + records[1:] + ([(b"late", 4, 27)] if late else [])
                directory = b"".join(n.ljust(16, b"\0") + struct.pack("<II", size, pos) for n, size, pos in listed)
                data = b"ARC\0" + struct.pack("<III", len(listed), 0, at) + b"".join(d for _, d in good) + directory
                self.write("chg.arc", data)
                self.write("new.arc", data[:30] if cut else data)
                times = os.stat(self.path("chg.arc"))
                os.utime(self.path("new.arc"), ns=(times.st_atime_ns, times.st_mtime_ns))
                held = HeldTool(self, ["test", "chg.arc"], "stderr")
                held.read_some(held.filler + 1)  # the refusals are being told
                os.replace(self.path("new.arc"), self.path("chg.arc"))
                status, err, out = held.drain()
                err = err.decode("latin-1")
                self.assertEqual(status, ENTRY_REFUSED, err)  # the first failure
                self.assertIn("'in299' refused", err)
                self.assertIn("the archive changed while it was read", err.splitlines()[-1], err[-300:])  # told last
                self.assertNotIn("file error", err)
                self.assertNotIn("'late'", err)
                self.assertIn(b"stopped", out)
                self.assertNotIn(b"bad", out)


class ThreadsTest(ToolCase):
    """Natively, outputs are made on several threads and named in entry
    order: what a run names, writes, tells and ends with is what one thread
    gives. The testing variant's VELMOTH_EXTRACT_THREADS sets the number
    (one on Windows)."""

    def setUp(self):
        if tool_test.WINDOWS:
            self.skipTest("velmoth.exe extracts on one thread")
        super().setUp()

    def mixed_archive(self):
        """600 entries in which every kind of output comes between plain
        ones: renamed, numbered, refused (overlap, a shared position of
        other sizes), shared data (a link), taken names, the archive's own
        name, larger than what is made ahead."""
        body, records, names = bytearray(), [], []
        for i in range(600):
            name = b"f%03d.txt" % i
            if i % 97 == 5:
                name = b"f:%03d.txt" % i  # renamed
            elif i % 89 == 7:
                name = b"F%03d.TXT" % (i - 1)  # numbered
            elif i == 300:
                name = b"t.arc"  # the archive, by another name in out/
            data = (b"%d " % i) * (700 if i % 50 == 9 else 3)
            if i == 400:
                data = bytes(range(256)) * 5000
            records.append((name, len(data), 16 + len(body)))
            body += data
            if i % 120 == 11:  # shared data, then a position shared with other sizes
                records.append((b"s%03d.txt" % i, len(data), records[-1][2]))
                records.append((b"r%03d.txt" % i, 1, records[-1][2]))
            if i % 150 == 13:  # overlaps the data of the one before
                records.append((b"o%03d.txt" % i, 2, records[-1][2] + 1))
        return archive_of(bytes(body), records)

    def outcome(self, env, fsize=None):
        shutil.rmtree(self.path("out"), ignore_errors=True)
        os.mkdir(self.path("out"))
        os.link(self.path("t.arc"), self.path("out", "t.arc"))
        for taken in ("f020.txt", "f333.txt"):
            self.write("out/" + taken, b"mine")

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))

        proc = subprocess.run([tool_test.program(env), "extract", "t.arc", "-d", "out"], cwd=self.dir, env=env,
                              capture_output=True, preexec_fn=limited if fsize else None, timeout=120)
        files, inodes = {}, {}
        for name in os.listdir(self.path("out")):
            files[name] = self.read("out/" + name)
            inodes.setdefault(os.stat(self.path("out", name)).st_ino, []).append(name)
        links = sorted(sorted(group) for group in inodes.values() if len(group) > 1)
        return proc.returncode, proc.stderr.decode("latin-1"), files, links

    def test_names_messages_and_status_are_one_threads(self):
        self.write("t.arc", self.mixed_archive())
        # With the size of a file limited, writes of the larger entries
        # fail on whichever thread makes them.
        for fsize in (None, 2000):
            with self.subTest(fsize=fsize):
                one = self.outcome(dict(os.environ, VELMOTH_EXTRACT_THREADS="1"), fsize)
                self.assertEqual(one[0], ENTRY_REFUSED, one[1])  # r011.txt, the first failure
                self.assertIn("archive being read", one[1])
                self.assertIn("File too large" if fsize else "written as 'f_005.txt'", one[1])
                self.assertEqual(one[3], [["f011.txt", "s011.txt"], ["f131.txt", "s131.txt"],
                                          ["f251.txt", "s251.txt"], ["f371.txt", "s371.txt"],
                                          ["f491.txt", "s491.txt"]])
                for env in ({}, {"VELMOTH_EXTRACT_THREADS": "4"},
                            {"VELMOTH_EXTRACT_THREADS": "3", "VELMOTH_NO_TMPFILE": "1"}):
                    with self.subTest(env=env):
                        self.assertEqual(self.outcome(dict(os.environ, **env), fsize), one)

    def test_the_testing_variant_runs_the_threads_it_is_given(self):
        # What the comparisons here rest on: the switch reaches the run.
        # The threads are counted while the first message holds the main
        # thread, with thousands of outputs still to make: one where one is
        # asked for, several where four are (left to itself, the tool
        # chooses by the cores it may use, so one of the two differs).
        names = [b"e%04d.txt" % i for i in range(4000)]
        self.write("n.arc", archive([(n, n) for n in names]))
        for threads in (1, 4):
            with self.subTest(threads=threads):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                self.write("out/e0000.txt", b"mine")
                env = dict(os.environ, VELMOTH_EXTRACT_THREADS=str(threads))
                held = HeldTool(self, ["extract", "n.arc", "-d", "out"], "stderr", env=env)
                held.wait_until(lambda: held.blocked_writing(2), "the message")
                running = len(os.listdir("/proc/%d/task" % held.proc.pid))
                status, err, _ = held.drain()
                self.assertEqual(status, EXISTS, err)
                if threads == 1:
                    self.assertEqual(running, 1)
                else:
                    self.assertGreater(running, 1)
                self.assertEqual(len(os.listdir(self.path("out"))), len(names))

    def test_a_change_after_a_message_stops_what_was_fetched_ahead(self):
        # Held by the message of a taken name: the threads have fetched the
        # next entries from the first archive by then. One thread would
        # fetch them after the message, from the second, and stop.
        names = [b"e%03d.txt" % i for i in range(400)]
        self.write("chg.arc", archive([(n, b"first " + n) for n in names]))
        self.write("new.arc", archive([(n, b"second " + n) for n in reversed(names)]))
        self.write("out/e200.txt", b"mine")
        env = dict(os.environ, VELMOTH_EXTRACT_THREADS="4")
        held = HeldTool(self, ["extract", "chg.arc", "-d", "out"], "stderr", env=env)
        held.wait_until(lambda: held.blocked_writing(2), "the message")
        os.replace(self.path("new.arc"), self.path("chg.arc"))
        status, err, _ = held.drain()
        err = err.decode("latin-1")
        self.assertEqual(status, EXISTS, err)
        # The change told once, last: nothing more is read.
        self.assertEqual(err.splitlines(), [
            "velmoth: out/e200.txt: exists (use --force to overwrite)",
            "velmoth: chg.arc: the archive changed while it was read (replaced or rewritten); what was read "
            "from it so far stays, nothing more is read"])
        self.assertEqual(sorted(os.listdir(self.path("out"))), [n.decode() for n in names[:201]])
        for n in names[:200]:
            self.assertEqual(self.read(os.path.join("out", n.decode())), b"first " + n)

    def test_a_change_after_a_progress_line_stops_what_was_fetched_ahead(self):
        # On a terminal a progress line tells as a message does. Held by
        # the first one (the terminal's output stopped, as Ctrl-S stops it),
        # the threads make every output of the window from the first
        # archive. One thread would fetch them after the line, from the
        # second, and stop at the first.
        names = [b"e%03d.txt" % i for i in range(400)]
        self.write("chg.arc", archive([(n, b"first " + n) for n in names]))
        self.write("new.arc", archive([(n, b"second " + n) for n in reversed(names)]))
        os.mkdir(self.path("out"))
        terminal, stderr = pty.openpty()
        self.addCleanup(os.close, terminal)
        os.write(terminal, b"\x13")  # the terminal takes no more output
        env = dict(os.environ, VELMOTH_EXTRACT_THREADS="4")
        proc = subprocess.Popen([tool_test.program(env), "extract", "chg.arc", "-d", "out"], cwd=self.dir, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        os.close(stderr)
        self.addCleanup(lambda: proc.poll() is not None or (proc.kill(), proc.wait()))
        out = os.path.realpath(self.path("out"))

        def made_ahead():
            """The outputs the tool holds open, made unnamed in out/."""
            made = 0
            for fd in os.listdir("/proc/%d/fd" % proc.pid):
                try:
                    made += os.readlink("/proc/%d/fd/%s" % (proc.pid, fd)).startswith(out + "/#")
                except OSError:
                    pass
            return made

        give_up = time.monotonic() + 60  # a guard against waiting for ever, not a measure
        while not (in_write(proc.pid, 2) and made_ahead() >= 64):  # the window's width
            self.assertIsNone(proc.poll(), "the tool ended before its window was made")
            self.assertLess(time.monotonic(), give_up, "still waiting for the window to be made")
            time.sleep(0.01)
        os.replace(self.path("new.arc"), self.path("chg.arc"))
        os.write(terminal, b"\x11")  # and takes it again
        shown = b""
        while True:
            try:
                chunk = os.read(terminal, 1 << 16)
            except OSError:  # the tool's end closed
                break
            if not chunk:
                break
            shown += chunk
        status = proc.wait(timeout=60)
        shown = shown.decode("latin-1")
        self.assertEqual(status, FILE_ERROR, shown)
        self.assertIn("chg.arc: the archive changed while it was read", shown)
        self.assertEqual(os.listdir(out), [])


class TestAsExtractTest(ToolCase):
    """test refuses what extract refuses, with the same status."""

    def test_shared_positions_and_overlaps(self):
        data = bytes(range(40))
        # 'long' is listed larger than the record at its position, whose data
        # the module delivers; 'inner' lies inside 'whole'.
        self.write("h.arc", archive([(b"whole", data)],
                                    extra_records=[(b"long", 60, 16), (b"inner", 10, 26), (b"alias", 40, 16)]))

        def refused(err):
            return sorted(line.split("'")[1] for line in err.split("\n")
                          if "' not written: " in line or "' refused: " in line)

        extract = self.tool("extract", "h.arc", "-d", "out")
        self.assertRan(extract, ENTRY_REFUSED)
        self.assertEqual(refused(extract.err), ["inner", "long"])
        tested = self.tool("test", "-v", "h.arc")
        self.assertRan(tested, ENTRY_REFUSED)
        self.assertEqual(refused(tested.err), ["inner", "long"])
        self.assertIn("2 of 4 entries bad", tested.out)
        allowed = self.tool("test", "--allow-overlap", "h.arc")
        self.assertRan(allowed, ENTRY_REFUSED)
        self.assertEqual(refused(allowed.err), ["long"])


class WriteSafetyTest(ToolCase):
    """The checks that keep existing files, each with the case that breaks
    when the check is weakened."""

    def modes(self):
        """Natively, files are made unnamed where the file system allows
        (then linked into place) and under a temporary name elsewhere:
        both ways, the second as on file systems without unnamed files."""
        if tool_test.WINDOWS:
            return [None]
        return [None, dict(os.environ, VELMOTH_NO_TMPFILE="1")]

    def test_pack_to_a_link_to_nothing(self):
        if tool_test.WINDOWS:
            self.skipTest("Wine shows a link to nothing as no file, and its rename replaces the link")
        self.write("h.txt", b"hello")
        os.symlink("nowhere.arc", self.path("out.arc"))
        for env in self.modes():
            with self.subTest(temporary_name=env is not None):
                proc = subprocess.run([tool_test.program(env), "pack", "-o", "out.arc", "h.txt"], cwd=self.dir, env=env,
                                      capture_output=True)
                self.assertEqual(proc.returncode, EXISTS, proc.stderr)
                self.assertIn(b"out.arc", proc.stderr)
                self.assertEqual(os.readlink(self.path("out.arc")), "nowhere.arc")
                self.assertEqual(partial_files(self.dir), [])

    def test_a_link_in_the_folder_to_the_archive(self):
        self.write("x.arc", archive([(b"x.txt", b"not the archive"), (b"y.txt", b"y")]))
        before = self.read("x.arc")
        os.mkdir(self.path("out"))
        os.symlink(os.path.join("..", "x.arc"), self.path("out", "x.txt"))
        result = self.tool("extract", "--force", "x.arc", "-d", "out")
        self.assertFailed(result, EXISTS, "x.txt", "archive being read")
        self.assertTrue(os.path.islink(self.path("out", "x.txt")))
        self.assertEqual(os.readlink(self.path("out", "x.txt")), os.path.join("..", "x.arc"))
        self.assertEqual(self.read("x.arc"), before)
        self.assertEqual(self.read("out/y.txt"), b"y")

    def test_names_found_taken_when_the_file_is_named(self):
        # A file is made and linked before its name is looked at: what
        # has the name is told when the link fails, in the words and the
        # order of a run that looks first, as every run does where files
        # are made under a temporary name.
        self.write("k.arc", archive([(b"mine.txt", b"1"), (b"k.arc", b"2"), (b"sub", b"3"), (b"gone", b"4"),
                                     (b"a:b", b"5"), (b"new.txt", b"6")]))
        before = self.read("k.arc")
        expected = [("mine.txt", "exists (use --force"), ("k.arc", "archive being read"),
                    ("sub", "exists as a directory"), ("gone", "exists (use --force"), ("a_b", "written as")]
        if tool_test.WINDOWS:  # Wine shows a link to nothing as no file
            del expected[3]
        runs = []
        for env in self.modes():
            with self.subTest(temporary_name=env is not None):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                self.write("out/mine.txt", b"kept")
                os.link(self.path("k.arc"), self.path("out", "k.arc"))
                os.mkdir(self.path("out", "sub"))
                if not tool_test.WINDOWS:
                    os.symlink("nowhere", self.path("out", "gone"))
                if env is None:
                    result = self.tool("extract", "k.arc", "-d", "out")
                else:
                    proc = subprocess.run([tool_test.program(env), "extract", "k.arc", "-d", "out"], cwd=self.dir,
                                          env=env, capture_output=True)
                    result = tool_test.Result(proc.returncode, proc.stdout, proc.stderr)
                self.assertRan(result, EXISTS)
                lines = result.err.splitlines()
                self.assertEqual(len(lines), len(expected), result.err)
                for line, (name, words) in zip(lines, expected):
                    self.assertIn(name, line, result.err)
                    self.assertIn(words, line, result.err)
                self.assertEqual(self.read("out/mine.txt"), b"kept")
                self.assertEqual(self.read("k.arc"), before)
                self.assertEqual(os.listdir(self.path("out", "sub")), [])
                if not tool_test.WINDOWS:
                    self.assertEqual(os.readlink(self.path("out", "gone")), "nowhere")
                self.assertEqual((self.read("out/a_b"), self.read("out/new.txt")), (b"5", b"6"))
                self.assertEqual(partial_files(self.path("out")), [])
                runs.append(lines)
        self.assertEqual(runs, [runs[0]] * len(runs))

    def test_a_name_taken_after_the_checks_is_kept(self):
        # Held by the renaming note of a:b, once its name has been checked
        # and its file made; the name is then taken.
        self.write("t.arc", archive([(b"a:b", b"from the archive")]))
        for env in self.modes():
            with self.subTest(temporary_name=env is not None):
                held = HeldTool(self, ["extract", "t.arc", "-d", "out"], "stderr", env=env)
                if tool_test.WINDOWS:
                    held.wait_until(lambda: partial_files(self.path("out")), "the file is made")
                else:
                    held.wait_until(lambda: held.blocked_writing(2), "the note")
                self.write("out/a_b", b"mine")
                status, err, _ = held.drain()
                self.assertEqual(status, EXISTS, err)
                self.assertIn(b"a_b", err)
                self.assertEqual(self.read("out/a_b"), b"mine")
                self.assertEqual(os.listdir(self.path("out")), ["a_b"])
                os.remove(self.path("out", "a_b"))


class HeldFolderTest(ToolCase):
    """The output folder is held from the start: a folder renamed, or its
    path turned into a link elsewhere, while the tool writes, sends no file
    anywhere but into the folder named at the start. Natively a Linux `mv`
    and `ln -s` do it; under Wine a Windows program's rename is refused
    while the tool runs (a Linux `mv` does not see Wine's share modes)."""

    def fresh_folders(self, *names):
        """The links and folders `names` removed, then `outside` and `o3` made empty."""
        for name in names:
            if os.path.islink(self.path(name)):
                os.remove(self.path(name))
            elif os.path.isdir(self.path(name)):
                shutil.rmtree(self.path(name))
        os.mkdir(self.path("outside"))
        os.mkdir(self.path("o3"))

    COUNT = 20000
    HELD_AT = 5000  # the entry whose renaming note holds the tool

    def entries(self):
        names = [b"f%05d.txt" % i for i in range(self.COUNT)]
        names[self.HELD_AT] = b"a:b"  # written as a_b, with a note
        return [(name, b"entry %d\n" % i) for i, name in enumerate(names)]

    def expected(self):
        return {name.decode().replace(":", "_"): data for name, data in self.entries()}

    def test_a_folder_moved_and_replaced_by_a_link_keeps_every_file(self):
        if tool_test.WINDOWS:
            self.skipTest("a Linux mv does not see Wine's share modes; see the Windows program's rename")
        entries = self.entries()
        # g.txt shares f19999.txt's data: its file is a link made in the folder.
        last_at = 16 + sum(len(data) for _, data in entries[:-1])
        self.write("n.arc", archive(entries, [(b"g.txt", len(entries[-1][1]), last_at)]))
        expected = self.expected()
        expected["g.txt"] = entries[-1][1]
        cases = [
            ("unnamed files", None, [], "o3"),
            ("temporary names", dict(os.environ, VELMOTH_NO_TMPFILE="1"), [], "o3"),
            ("--force over old files", None, ["--force"], "o3"),
            ("-d a link, the link replaced", None, [], "ol"),
        ]
        for label, env, options, named in cases:
            with self.subTest(label):
                self.fresh_folders("o3", "o3.real", "ol", "outside")
                if named == "ol":
                    os.symlink("o3", self.path("ol"))
                if options:
                    for i in (100, 15000):
                        self.write("o3/f%05d.txt" % i, b"old")
                held = HeldTool(self, ["extract"] + options + ["n.arc", "-d", named], "stderr", env=env)
                held.wait_until(lambda: held.blocked_writing(2), "the note")
                if named == "ol":
                    os.remove(self.path("ol"))
                    os.symlink("outside", self.path("ol"))
                else:
                    os.rename(self.path("o3"), self.path("o3.real"))
                    os.symlink("outside", self.path("o3"))
                status, err, _ = held.drain()
                # Every file goes into the folder held, the one named at the start.
                outside = os.listdir(self.path("outside"))
                self.assertEqual(len(outside), 0, "written outside: %s...; %s" % (sorted(outside)[:3], err[-2000:]))
                self.assertEqual(status, 0, err[-2000:])
                real = "o3" if named == "ol" else "o3.real"
                self.assertEqual(len(os.listdir(self.path(real))), len(expected))
                for name in ("f00000.txt", "f00100.txt", "a_b", "f15000.txt", "f19999.txt", "g.txt"):
                    self.assertEqual(self.read(os.path.join(real, name)), expected[name], name)
                self.assertEqual(partial_files(self.path(real)), [])

    def test_pack_writes_its_archive_in_the_folder_held(self):
        if tool_test.WINDOWS:
            self.skipTest("velmoth.exe does not read FIFOs, and a Linux mv does not see Wine's share modes")
        self.write("a.txt", b"a" * 100)
        for env in (None, dict(os.environ, VELMOTH_NO_TMPFILE="1")):
            with self.subTest(temporary_name=env is not None):
                self.fresh_folders("o3", "o3.real", "outside")
                fifo = self.path("fifo.txt")
                if os.path.exists(fifo):
                    os.remove(fifo)
                os.mkfifo(fifo)
                # The FIFO is read once the archive's file is made: the
                # folder is moved while pack waits for it.
                proc = subprocess.Popen([tool_test.program(env), "pack", "-o", "o3/p.arc", "a.txt", "fifo.txt"],
                                        cwd=self.dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                with open(fifo, "wb") as writer:
                    os.rename(self.path("o3"), self.path("o3.real"))
                    os.symlink("outside", self.path("o3"))
                    writer.write(b"from the fifo")
                out, err = proc.communicate(timeout=60)
                self.assertEqual(os.listdir(self.path("outside")), [], err)
                self.assertEqual(proc.returncode, 0, err)
                self.assertEqual(os.listdir(self.path("o3.real")), ["p.arc"])
                listed = self.tool("list", "o3.real/p.arc")
                self.assertRan(listed)
                self.assertIn("fifo.txt", listed.out)

    def test_a_windows_program_cannot_move_the_folder(self):
        if not tool_test.WINDOWS:
            self.skipTest("a Windows program's rename, under Wine; natively see the folder moved and replaced")
        entries = [(b"f%03d.txt" % i, b"entry %d\n" % i) for i in range(200)]
        entries[100] = (b"a:b", b"held")
        self.write("n.arc", archive(entries))
        os.mkdir(self.path("o3"))
        held = HeldTool(self, ["extract", "n.arc", "-d", "o3"], "stderr")
        held.wait_until(lambda: partial_files(self.path("o3")), "the file is made")
        with tempfile.TemporaryFile() as out:
            moved = subprocess.run(tool_test.RUNNER + ["cmd", "/c", "move", "o3", "o3.moved"], cwd=self.dir,
                                   stdout=out, stderr=subprocess.STDOUT, timeout=120)
            out.seek(0)
            said = out.read()
        self.assertFalse(os.path.exists(self.path("o3.moved")), said)
        self.assertNotEqual(moved.returncode, 0, said)
        status, err, _ = held.drain()
        self.assertEqual(status, 0, err)
        self.assertEqual(len(os.listdir(self.path("o3"))), 200)
        self.assertEqual(self.read("o3/f199.txt"), b"entry 199\n")


class FullDiskTest(ToolCase):
    """A disk that fills up stops extract at the first file that cannot be
    written: one line names it and counts what was not written, the status
    is 6, and every file written before it stays whole. The folder is a
    tmpfs (we run as root) that runs out of bytes as a file is written, or
    of files as one is made; the Windows tool writes into it through Wine's
    Z: drive."""

    COUNT = 2000

    def setUp(self):
        super().setUp()
        self.mounted = []

    def tearDown(self):
        for folder in self.mounted:  # before the folder they are in is removed
            subprocess.run(["umount", "-l", folder])
        super().tearDown()

    def mount_full(self, name, options):
        """A tmpfs mounted as the folder `name`, with mount's `options`."""
        full = self.path(name)
        os.mkdir(full)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", full], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a 1 MiB tmpfs here: " + mounted.stderr.decode(errors="replace").strip())
        self.mounted.append(full)

    def test_extract_stops_at_the_first_file_that_finds_no_space(self):
        entries = [(b"f%05d.txt" % i, bytes([65 + i % 26]) * 1000) for i in range(self.COUNT)]
        self.write("n.arc", archive(entries))
        # Out of bytes in a write; out of inodes in the making of a file.
        for full, options in (("full", "size=1m"), ("few", "size=8m,nr_inodes=500")):
            with self.subTest(options=options):
                self.mount_full(full, options)
                result = self.tool("extract", "n.arc", "-d", full + "/out")
                full = self.path(full)
                self.assertRan(result, FILE_ERROR)
                written = sorted(os.listdir(os.path.join(full, "out")))
                self.assertGreater(len(written), 0, "the disk took no file at all")
                self.assertLess(len(written), self.COUNT, "the disk took every file")
                # The files written are the first ones, each whole; nothing else is there.
                self.assertEqual(written, [name.decode() for name, _ in entries[:len(written)]])
                for name, data in entries[:len(written)]:
                    with open(os.path.join(full, "out", name.decode()), "rb") as f:
                        self.assertEqual(f.read(), data, name)
                lines = result.err.strip("\n").split("\n")
                self.assertEqual(len(lines), 1, result.err[:2000])
                self.assertIn(entries[len(written)][0].decode(), lines[0])
                self.assertIn("No space left on device", lines[0])
                self.assertIn("%d of %d entries not written" % (self.COUNT - len(written), self.COUNT), lines[0])


if __name__ == "__main__":
    tool_test.main()
