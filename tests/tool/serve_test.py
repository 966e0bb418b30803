#!/usr/bin/python3
"""velmoth serve over HTTP, natively and as velmoth.exe under Wine (the
client is always this Linux process): who may ask, what is answered, and
that what it serves is what extract writes.

Archives are built with tool_test's builders; thumbnails are read with
Pillow. The browser's side of the page is in serve_browser_test.py."""

import concurrent.futures
import http.client
import io
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import tool_test
from tool_test import ToolCase, archive, gt_entry, rows_from_pixels

from PIL import Image

ARCHIVE_CHANGED = ("the archive changed while it was read (replaced or rewritten); what was read from it so "
                   "far stays, nothing more is read")


def flat_image(width, height, colours):
    """An image entry of vertical bands of flat colour, one per colour:
    scaled by any resampler, a band's middle keeps its colour."""
    band = width // len(colours)
    pixels = [colours[min(x // band, len(colours) - 1)] for y in range(height) for x in range(width)]
    return gt_entry(width, height, rows_from_pixels(width, height, pixels))


class Served:
    """A running `velmoth serve`: its address, token and process."""

    def __init__(self, case, args, env=None):
        self.out = tempfile.NamedTemporaryFile(prefix="velmoth-serve-", delete=False)
        self.err = tempfile.NamedTemporaryFile(prefix="velmoth-serve-", delete=False)
        # Files, not pipes: see tool_test.run.
        self.proc = subprocess.Popen(tool_test.RUNNER + [tool_test.TOOL] + list(args), cwd=case.dir,
                                     stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 120
        self.url = None
        while time.monotonic() < deadline and self.proc.poll() is None:
            with open(self.out.name, "rb") as f:
                found = re.search(rb"http://([^/ ]+)/\?token=([0-9a-f]+)", f.read())
            if found:
                self.url = found.group(0).decode()
                self.host = found.group(1).decode()
                self.token = found.group(2).decode()
                self.port = int(self.host.rsplit(":", 1)[1])
                self.cookie = "velmoth_%d=%s" % (self.port, self.token)
                return
            time.sleep(0.05)
        case.fail("no address printed:\n%s" % self.stderr())

    def stderr(self):
        with open(self.err.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        """Ends the server with SIGTERM; its exit status and stderr."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        err = self.stderr()
        for f in (self.out, self.err):
            f.close()
            os.unlink(f.name)
        return self.proc.returncode, err

    def request(self, path, method="GET", host=None, cookie=True, headers=None):
        """(status, headers as a dict of lower-case names, body)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host if host is not None else self.host)
            if cookie:
                conn.putheader("Cookie", self.cookie)
            for name, value in (headers or {}).items():
                conn.putheader(name, value)
            conn.endheaders()
            response = conn.getresponse()
            body = response.read()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, body
        finally:
            conn.close()

    def listing(self):
        status, _, body = self.request("/api/listing")
        assert status == 200, (status, body)
        return json.loads(body)


class ServeCase(ToolCase):
    def serve(self, *args, before=(), env=None):
        """Serves with `args`; `before`: global options; `env`: the
        environment (None: this process's)."""
        served = Served(self, list(before) + ["serve"] + list(args), env)

        def stop():
            code, err = served.stop()
            # Natively SIGTERM ends serving with status 0, nothing said (a
            # sanitizer's report would be); Wine ends the process outright.
            if not tool_test.WINDOWS:
                self.assertEqual((code, err), (0, ""))

        self.addCleanup(stop)
        return served


class ServeHttpTest(ServeCase):
    def test_token_host_and_method_rules(self):
        self.write("a.arc", archive([(b"secret.txt", b"classified"), (b"pic", flat_image(4, 4, [(9, 9, 9)]))]))
        s = self.serve("--allow-host", "Gallery.Test", "--allow-host", "proxy.test:8443", "a.arc")
        # Without the cookie or with a wrong token: 403, and nothing of the
        # archive in the answer.
        for path in ("/", "/api/listing", "/a/0/file/0", "/a/0/thumb/1", "/?token=" + "0" * 32,
                     "/?token=" + s.token[:-1]):
            with self.subTest(path=path):
                status, _, body = s.request(path, cookie=False)
                self.assertEqual(status, 403)
                self.assertNotIn(b"secret", body)
                self.assertNotIn(b"classified", body)
        # The token: a cookie for this site alone, and the address without it.
        status, headers, _ = s.request("/?token=" + s.token, cookie=False)
        self.assertEqual(status, 303)
        self.assertEqual(headers["location"], "/")
        cookie = headers["set-cookie"]
        self.assertTrue(cookie.startswith(s.cookie + ";"), cookie)
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        self.assertEqual(len(s.token), 32)  # 128 bits
        # The cookie among the site's others; a name that only ends in it is another.
        for cookie, expected in (("theme=dark; " + s.cookie + "; lang=en", 200), ("x" + s.cookie, 403)):
            with self.subTest(cookie=cookie):
                self.assertEqual(s.request("/api/listing", cookie=False, headers={"Cookie": cookie})[0], expected)
        # Hosts: the loopback names and --allow-host, with this port, or as
        # given where given with a port; names in any case.
        for host, expected in (("127.0.0.1:%d" % s.port, 200), ("localhost:%d" % s.port, 200),
                               ("[::1]:%d" % s.port, 200), ("gallery.test:%d" % s.port, 200),
                               ("proxy.test:8443", 200), ("proxy.test:%d" % s.port, 403),
                               ("LOCALHOST:%d" % s.port, 200), ("evil.example:%d" % s.port, 403),
                               ("127.0.0.1:%d" % (s.port ^ 1), 403), ("127.0.0.1", 403), ("", 403),
                               ("gallery.test.evil.example:%d" % s.port, 403)):
            with self.subTest(host=host):
                status, _, body = s.request("/api/listing", host=host)
                self.assertEqual(status, expected, body)
                if expected == 403:
                    self.assertNotIn(b"secret", body)
        for method in ("POST", "PUT", "DELETE", "OPTIONS", "PATCH"):
            with self.subTest(method=method):
                status, headers, _ = s.request("/api/listing", method=method)
                self.assertEqual(status, 405)
                self.assertEqual(headers["allow"], "GET, HEAD")
        status, headers, body = s.request("/a/0/file/0", method="HEAD")
        self.assertEqual((status, body, headers["content-length"]), (200, b"", "10"))
        # Nothing follows a HEAD answer's header on the wire.
        with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
            c.sendall(("HEAD /a/0/file/0 HTTP/1.1\r\nHost: %s\r\nCookie: %s\r\nConnection: close\r\n\r\n"
                       % (s.host, s.cookie)).encode())
            answer = b""
            while True:
                piece = c.recv(65536)
                if not piece:
                    break
                answer += piece
        self.assertEqual(answer.split(b"\r\n\r\n", 1)[1], b"")
        self.assertIn(b"Content-Length: 10\r\n", answer)
        # Every answer carries the policy headers.
        status, headers, _ = s.request("/")
        self.assertEqual(status, 200)
        self.assertIn("default-src 'self'", headers["content-security-policy"])
        self.assertNotIn("unsafe-inline", headers["content-security-policy"])
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        self.assertEqual(headers["referrer-policy"], "no-referrer")

    def test_downloads_are_extracts_files(self):
        # Names extract numbers and makes safe, images, text, CP932 names,
        # records sharing data, and the two refusals.
        pic = flat_image(6, 3, [(200, 10, 10), (10, 200, 10)])
        entries = [(b"Pic", pic), (b"pic", flat_image(2, 2, [(1, 2, 3)])), (b"a:b.txt", b"colon"),
                   ("画像.txt".encode("cp932"), "日本語のテキスト\n".encode("cp932")),
                   (b"blank", gt_entry(0, 2, [b""] * 2)), (b"data.bin", bytes(range(256)) * 40),
                   (b"cut.txt", "テキスト".encode("cp932")[:-1])]
        # Offsets: Pic 16, pic 92, a:b.txt 124, the CP932 text 129, blank
        # 146, data.bin 162. "same" is a:b.txt's record again; the other
        # two are refused.
        extra = [(b"same", 5, 124), (b"overlap", 100, 212), (b"other.size", 3, 124)]
        self.write("a.arc", archive(entries, extra_records=extra))
        self.assertRan(self.tool("extract", "a.arc", "-d", "bmp"), tool_test.ENTRY_REFUSED)
        self.assertRan(self.tool("extract", "--png", "a.arc", "-d", "png"), tool_test.ENTRY_REFUSED)
        s = self.serve("a.arc")
        listing = s.listing()["archives"][0]["entries"]
        self.assertEqual(len(listing), len(entries) + len(extra))
        refused = {e[0] for e in listing if e[3] & 2}
        self.assertIn("overlap", refused)
        self.assertIn("other.size", refused)
        self.assertNotIn("same", refused)
        for i, (name, size, position, flags, file_name, png_name, refusal) in enumerate(listing):
            with self.subTest(entry=name):
                status, headers, body = s.request("/a/0/file/%d" % i)
                if flags & 2:
                    self.assertTrue(refusal)
                    self.assertFalse(os.path.exists(self.path("bmp", file_name)))
                    self.assertEqual(status, 403)
                    self.assertTrue(body.startswith(b"refused"), body)
                    self.assertEqual(s.request("/a/0/text/%d" % i)[0], 403)
                    continue
                self.assertEqual(status, 200)
                self.assertEqual(body, self.read(os.path.join("bmp", file_name)))
                self.assertEqual(len(body), size)
                disposition = headers["content-disposition"]
                self.assertEqual(urllib.parse.unquote(disposition.split("filename*=UTF-8''")[1]), file_name)
                if png_name:
                    status, headers, body = s.request("/a/0/pngfile/%d" % i)
                    self.assertEqual(status, 200)
                    self.assertEqual(body, self.read(os.path.join("png", png_name)))
                    self.assertIn(urllib.parse.quote(png_name, safe=""), headers["content-disposition"])
        names = {e[0]: e for e in listing}
        self.assertEqual(names["画像.txt"][4], "画像.txt")
        self.assertEqual(names["a:b.txt"][4], "a_b.txt")
        self.assertEqual(sorted([names["Pic"][4], names["pic"][4]]), ["Pic.bmp", "pic~2.bmp"])
        self.assertEqual(names["blank"][5], "")  # no pixels: no PNG
        # Text in the charset is served as text, as UTF-8; the rest is not.
        status, headers, body = s.request("/a/0/text/%d" % listing.index(names["画像.txt"]))
        self.assertEqual((status, headers["content-type"]), (200, "text/plain; charset=utf-8"))
        self.assertEqual(body.decode("utf-8"), "日本語のテキスト\n")
        # Neither are bytes that end inside a character.
        for name in ("data.bin", "cut.txt"):
            with self.subTest(text=name):
                self.assertEqual(s.request("/a/0/text/%d" % listing.index(names[name]))[0], 415)
        # Indices, never paths; none past the last entry, none that wraps
        # round to an entry.
        for path in ("/a/0/file/999", "/a/1/file/0", "/a/0/file/-1", "/a/0/file/../../etc/passwd",
                     "/a/0/file/0x1", "/../../etc/passwd", "/a/0/file/%d" % len(listing),
                     "/a/0/file/4294967296", "/a/4294967296/file/0"):
            with self.subTest(path=path):
                self.assertIn(s.request(path)[0], (400, 404))

    def test_thumbnails_keep_aspect_and_pixels(self):
        colours = [(250, 0, 0), (0, 250, 0), (0, 0, 250), (250, 250, 0)]
        self.write("a.arc", archive([(b"wide", flat_image(640, 100, colours)), (b"small", flat_image(8, 4, colours)),
                                     (b"tall", flat_image(40, 400, [(7, 77, 177)])),
                                     (b"odd", flat_image(300, 200, colours)),
                                     (b"thin", flat_image(800, 2, [(7, 77, 177)]))]))
        s = self.serve("a.arc")
        # Sides rounded to the nearest pixel (106.67 is 107), and never 0.
        for index, size, samples in ((0, (160, 25), [((20 + 40 * k, 12), c) for k, c in enumerate(colours)]),
                                     (1, (8, 4), [((2 * k, 1), c) for k, c in enumerate(colours)]),
                                     (2, (16, 160), [((8, 80), (7, 77, 177))]),
                                     (3, (160, 107), [((20 + 40 * k, 53), c) for k, c in enumerate(colours)]),
                                     (4, (160, 1), [((80, 0), (7, 77, 177))])):
            with self.subTest(index=index):
                status, headers, body = s.request("/a/0/thumb/%d" % index)
                self.assertEqual((status, headers["content-type"]), (200, "image/png"))
                with Image.open(io.BytesIO(body)) as im:
                    self.assertEqual(im.size, size)
                    for at, colour in samples:
                        self.assertEqual(im.convert("RGB").getpixel(at), colour)
                # The full image too.
                status, _, body = s.request("/a/0/png/%d" % index)
                with Image.open(io.BytesIO(body)) as im:
                    self.assertEqual(im.size, ((640, 100), (8, 4), (40, 400), (300, 200), (800, 2))[index])

    def test_a_replaced_archive_gives_409_and_nothing_else(self):
        self.write("a.arc", archive([(b"one.txt", b"first"), (b"pic", flat_image(4, 4, [(1, 1, 1)]))]))
        s = self.serve("a.arc")
        self.assertEqual(s.request("/a/0/thumb/1")[0], 200)  # cached now
        self.write("b.arc", archive([(b"one.txt", b"other"), (b"pic", flat_image(4, 4, [(2, 2, 2)]))]))
        os.replace(self.path("b.arc"), self.path("a.arc"))
        # The cached thumbnail first: no fetch would notice the change.
        for path in ("/a/0/thumb/1", "/a/0/file/0", "/a/0/png/1", "/api/listing"):
            with self.subTest(path=path):
                status, _, body = s.request(path)
                self.assertEqual(status, 409)
                self.assertEqual(body.decode().strip(), ARCHIVE_CHANGED)

    def test_an_entry_the_module_cannot_deliver_gives_502_and_serving_goes_on(self):
        self.write("a.arc", archive([(b"one.txt", b"first"), (b"pic", flat_image(4, 4, [(1, 1, 1)]))]))
        s = self.serve("a.arc")
        # The image's header rewritten in place to another width, its time
        # kept: no change shows, and the module's read of it fails.
        path = self.path("a.arc")
        data = bytearray(self.read("a.arc"))
        at = data.index(b"GT\x10\x06")
        data[at + 4:at + 6] = (2).to_bytes(2, "little")
        before = os.stat(path)
        with open(path, "r+b") as f:
            f.write(bytes(data))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        for request in ("/a/0/png/1", "/a/0/thumb/1", "/a/0/file/1"):
            with self.subTest(request=request):
                status, _, body = s.request(request)
                self.assertEqual((status, body.decode().strip()), (502, "the module could not deliver the entry"))
        self.assertEqual(s.request("/a/0/file/0")[::2], (200, b"first"))

    def test_an_answer_past_the_memory_left_is_a_503_and_serving_goes_on(self):
        if tool_test.WINDOWS or PRELOAD is None:
            self.skipTest("a Linux preload library makes large allocations fail")
        with open(tool_test.TOOL, "rb") as f:
            if re.search(rb"__asan_init|__tsan_init", f.read()):
                self.skipTest("a sanitizer's allocator answers before a preloaded library")
        size = 16 << 20
        self.write("big.arc", archive([(b"one.txt", b"first"), (b"big.bin", bytes(size))]))
        # The module's block of the entry is had; the answer made of it is not.
        s = self.serve("big.arc", env=dict(os.environ, LD_PRELOAD=PRELOAD, FAIL_ALLOC_FROM=str(size)))
        status, _, body = s.request("/a/0/file/1")
        self.assertEqual((status, body.decode().strip()),
                         (503, "out of memory: the answer does not fit in the memory left; try again"))
        self.assertEqual(s.request("/a/0/file/0")[::2], (200, b"first"))

    def test_200_thumbnails_at_once(self):
        count = 200
        entries = [(b"p%03d" % i, flat_image(20, 10, [(i, 255 - i, 7)])) for i in range(count)]
        self.write("a.arc", archive(entries))
        s = self.serve("a.arc")

        def thumb(i):
            status, _, body = s.request("/a/0/thumb/%d" % i)
            if status != 200:
                return i, status, None
            with Image.open(io.BytesIO(body)) as im:
                return i, status, im.convert("RGB").getpixel((10, 5))

        with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
            results = list(pool.map(thumb, range(count)))
        self.assertEqual([r for r in results if r[1:] != (200, (r[0], 255 - r[0], 7))], [])

    def test_clients_that_stall_or_leave_cost_nothing_more(self):
        big = bytes(range(256)) * (64 * 1024)  # 16 MiB
        self.write("a.arc", archive([(b"big.bin", big), (b"pic", flat_image(4, 4, [(5, 6, 7)]))]))
        s = self.serve("a.arc")
        request = ("GET /a/0/file/0 HTTP/1.1\r\nHost: %s\r\nCookie: %s\r\n\r\n" % (s.host, s.cookie)).encode()
        # Clients that read a little of a large download and go away.
        for _ in range(20):
            with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
                c.sendall(request)
                self.assertTrue(c.recv(1024).startswith(b"HTTP/1.1 200"))
        # A request that never ends its header, and one whose header is
        # too large: neither holds the server.
        slow = socket.create_connection(("127.0.0.1", s.port), timeout=30)
        self.addCleanup(slow.close)
        slow.sendall(b"GET / HTTP/1.1\r\nHost: " + s.host.encode())
        with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
            c.sendall(b"GET / HTTP/1.1\r\nHost: " + s.host.encode() + b"\r\nX: " + b"a" * 100000 + b"\r\n\r\n")
            try:
                answer = c.recv(100)
            except ConnectionResetError:
                answer = b""
            self.assertFalse(answer.startswith(b"HTTP/1.1 200"), answer)
        status, _, body = s.request("/a/0/file/0")
        self.assertEqual((status, body), (200, big))
        self.assertEqual(s.request("/a/0/thumb/1")[0], 200)

    def test_requests_past_open_memory_get_503_and_one_alone_is_served(self):
        big = bytes(range(256)) * (16 * 1024)  # 4 MiB, past the bound alone
        self.write("a.arc", archive([(b"big%d.bin" % k, big) for k in range(4)]))
        s = self.serve("--open-memory", "1MiB", "a.arc")
        status, _, body = s.request("/a/0/file/0")
        self.assertEqual((status, body), (200, big))

        def fetch(k):
            status, _, body = s.request("/a/0/file/%d" % (k % 4))
            return status, body == big if status == 200 else body

        with concurrent.futures.ThreadPoolExecutor(max_workers=24) as pool:
            results = list(pool.map(fetch, range(48)))
        self.assertEqual({r for r in results if r[0] == 200}, {(200, True)})
        busy = [r for r in results if r[0] != 200]
        self.assertTrue(busy, "48 downloads at once, none refused")
        for status, body in busy:
            self.assertEqual(status, 503)
            self.assertIn(b"--open-memory", body)
        self.assertEqual(s.request("/a/0/file/3")[:3:2], (200, big))

    def test_hostile_names_are_inert_in_every_form(self):
        names = [b'"><script>x.txt', b"<img src=x>.txt", b"a'b&c;d%22.txt", b"\x1b[31mred\r\n.txt"]
        self.write("a.arc", archive([(n, b"<script>alert(1)</script>") for n in names]))
        s = self.serve("a.arc", before=["--charset", "latin1"])
        status, headers, body = s.request("/api/listing")
        self.assertEqual(headers["content-type"], "application/json")
        for raw in (b"<", b">", b"\x1b", b"\r", b"\n"):
            self.assertNotIn(raw, body)
        shown = [e[0] for e in json.loads(body)["archives"][0]["entries"]]
        self.assertEqual(shown[:3], [n.decode() for n in names[:3]])
        self.assertEqual(shown[3], "\\x1B[31mred\\x0D\\x0A.txt")  # as list shows it
        for i in range(len(names)):
            with self.subTest(entry=i):
                status, headers, body = s.request("/a/0/file/%d" % i)
                disposition = headers["content-disposition"]
                ascii_name = re.match(r'attachment; filename="([^"\\]*)"; filename\*=UTF-8\'\'([^\s;"]*)$',
                                      disposition)
                self.assertTrue(ascii_name, disposition)
                status, headers, body = s.request("/a/0/text/%d" % i)
                self.assertEqual((status, headers["content-type"]), (200, "text/plain; charset=utf-8"))
                self.assertEqual(headers["x-content-type-options"], "nosniff")


PRELOAD = None


def set_preload(path):
    global PRELOAD
    PRELOAD = path


if __name__ == "__main__":
    tool_test.main_with_preload(set_preload)
