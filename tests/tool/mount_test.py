#!/usr/bin/python3
"""velmoth mount, run as a user runs it: the archive mounted on an empty
folder, read with ordinary file calls and Pillow, and set against what
extract writes. Needs /dev/fuse and the right to mount; where either is
missing every test is skipped with the reason."""

import argparse
import contextlib
import ctypes
import errno
import mmap
import os
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import junit_report

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_test as tt  # noqa: E402  (archives and bitmaps written byte by byte)

MOUNT_POINT, CANNOT_MOUNT, ENTRY_REFUSED = 10, 11, 12


def mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def mount_processes(path):
    """Processes of the tool that name `path` on their command line."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if os.fsencode(tt.TOOL) in args and os.fsencode(path) in args and b"mount" in args:
            found.append(int(pid))
    return found


def wait_for(condition, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def resident(path):
    """(pages of `path` in the kernel's page cache, pages in all), asked of
    the kernel with mincore, which reads nothing of the file."""
    size = os.path.getsize(path)
    pages = (size + mmap.PAGESIZE - 1) // mmap.PAGESIZE
    if size == 0:
        return 0, 0
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                          ctypes.c_long]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
    fd = os.open(path, os.O_RDONLY)
    try:
        at = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if at in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "mmap of " + path)
        try:
            flags = ctypes.create_string_buffer(pages)
            if libc.mincore(at, size, flags) != 0:
                raise OSError(ctypes.get_errno(), "mincore of " + path)
            return sum(b & 1 for b in flags.raw), pages
        finally:
            libc.munmap(at, size)
    finally:
        os.close(fd)


def wait_until_stored(case, names):
    """Waits until each file of `names` (in listing order) is whole in the
    page cache, as the mount stores files ahead of a reader once their
    folder is listed. Each probe opens a file, as a reader does, so none is
    probed before those listed ahead of it are stored."""
    for name in names:
        path = case.path("mnt", name)
        case.assertTrue(wait_for(lambda: resident(path)[0] == resident(path)[1]), (name, resident(path)))


def unmount(path):
    subprocess.run(["fusermount3", "-u", "-z", path], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


SKIP_REASON = None
HOLD = None  # hold_at_open.c built
NO_THREADS = None  # no_threads.c built


def probe():
    """Why mounting cannot be tested here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    with tempfile.TemporaryDirectory(prefix="velmoth-probe-") as d:
        with open(os.path.join(d, "p.arc"), "wb") as f:
            f.write(tt.archive([(b"a", b"1")]))
        os.mkdir(os.path.join(d, "m"))
        result = tt.run("mount", "p.arc", "m", cwd=d)
        if result.code != 0:
            return "cannot mount here: " + result.err.strip()
        unmount(os.path.join(d, "m"))
        wait_for(lambda: not mount_processes(os.path.join(d, "m")))
    return None


class MountCase(tt.ToolCase):
    needs_mount = True

    @contextlib.contextmanager
    def foreground_mount(self, archive, folder="mnt", env=None, stderr=None, preexec_fn=None):
        """`mount -f ARCHIVE FOLDER`, yielded once the folder is mounted;
        killed at the end if it is still running."""
        proc = subprocess.Popen([tt.TOOL, "mount", "-f", archive, folder], cwd=self.dir, env=env, stderr=stderr,
                                preexec_fn=preexec_fn)
        try:
            self.assertTrue(wait_for(lambda: mounted(self.path(folder))))
            yield proc
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def setUp(self):
        if self.needs_mount and SKIP_REASON:
            self.skipTest(SKIP_REASON)
        super().setUp()
        os.mkdir(self.path("mnt"))

    def tearDown(self):
        if mounted(self.path("mnt")):
            unmount(self.path("mnt"))
        wait_for(lambda: not mount_processes(self.path("mnt")))
        super().tearDown()

    def mount(self, name, *options):
        result = self.tool("mount", name, "mnt", *options)
        self.assertRan(result)
        self.assertTrue(mounted(self.path("mnt")))
        return result

    def unmount_and_check_gone(self):
        unmount(self.path("mnt"))
        self.assertTrue(wait_for(lambda: not mount_processes(self.path("mnt"))),
                        "the mount's process outlived the unmount")
        self.assertFalse(mounted(self.path("mnt")))


def mixed_archive():
    """A text, an image, names equal ignoring case, an unsafe name, an empty
    entry, a record sharing the image's position and sizes, and one sharing
    it with other sizes."""
    width, height = 7, 5
    pixels = tt.sample_pixels(width, height, seed=3)
    image = tt.gt_entry(width, height, tt.rows_from_pixels(width, height, pixels))
    entries = [(b"hello.txt", b"hello, mount\n"), (b"pic", image), (b"HELLO.TXT", b"other case\n"),
               (b"a:b", b"colon"), (b"big.bin", bytes(range(256)) * 4096), (b"empty", b"")]
    extra = [(b"alias", len(image), 16 + len(entries[0][1])), (b"odd", 5, 16 + len(entries[0][1]))]
    return tt.archive(entries, extra), pixels, (width, height)


class MountTest(MountCase):
    def test_folder_holds_what_extract_writes(self):
        data, pixels, size = mixed_archive()
        self.write("a.arc", data)
        self.assertRan(self.tool("extract", "a.arc", "-d", "out"), ENTRY_REFUSED)  # "odd"
        mounting = self.mount("a.arc")
        names = sorted(os.listdir(self.path("mnt")))
        self.assertEqual(names, sorted(os.listdir(self.path("out"))))
        self.assertNotIn("odd", names)
        self.assertRegex(mounting.err, r"'odd' left out: .*other sizes")
        for name in names:
            with self.subTest(name=name):
                self.assertEqual(self.read("mnt/" + name), self.read("out/" + name))

        archive_time = os.stat(self.path("a.arc")).st_mtime_ns
        top = os.stat(self.path("mnt"))
        self.assertEqual(stat.S_IMODE(top.st_mode), 0o555)
        self.assertTrue(stat.S_ISDIR(top.st_mode))
        for name in names:
            st = os.stat(self.path("mnt", name))
            with self.subTest(name=name):
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o444)
                self.assertEqual((st.st_uid, st.st_gid), (os.getuid(), os.getgid()))
                self.assertEqual(st.st_mtime_ns, archive_time)
                self.assertEqual(st.st_size, len(self.read("out/" + name)))

        # The record sharing the image's position and sizes: a link of one file.
        listed = self.tool("list", "a.arc")
        links = [n for n in names if os.stat(self.path("mnt", n)).st_nlink == 2]
        self.assertEqual(len(links), 2, listed.out)
        first, second = (os.stat(self.path("mnt", n)) for n in links)
        self.assertEqual(first.st_ino, second.st_ino)
        self.assertEqual({n for n in names if n not in links and os.stat(self.path("mnt", n)).st_nlink != 1},
                         set())

        # An image viewer's view: Pillow opens the bitmap through the mount.
        from PIL import Image
        with Image.open(self.path("mnt", "pic.bmp")) as im:
            self.assertEqual(im.size, size)
            self.assertEqual(im.mode, "RGB")
        self.assertEqual(tt.decoded_pixels(self.path("mnt", "pic.bmp")), pixels)
        self.unmount_and_check_gone()

    def test_files_stored_ahead_of_the_reader_are_the_bytes_extract_writes(self):
        # Small files (texts, images as bitmaps or PNGs, a link, sizes that
        # end inside a page) are stored in the kernel's cache once the
        # folder is listed, and read from there; an empty one has nothing to
        # store, one past 1 MiB is left to its reads.
        pieces = [(b"p%02d" % i, bytes((i * 31 + k) % 253 for k in range(i * 1531))) for i in range(1, 12)]
        pieces.append((b"large", bytes(range(256)) * 4097))
        self.write("s.arc", mixed_archive()[0])
        self.write("p.arc", tt.archive(pieces))
        for archive, options in (("s.arc", ()), ("s.arc", ("--png",)), ("p.arc", ())):
            with self.subTest(archive=archive, options=options):
                out = "out-%s%s" % (archive, "".join(options))
                self.tool("extract", *options, archive, "-d", out)
                self.mount(archive, *options)
                names = os.listdir(self.path("mnt"))
                small = [n for n in names if 0 < os.path.getsize(self.path("mnt", n)) <= 1 << 20]
                self.assertGreater(len(small), 4, names)
                wait_until_stored(self, small)
                if "large" in names:
                    self.assertEqual(resident(self.path("mnt", "large"))[0], 0)
                for n in names:
                    self.assertEqual(self.read("mnt/" + n), self.read(out + "/" + n), n)
                self.unmount_and_check_gone()

    def test_nothing_can_be_changed(self):
        self.write("a.arc", tt.archive([(b"f.txt", b"text")]))
        self.mount("a.arc")
        f = self.path("mnt", "f.txt")
        attempts = [
            ("write", lambda: open(f, "r+b")),
            ("truncate", lambda: os.truncate(f, 0)),
            ("create", lambda: open(self.path("mnt", "new"), "wb")),
            ("remove", lambda: os.unlink(f)),
            ("rename", lambda: os.rename(f, self.path("mnt", "g.txt"))),
            ("mkdir", lambda: os.mkdir(self.path("mnt", "d"))),
            ("chmod", lambda: os.chmod(f, 0o666)),
            ("link", lambda: os.link(f, self.path("mnt", "h"))),
        ]
        for what, attempt in attempts:
            with self.subTest(what=what):
                with self.assertRaises(OSError) as caught:
                    attempt()
                self.assertEqual(caught.exception.errno, errno.EROFS)
        self.assertEqual(os.listdir(self.path("mnt")), ["f.txt"])
        self.assertEqual(self.read("mnt/f.txt"), b"text")

    def test_four_threads_read_four_files(self):
        # Small reads at scattered offsets, so the threads' requests interleave.
        contents = [bytes((i * 7 + k) % 251 for k in range(300000 + 1000 * i)) for i in range(4)]
        self.write("t.arc", tt.archive([(b"f%d" % i, c) for i, c in enumerate(contents)]))
        self.mount("t.arc", "--cache-size", "0")
        errors = []

        def reader(i):
            try:
                for _ in range(3):
                    got = bytearray()
                    with open(self.path("mnt", "f%d" % i), "rb", buffering=0) as f:
                        while True:
                            piece = f.read(4093)
                            if not piece:
                                break
                            got += piece
                    if bytes(got) != contents[i]:
                        errors.append("f%d: wrong bytes" % i)
            except OSError as e:
                errors.append("f%d: %s" % (i, e))

        threads = [threading.Thread(target=reader, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.unmount_and_check_gone()

    def test_a_read_held_in_its_fetch_holds_up_no_other_request(self):
        self.hold_a_read_and_serve_the_rest()

    def test_on_one_core_two_threads_serve_and_more_come_while_reads_are_held(self):
        # Pinned to one core, the mount starts its own thread, two serving
        # threads and one each storing small and larger files. The held
        # read of a.bin keeps one serving thread, and a second read of it
        # (the kernel's read-ahead) waits for the same fetch in the other:
        # the lookup, open and close of b.bin are still answered, by a
        # thread started for them.
        from hostile_inputs_test import sanitized
        core = min(os.sched_getaffinity(0))

        def threads_at_start(pid):
            if not sanitized(tt.TOOL):  # a sanitizer may have threads of its own
                self.assertTrue(wait_for(lambda: len(os.listdir("/proc/%d/task" % pid)) == 5),
                                os.listdir("/proc/%d/task" % pid))

        self.hold_a_read_and_serve_the_rest(lambda: os.sched_setaffinity(0, {core}), threads_at_start)

    def test_on_one_core_threads_are_added_only_for_waiting_requests_and_up_to_eight(self):
        # Pinned to one core the mount starts with 5 threads (its own, two
        # serving, one each storing small and larger files). A reader of one
        # file after another leaves a thread waiting for the next request,
        # so none is added (one at most: a read may come before the thread
        # that answered the last is back). With the module held inside one
        # read, reads of ten other files each keep a thread in their fetch:
        # serving threads are added for them up to 8, and no more.
        self.assertIsNotNone(HOLD, "--hold names hold_at_open.c built")
        from hostile_inputs_test import sanitized
        core = min(os.sched_getaffinity(0))
        small = [(b"s%02d" % i, b"small file %d" % i) for i in range(12)]
        large = [(b"l%02d" % i, bytes([i]) * (2 << 20)) for i in range(11)]
        self.write("h.arc", tt.archive(small + large))
        armed, gate = self.path("armed"), self.path("gate")
        os.mkfifo(gate)
        env = dict(os.environ, LD_PRELOAD=HOLD, HOLD_AT_OPEN="%s:%s:%s" % (self.path("h.arc"), armed, gate))
        self.assertEqual(subprocess.run([tt.TOOL, "mount", self.path("h.arc"), self.path("mnt")], env=env,
                                        preexec_fn=lambda: os.sched_setaffinity(0, {core})).returncode, 0)
        pid, = mount_processes(self.path("mnt"))

        def threads():
            return len(os.listdir("/proc/%d/task" % pid))

        for name, data in small:
            self.assertEqual(self.read("mnt/" + name.decode()), data)
        if not sanitized(tt.TOOL):  # a sanitizer may have threads of its own
            self.assertLessEqual(threads(), 6)
        # Opened before the hold: the opens ask nothing of the module.
        fds = [os.open(self.path("mnt", name.decode()), os.O_RDONLY) for name, _ in large]
        got = [None] * len(large)

        def read(i):
            try:
                got[i] = os.pread(fds[i], 4096, 0)
            except OSError as e:
                got[i] = e

        open(armed, "w").close()
        readers = [threading.Thread(target=read, args=(i,)) for i in range(len(large))]
        try:
            readers[0].start()
            self.assertTrue(wait_for(lambda: not os.path.exists(armed)), "the first read was not held")
            for reader in readers[1:]:
                reader.start()
            if not sanitized(tt.TOOL):
                self.assertTrue(wait_for(lambda: threads() >= 11), threads())
                time.sleep(0.5)  # time for a ninth serving thread to come, were one to
                self.assertEqual(threads(), 11)
        finally:
            with open(gate, "wb") as f:
                f.write(b"x")
            for reader in readers:
                reader.join()
            for fd in fds:
                os.close(fd)
        self.assertEqual(got, [data[:4096] for _, data in large])
        self.unmount_and_check_gone()

    def test_an_ignored_hangup_stays_ignored(self):
        # Started with SIGHUP ignored, as nohup starts it: a hangup leaves
        # the mount serving, and SIGTERM still ends it.
        self.write("a.arc", tt.archive([(b"f.txt", b"text")]))
        with self.foreground_mount("a.arc", stderr=subprocess.DEVNULL,
                                   preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)) as proc:
            proc.send_signal(signal.SIGHUP)
            time.sleep(0.3)  # past the serving threads' look at whether serving has ended
            self.assertEqual(self.read("mnt/f.txt"), b"text")
            self.assertIsNone(proc.poll())
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=30), 0)
        self.assertFalse(mounted(self.path("mnt")))

    def test_an_archive_whose_path_has_commas_and_backslashes_mounts_as_itself(self):
        # FUSE's options are split at commas: the archive's path, the mount's
        # source, reaches it whole.
        name = "a,b\\c.arc"
        self.write(name, tt.archive([(b"f.txt", b"text")]))
        self.mount(name)
        self.assertEqual(self.read("mnt/f.txt"), b"text")
        point = os.path.realpath(self.path("mnt"))
        with open("/proc/self/mountinfo") as f:
            sources = [line.split(" - ")[1].split()[1] for line in f if line.split()[4] == point]
        self.assertEqual(sources, [os.path.realpath(self.path(name)).replace("\\", "\\134")])
        self.unmount_and_check_gone()

    def hold_a_read_and_serve_the_rest(self, before_mount=None, once_mounted=None):
        # The first read of a.bin is kept inside its fetch (the module's open
        # of the archive) until the test lets it go; meanwhile the folder is
        # listed and b.bin looked up, opened and closed (the module, which
        # serialises its calls, is not asked for those). Both files are past
        # the size stored ahead, so their reads are the mount's.
        self.assertIsNotNone(HOLD, "--hold names hold_at_open.c built")
        first, second = bytes(range(256)) * 8192, bytes(range(255, -1, -1)) * 8192
        self.write("h.arc", tt.archive([(b"a.bin", first), (b"b.bin", second)]))
        armed, gate = self.path("armed"), self.path("gate")
        os.mkfifo(gate)
        env = dict(os.environ, LD_PRELOAD=HOLD, HOLD_AT_OPEN="%s:%s:%s" % (self.path("h.arc"), armed, gate))
        # Absolute paths, by which mount_processes finds the mount.
        self.assertEqual(subprocess.run([tt.TOOL, "mount", self.path("h.arc"), self.path("mnt")], env=env,
                                        preexec_fn=before_mount).returncode, 0)
        if once_mounted is not None:
            once_mounted(*mount_processes(self.path("mnt")))
        open(armed, "w").close()
        got = {}

        def read_a():
            try:
                got["a.bin"] = self.read("mnt/a.bin")
            except OSError as e:
                got["a.bin"] = e

        def meanwhile():
            try:
                got["listed"] = sorted(os.listdir(self.path("mnt")))
                got["size"] = os.stat(self.path("mnt/b.bin")).st_size
                os.close(os.open(self.path("mnt/b.bin"), os.O_RDONLY))
            except OSError as e:
                got["meanwhile"] = e

        held = threading.Thread(target=read_a)
        held.start()
        try:
            self.assertTrue(wait_for(lambda: not os.path.exists(armed)), "the read of a.bin was not held")
            other = threading.Thread(target=meanwhile)
            other.start()
            other.join(timeout=30)
            self.assertFalse(other.is_alive(), "the folder waited for the held read of a.bin")
            self.assertNotIn("meanwhile", got)
            self.assertEqual((got["listed"], got["size"]), (["a.bin", "b.bin"], len(second)))
            self.assertTrue(held.is_alive())
        finally:
            with open(gate, "wb") as f:
                f.write(b"x")
            held.join()
        self.assertEqual(got["a.bin"], first)
        self.assertEqual(self.read("mnt/b.bin"), second)
        self.unmount_and_check_gone()

    def test_a_read_the_module_cannot_serve_fails(self):
        # The archive cut short after mounting: the module keeps its listing,
        # but the data of the last entry is gone, so its read is an error.
        data = tt.archive([(b"a.txt", b"first"), (b"b.txt", b"x" * 5000)])
        self.write("c.arc", data)
        self.mount("c.arc", "--cache-size", "0")
        with open(self.path("c.arc"), "r+b") as f:
            f.truncate(100)
        with self.assertRaises(OSError) as caught:
            self.read("mnt/b.txt")
        self.assertEqual(caught.exception.errno, errno.EIO)

    def test_foreground_mount_ends_cleanly_on_a_signal(self):
        self.write("a.arc", tt.archive([(b"f.txt", b"text")]))
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig), tempfile.TemporaryFile() as err:
                with self.foreground_mount("a.arc", stderr=err) as proc:
                    self.assertEqual(self.read("mnt/f.txt"), b"text")
                    # Long enough for the serving threads to stop looking for
                    # requests and sleep: the signal must wake them too.
                    time.sleep(0.2)
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(timeout=30), 0)
                self.assertFalse(mounted(self.path("mnt")))
                err.seek(0)
                self.assertIn("mounted on", err.read().decode())


    def test_with_no_thread_to_be_had_the_mount_serves_on_its_own_thread(self):
        # Every pthread_create fails (a preloaded library): no serving
        # thread and none storing files ahead can be made, so the mount's
        # own thread serves every request, and an unmount or SIGTERM still
        # ends it cleanly.
        self.assertIsNotNone(NO_THREADS, "--no-threads names no_threads.c built")
        from hostile_inputs_test import sanitized
        big = bytes(range(256)) * 8192  # past the files stored ahead
        self.write("t.arc", tt.archive([(b"a.txt", b"small"), (b"big.bin", big)]))
        env = dict(os.environ, LD_PRELOAD=NO_THREADS)
        for ending in ("unmount", "SIGTERM"):
            with self.subTest(ending=ending), tempfile.TemporaryFile() as err:
                with self.foreground_mount("t.arc", env=env, stderr=err) as proc:
                    self.assertEqual(sorted(os.listdir(self.path("mnt"))), ["a.txt", "big.bin"])
                    self.assertEqual(os.stat(self.path("mnt/big.bin")).st_size, len(big))
                    self.assertEqual(self.read("mnt/a.txt"), b"small")
                    self.assertEqual(self.read("mnt/big.bin"), big)
                    if not sanitized(tt.TOOL):  # a sanitizer may have threads of its own
                        self.assertEqual(os.listdir("/proc/%d/task" % proc.pid), [str(proc.pid)])
                    if ending == "unmount":
                        unmount(self.path("mnt"))
                    else:
                        proc.send_signal(signal.SIGTERM)
                    self.assertEqual(proc.wait(timeout=30), 0)
                self.assertFalse(mounted(self.path("mnt")))
                err.seek(0)
                self.assertIn("unmounted mnt", err.read().decode())


class MountErrorsTest(MountCase):
    needs_mount = False  # these errors come before any mounting

    def test_where_fuse_cannot_mount_it_is_one_line(self):
        if not SKIP_REASON:
            self.skipTest("this machine can mount")
        self.write("a.arc", tt.archive([(b"f.txt", b"text")]))
        self.assertFailed(self.tool("mount", "a.arc", "mnt"), CANNOT_MOUNT, "mnt", "cannot mount")
        self.assertFalse(mounted(self.path("mnt")))

    def test_a_mount_point_and_a_stale_mount_are_named_with_the_fix(self):
        if SKIP_REASON:
            self.skipTest(SKIP_REASON)
        self.write("a.arc", tt.archive([(b"f.txt", b"text")]))
        # A live mount of the tool's own: the folder is a mount point, and
        # empty as it lists. (Unmounted here: tearDown removes the folder
        # before any cleanup would run.)
        for d in ("live", "stale"):
            os.mkdir(self.path(d))
        try:
            self.assertRan(self.tool("mount", "a.arc", "live"))
            self.assertFailed(self.tool("mount", "a.arc", "live"), MOUNT_POINT, "live", "is a mount point already")
            # A mount whose server was killed: every look at it fails.
            with self.foreground_mount("a.arc", "stale", stderr=subprocess.DEVNULL) as proc:
                proc.kill()
                proc.wait()

            def stale():
                try:
                    os.listdir(self.path("stale"))
                except OSError as e:
                    return e.errno == errno.ENOTCONN
                return False

            self.assertTrue(wait_for(stale))
            self.assertFailed(self.tool("mount", "a.arc", "stale"), MOUNT_POINT, "stale",
                              "Transport endpoint is not connected", "fusermount3 -u stale")
        finally:
            for d in ("live", "stale"):
                unmount(self.path(d))
            wait_for(lambda: not mounted(self.path("live")) and not mounted(self.path("stale")))

    def test_errors_before_mounting_leave_nothing_mounted(self):
        self.write("a.arc", tt.archive([(b"f.txt", b"text")]))
        self.write("not.arc", b"just some text, long enough to be read")
        self.write("full/x", b"x")
        self.write("plain", b"x")
        cases = [
            (("not.arc", "mnt"), tt.NOT_ARCHIVE, "not.arc", "not an archive"),
            (("missing.arc", "mnt"), tt.FILE_ERROR, "missing.arc", ""),
            (("a.arc", "nowhere"), MOUNT_POINT, "nowhere", "No such file"),
            (("a.arc", "full"), MOUNT_POINT, "full", "not empty"),
            (("a.arc", "plain"), MOUNT_POINT, "plain", "not a folder"),
            (("a.arc",), tt.USAGE, "", ""),
            # Sizes past what a size can be are refused, never "unlimited".
            (("--cache-size", "-1", "a.arc", "mnt"), tt.USAGE, "--cache-size", "'-1'"),
            (("--cache-size", "18446744073709551616", "a.arc", "mnt"), tt.USAGE, "--cache-size", "larger"),
            (("--open-memory", "-1", "a.arc", "mnt"), tt.USAGE, "--open-memory", "'-1'"),
        ]
        for args, code, *words in cases:
            with self.subTest(args=args):
                self.assertFailed(self.tool("mount", *args), code, *words)
                for d in ("mnt", "full"):
                    self.assertFalse(mounted(self.path(d)))
                self.assertEqual(mount_processes(self.path(args[-1])), [])


def main():
    global SKIP_REASON
    parser = argparse.ArgumentParser()
    global HOLD, NO_THREADS
    parser.add_argument("--tool", required=True)
    parser.add_argument("--hold", help="hold_at_open.c built (for MountTest)")
    parser.add_argument("--no-threads", help="no_threads.c built (for MountTest)")
    args, rest = parser.parse_known_args()
    tt.TOOL = os.path.abspath(args.tool)
    HOLD = os.path.abspath(args.hold) if args.hold else None
    NO_THREADS = os.path.abspath(args.no_threads) if args.no_threads else None
    SKIP_REASON = probe()
    if SKIP_REASON:
        print("skipping the mount tests:", SKIP_REASON)
    junit_report.main([sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
