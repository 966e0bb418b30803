#!/usr/bin/python3
"""velmoth serve's figures, natively: the time to the first screen of the
gallery and to all of its thumbnails in headless Chromium, for 10,000 image
entries, beside `extract --png` of the same images; requests per second for
thumbnails already cached; the first screen and the server's peak memory
for 100,000 entries.

    scripts/bench_serve.py --tool build/native/bin/velmoth
"""

import argparse
import concurrent.futures
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
from tool_test import archive, gt_entry, rows_from_pixels  # noqa: E402


def image(width, height, colour):
    return gt_entry(width, height, rows_from_pixels(width, height, [colour] * (width * height)))


class Server:
    def __init__(self, tool, path):
        self.out = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([tool, "serve", path], stdout=self.out, stderr=subprocess.DEVNULL)
        while True:
            self.out.seek(0)
            found = re.search(rb"http://([^/ ]+)/\?token=([0-9a-f]+)", self.out.read())
            if found:
                break
            if self.proc.poll() is not None:
                sys.exit("serve failed")
            time.sleep(0.02)
        self.url = found.group(0).decode()
        self.port = int(found.group(1).decode().rsplit(":", 1)[1])
        self.cookie = "velmoth_%d=%s" % (self.port, found.group(2).decode())

    def peak_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def browser(scratch):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,900",
                 "--user-data-dir=" + os.path.join(scratch, "chromium")):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def first_screen(driver, url):
    """Seconds from asking for the page to its first screen of tiles, and
    to every thumbnail of that screen loaded."""
    driver.get("about:blank")
    started = time.monotonic()
    driver.get(url)
    drawn = loaded = None
    while loaded is None:
        tiles, done = driver.execute_script(
            "const i = document.querySelectorAll('.tile img');"
            "return [i.length, Array.from(i).every(x => x.complete && x.naturalWidth > 0)]")
        now = time.monotonic()
        if tiles and drawn is None:
            drawn = now - started
        if tiles and done:
            loaded = now - started
        if now - started > 120:
            sys.exit("the page did not load")
        time.sleep(0.005)
    return drawn, loaded, tiles


def cached_requests_per_second(server, indices, seconds=3.0, threads=8):
    def worker(_):
        conn = http.client.HTTPConnection("127.0.0.1", server.port)
        n, end = 0, time.monotonic() + seconds
        while time.monotonic() < end:
            conn.request("GET", "/a/0/thumb/%d" % indices[n % len(indices)],
                         headers={"Host": "127.0.0.1:%d" % server.port, "Cookie": server.cookie})
            response = conn.getresponse()
            response.read()
            assert response.status == 200
            n += 1
        conn.close()
        return n

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        total = sum(pool.map(worker, range(threads)))
    return total / seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    scratch = tempfile.mkdtemp(prefix="velmoth-bench-serve-")
    try:
        ten = os.path.join(scratch, "ten.arc")
        with open(ten, "wb") as f:
            f.write(archive([(b"img%05d" % k, image(256, 64, (k % 256, 80, 160))) for k in range(10000)]))
        started = time.monotonic()
        subprocess.run([tool, "extract", "--png", ten, "-d", os.path.join(scratch, "png")], check=True)
        extract = time.monotonic() - started
        shutil.rmtree(os.path.join(scratch, "png"))

        driver = browser(scratch)
        try:
            server = Server(tool, ten)
            drawn, loaded, tiles = first_screen(driver, server.url)
            # Thumbnails of the first screen are cached now.
            rate = cached_requests_per_second(server, list(range(tiles)))
            server.stop()
            print("10,000 image entries of 256 x 64:")
            print("  first screen drawn               %6.3f s" % drawn)
            print("  its %d thumbnails loaded         %6.3f s" % (tiles, loaded))
            print("  extract --png of all 10,000      %6.3f s" % extract)
            print("  cached thumbnails, 8 clients     %6.0f requests/s" % rate)

            hundred = os.path.join(scratch, "hundred.arc")
            with open(hundred, "wb") as f:
                f.write(archive([(b"i%06d" % k, image(8, 8, (k % 256, 0, 0))) if k % 2 else
                                 (b"t%06d.txt" % k, b"text %d\n" % k) for k in range(100000)]))
            server = Server(tool, hundred)
            drawn, loaded, tiles = first_screen(driver, server.url)
            peak = server.peak_kib()
            server.stop()
            print("100,000 entries (50,000 images of 8 x 8, 50,000 text):")
            print("  first screen drawn               %6.3f s" % drawn)
            print("  its %d thumbnails loaded         %6.3f s" % (tiles, loaded))
            print("  server's peak memory             %6.1f MiB" % (peak / 1024))
        finally:
            driver.quit()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
