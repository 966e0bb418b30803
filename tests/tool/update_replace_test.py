#!/usr/bin/python3
"""How update replaces its archive on a user's machine, natively and as
velmoth.exe under Wine: two runs at once, an archive replaced from outside,
links (symbolic and hard), permissions and owners, FIFOs as inputs, what a
killed run leaves, and the syncs that make the new archive durable.

Runs the tool as tool_test.py does; with --preload, signal_at_call.c kills
the tool inside a chosen call (natively)."""

import os
import signal
import stat
import subprocess
import threading

import tool_test as tt
from tool_test import EXISTS, FILE_ERROR, OK, USAGE, ToolCase, archive

os.environ["LC_ALL"] = "C.UTF-8"

PRELOAD = None
LINUX_FILES = "owners, permission bits, FIFOs and /proc are Linux's"


def native_only(case, why):
    if tt.WINDOWS:
        case.skipTest(why)


class UpdateReplaceTest(ToolCase):
    def setUp(self):
        super().setUp()
        self.original = archive([(b"a.txt", b"first entry")])
        self.write("a.arc", self.original)

    def names(self, arc):
        result = self.tool("list", arc)
        self.assertRan(result)
        return [line.split()[-1] for line in result.out.splitlines()[1:]]

    def leftovers(self, folder="."):
        return [n for n in os.listdir(self.path(folder)) if ".velmoth-partial-" in n]

    def held_update(self, *args):
        """An update that adds the FIFO 'slow' and waits for its data with
        the archive taken, the listing read and the new file made. Returns
        the process and the FIFO's write end."""
        return tt.start_held_update(self, list(args) + ["a.arc", "slow"], "slow")

    wait_until = tt.InterruptTest.wait_until

    def test_a_second_run_on_a_taken_archive_fails_at_once(self):
        proc, writer = self.held_update()
        try:
            self.write("b.txt", b"second")
            self.write("new.arc", archive([(b"n.txt", b"n")]))
            for args in (["update", "a.arc", "b.txt"], ["pack", "--force", "-o", "a.arc", "b.txt"],
                         ["update", "sl.arc", "b.txt"]):
                with self.subTest(args=args):
                    if "sl.arc" in args and not os.path.lexists(self.path("sl.arc")):
                        os.symlink("a.arc", self.path("sl.arc"))  # the same archive through a link
                    result = self.tool(*args)
                    self.assertFailed(result, FILE_ERROR, "a.arc" if "a.arc" in args else "sl.arc",
                                      "another run is updating it")
        finally:
            out, err = tt.end_held(proc, writer)
        self.assertEqual(proc.returncode, OK, err)
        self.assertEqual(self.names("a.arc"), ["a.txt", "slow"])

    def test_runs_at_once_lose_no_change_they_report_done(self):
        # Whichever way they interleave, a run that says it is done has
        # its entry in the archive; one that is refused says so with status 6.
        runs = 6
        big = os.urandom(1 << 20)
        self.write("a.arc", archive([(b"big%02d.bin" % i, big) for i in range(24)]))
        for i in range(runs):
            self.write("add%d.txt" % i, b"addition %d" % i)
        results = [None] * runs

        def run(i):
            results[i] = self.tool("update", "a.arc", "add%d.txt" % i)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(runs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        names = self.names("a.arc")
        for i, result in enumerate(results):
            with self.subTest(run=i):
                self.assertIn(result.code, (OK, FILE_ERROR), result.err)
                if result.code == OK:
                    self.assertIn("add%d.txt" % i, names)
        self.assertIn(OK, [r.code for r in results])
        self.assertEqual(self.leftovers(), [])

    def test_an_archive_replaced_from_outside_is_never_overwritten(self):
        # Reads of the old archive succeed (its file stays open, its size
        # is kept): only the check at the swap can tell.
        theirs = archive([(b"A.TXT", b"their entry")])  # as long as the original
        self.assertEqual(len(theirs), len(self.original))
        for how in ("renamed over", "rewritten in place"):
            with self.subTest(how=how):
                self.write("a.arc", self.original)
                for name in ("slow", "theirs.arc"):
                    if os.path.lexists(self.path(name)):
                        os.remove(self.path(name))
                proc, writer = self.held_update()
                try:
                    if how == "renamed over":
                        self.write("theirs.arc", theirs)
                        os.rename(self.path("theirs.arc"), self.path("a.arc"))
                    else:
                        with open(self.path("a.arc"), "r+b") as f:
                            f.write(theirs)
                finally:
                    _, err = tt.end_held(proc, writer)
                self.assertEqual(proc.returncode, FILE_ERROR, err)
                self.assertIn(b"replaced or rewritten by someone else", err)
                self.assertEqual(self.read("a.arc"), theirs)
                self.assertEqual(self.leftovers(), [])

    def test_pack_writes_nothing_over_what_changed_meanwhile(self):
        # pack takes its archive as update does and reads a FIFO once the
        # new file is made, before the other inputs: what someone else puts
        # at the name meanwhile stays, an input that grows since it was
        # looked at is not cut short, and pack says that it wrote nothing.
        native_only(self, LINUX_FILES)
        theirs = archive([(b"A.TXT", b"their entry")])
        os.mkfifo(self.path("slow"))

        def put_theirs():
            self.write("theirs.arc", theirs)
            os.rename(self.path("theirs.arc"), self.path("p.arc"))

        def grow():
            with open(self.path("grow.txt"), "ab") as f:
                f.write(b" and more")

        for how, args, meanwhile, told, left in (
                ("made", [], put_theirs, b"by someone else", theirs),
                ("replaced", ["--force"], put_theirs, b"by someone else", theirs),
                ("an input grown", ["grow.txt"], grow, b"grow.txt: grew while packing", None)):
            with self.subTest(how=how):
                if os.path.exists(self.path("p.arc")):
                    os.remove(self.path("p.arc"))
                if how == "replaced":
                    self.write("p.arc", self.original)
                self.write("grow.txt", b"short")
                proc, writer = tt.start_held(self, ["pack", "-o", "p.arc", "slow"] + args, "slow")
                try:
                    meanwhile()
                finally:
                    out, err = tt.end_held(proc, writer)
                self.assertEqual(proc.returncode, FILE_ERROR, err)
                self.assertEqual(out, b"")
                self.assertIn(told, err)
                if left is None:
                    self.assertFalse(os.path.exists(self.path("p.arc")))
                else:
                    self.assertEqual(self.read("p.arc"), left)
                self.assertEqual(self.leftovers(), [])

    def test_a_linked_archive_is_updated_where_the_links_lead(self):
        self.write("b.txt", b"added")
        os.mkdir(self.path("store"))
        os.rename(self.path("a.arc"), self.path("store/real.arc"))
        os.symlink("store/real.arc", self.path("one.arc"))
        os.symlink("one.arc", self.path("two.arc"))  # a link to a link
        self.assertRan(self.tool("update", "two.arc", "b.txt"))
        self.assertEqual(os.readlink(self.path("two.arc")), "one.arc")
        self.assertEqual(os.readlink(self.path("one.arc")), "store/real.arc")
        self.assertEqual(self.names("store/real.arc"), ["a.txt", "b.txt"])
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.leftovers("store"), [])

    def test_standard_input_is_a_usage_error(self):
        self.write("b.txt", b"added")
        result = self.tool("update", "-", "b.txt")
        self.assertFailed(result, USAGE, "standard input")

    def test_what_is_no_regular_file_is_refused(self):
        native_only(self, LINUX_FILES)
        self.write("b.txt", b"added")
        os.mkfifo(self.path("f.arc"))
        os.mkdir(self.path("d.arc"))
        cases = [(["update", "f.arc", "b.txt"], None, "not a regular file"),
                 (["update", "/dev/stdin", "b.txt"], "a.arc", "/dev/stdin"),
                 (["pack", "--force", "-o", "f.arc", "b.txt"], None, "not a regular file"),
                 (["pack", "--force", "-o", "d.arc", "b.txt"], None, "not a regular file")]
        for args, stdin, words in cases:
            with self.subTest(args=args):
                with open(self.path(stdin) if stdin else os.devnull, "rb") as given:
                    proc = subprocess.run([tt.TOOL] + args, cwd=self.dir, stdin=given, capture_output=True,
                                          timeout=60)
                self.assertEqual(proc.returncode, FILE_ERROR, proc.stderr)
                self.assertIn(words.encode(), proc.stderr)
        self.assertEqual(self.read("a.arc"), self.original)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("f.arc")).st_mode))
        self.assertEqual(os.listdir(self.path("d.arc")), [])
        self.assertEqual(self.leftovers(), [])

    def test_hard_links_are_refused_unless_broken(self):
        self.write("b.txt", b"added")
        os.link(self.path("a.arc"), self.path("hard.arc"))
        result = self.tool("update", "a.arc", "b.txt")
        self.assertFailed(result, EXISTS, "a.arc", "2 hard links", "--break-links")
        self.assertEqual(self.read("a.arc"), self.original)
        self.assertRan(self.tool("update", "--break-links", "a.arc", "b.txt"))
        self.assertEqual(self.names("a.arc"), ["a.txt", "b.txt"])
        self.assertEqual(self.read("hard.arc"), self.original)

    def test_a_read_only_archive_stays_read_only(self):
        self.write("b.txt", b"added")
        os.chmod(self.path("a.arc"), 0o444)  # as Windows sees a read-only file too
        self.assertRan(self.tool("update", "a.arc", "b.txt"))
        self.assertEqual(self.names("a.arc"), ["a.txt", "b.txt"])
        self.assertEqual(os.stat(self.path("a.arc")).st_mode & 0o222, 0, "no longer read-only")

    def test_a_new_archive_takes_its_mode_from_the_umask(self):
        native_only(self, LINUX_FILES)
        self.write("b.txt", b"added")
        for mask, mode in ((0o022, 0o644), (0o077, 0o600)):
            with self.subTest(umask=oct(mask)):
                proc = subprocess.run([tt.TOOL, "pack", "-o", "n%o.arc" % mask, "b.txt"], cwd=self.dir,
                                      capture_output=True, timeout=60, umask=mask)
                self.assertEqual(proc.returncode, OK, proc.stderr)
                self.assertEqual(stat.S_IMODE(os.stat(self.path("n%o.arc" % mask)).st_mode), mode)

    def test_a_new_archive_never_replaces_one_made_meanwhile(self):
        proc, writer = tt.start_held(self, ["pack", "-o", "new.arc", "slow"], "slow")
        try:
            self.write("new.arc", self.original)  # theirs, made while pack reads its input
        finally:
            _, err = tt.end_held(proc, writer)
        self.assertEqual(proc.returncode, FILE_ERROR, err)
        self.assertIn(b"made by someone else meanwhile", err)
        self.assertEqual(self.read("new.arc"), self.original)
        self.assertEqual(self.leftovers(), [])

    def test_permissions_and_owner_are_kept(self):
        native_only(self, LINUX_FILES)
        if os.geteuid() != 0:
            self.skipTest("giving a file to another owner needs root")
        os.chmod(self.path("a.arc"), 0o640)
        os.chown(self.path("a.arc"), 1234, 5678)
        self.write("c.txt", b"more")
        self.assertRan(self.tool("update", "a.arc", "c.txt"))
        st = os.stat(self.path("a.arc"))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o640, 1234, 5678))

    def test_an_owner_that_cannot_be_kept_is_told(self):
        native_only(self, LINUX_FILES)
        if os.geteuid() != 0:
            self.skipTest("giving a file to another owner needs root")
        # A user who may write the folder but not give files to the group.
        os.chmod(self.dir, 0o777)
        os.chown(self.path("a.arc"), 1234, 5678)
        os.chmod(self.path("a.arc"), 0o4600)  # set-user-ID, which this user's file must not take
        self.write("b.txt", b"added")
        os.chmod(self.path("b.txt"), 0o644)
        proc = subprocess.run(["setpriv", "--reuid=1234", "--regid=1234", "--clear-groups", tt.TOOL, "update",
                               "a.arc", "b.txt"], cwd=self.dir, capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, OK, proc.stderr)
        self.assertIn(b"not by the old archive's owner and group", proc.stderr)
        st = os.stat(self.path("a.arc"))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o600, 1234, 1234))

    def test_fifo_inputs_are_read_once(self):
        native_only(self, "a Linux FIFO, which Wine's file calls do not read as one")
        os.mkfifo(self.path("ff"))

        def feed():
            with open(self.path("ff"), "wb") as f:
                f.write(b"hello\n")

        feeder = threading.Thread(target=feed)
        feeder.start()
        proc = subprocess.run([tt.TOOL, "update", "a.arc", "ff"], cwd=self.dir, capture_output=True, timeout=60)
        feeder.join()
        self.assertEqual(proc.returncode, OK, proc.stderr)
        # A process substitution's pipe, named by /dev/fd.
        proc = subprocess.run(["bash", "-c", '"$0" update a.arc <(printf piped)', tt.TOOL], cwd=self.dir,
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, OK, proc.stderr)
        result = self.tool("extract", "-O", "a.arc", "ff")
        self.assertEqual(result.out, "hello\n")
        self.assertEqual(len(self.names("a.arc")), 3)

    def test_hangups_ignored_at_start_stay_ignored(self):
        # As nohup starts a run: a hangup neither ends it nor removes its file.
        proc, writer = tt.start_held(self, ["update", "a.arc", "slow"], "slow",
                                     preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        try:
            proc.send_signal(signal.SIGHUP)
        finally:
            _, err = tt.end_held(proc, writer)
        self.assertEqual(proc.returncode, OK, err)
        self.assertEqual(self.names("a.arc"), ["a.txt", "slow"])

    def killed_at(self, at):
        """Runs an update that adds b.txt and is killed by signal_at_call
        at `at` (KIND:TEXT:N); it must end by the kill."""
        if tt.WINDOWS or PRELOAD is None:
            self.skipTest("a Linux preload library kills the tool inside a call")
        env = dict(os.environ, LD_PRELOAD=PRELOAD, SIGNAL_AT_CALL="%s:%d" % (at, signal.SIGKILL))
        proc = subprocess.run([tt.TOOL, "update", "a.arc", "b.txt"], cwd=self.dir, capture_output=True, env=env,
                              timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGKILL, proc.stderr)

    def test_a_leftover_of_a_killed_run_is_removed_by_the_next(self):
        self.write("b.txt", b"added")
        # Killed at the one moment the new archive has a name of its own.
        self.killed_at("name:a.arc.velmoth-partial-:1")
        left = self.leftovers()
        self.assertEqual(len(left), 1)
        self.assertEqual(self.read("a.arc"), self.original)
        # One that a live writer holds stays, and so does a user's file
        # whose name merely begins with the archive's.
        import fcntl
        self.write("a.arc.orig", b"the user's copy")
        self.write("a.arc.velmoth-partial-1", b"being written")
        held = open(self.path("a.arc.velmoth-partial-1"), "rb")
        self.addCleanup(held.close)
        fcntl.flock(held, fcntl.LOCK_EX)
        result = self.tool("update", "a.arc", "b.txt")
        self.assertRan(result)
        self.assertIn("removed '%s'" % left[0], result.err)
        self.assertEqual(self.leftovers(), ["a.arc.velmoth-partial-1"])
        self.assertEqual(self.read("a.arc.orig"), b"the user's copy")
        self.assertEqual(self.names("a.arc"), ["a.txt", "b.txt"])
        # pack -o takes its archive as update does, and tells the same.
        self.write("a.arc.velmoth-partial-2", b"left")
        result = self.tool("pack", "--force", "-o", "a.arc", "b.txt")
        self.assertRan(result)
        self.assertIn("removed 'a.arc.velmoth-partial-2'", result.err)
        self.assertEqual(self.leftovers(), ["a.arc.velmoth-partial-1"])

    def test_a_live_run_keeps_its_file_from_a_later_one(self):
        # A run writing under the temporary name (no unnamed files here)
        # whose archive is swapped for another: the next run takes the
        # other, and must leave the first run's file alone.
        native_only(self, "a Linux FIFO, which Wine's file calls do not read as one")
        os.environ["VELMOTH_NO_TMPFILE"] = "1"
        try:
            proc, writer = self.held_update()
        finally:
            del os.environ["VELMOTH_NO_TMPFILE"]
        try:
            self.wait_until(proc, lambda: self.leftovers(), "the first run's file")
            # Private while it is written: its mode comes from the old
            # archive's only at the end.
            self.assertEqual(stat.S_IMODE(os.stat(self.path(self.leftovers()[0])).st_mode) & 0o077, 0)
            os.rename(self.path("a.arc"), self.path("moved.arc"))
            self.write("a.arc", self.original)
            self.write("b.txt", b"added")
            result = self.tool("update", "a.arc", "b.txt")
            self.assertRan(result)
            self.assertNotIn("removed", result.err)
            self.assertEqual(self.leftovers(), ["a.arc.velmoth-partial-%d" % proc.pid])
        finally:
            _, err = tt.end_held(proc, writer)
        self.assertEqual(proc.returncode, FILE_ERROR, err)  # its archive is not the one it read
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.names("a.arc"), ["a.txt", "b.txt"])

    def test_the_new_archive_is_synced_before_its_name_and_the_folder_after(self):
        self.write("b.txt", b"added")
        # Killed in the first sync: the new file had no name yet.
        self.killed_at("sync:%s/:1" % os.path.realpath(self.dir))
        self.assertEqual(self.read("a.arc"), self.original)
        self.assertEqual(self.leftovers(), [])
        # Killed in the folder's sync: the new archive is in place.
        self.killed_at("sync:%s:2" % os.path.realpath(self.dir))
        self.assertEqual(self.names("a.arc"), ["a.txt", "b.txt"])


def set_preload(path):
    global PRELOAD
    PRELOAD = path


if __name__ == "__main__":
    tt.main_with_preload(set_preload)
