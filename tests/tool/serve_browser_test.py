#!/usr/bin/python3
"""velmoth serve's page in a real browser: headless Chromium driven by
Selenium, against the native tool and velmoth.exe under Wine. It opens the
address the tool prints for an archive of flat-colour images, text, a
CP932 name and names that are markup, and checks what a person would
see; a screenshot is left beside the test reports.

Where no browser can run, the tests skip and say why."""

import os
import shutil
import tempfile
import time
import unittest

import tool_test
from serve_test import ServeCase, flat_image
from tool_test import archive

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"

RED, BLUE, GREEN, YELLOW = (230, 20, 20), (20, 20, 230), (20, 200, 20), (240, 220, 10)

# The colour at (x, y) of a drawn image, through a canvas (same origin).
PIXEL_AT = """
const img = arguments[0], x = arguments[1], y = arguments[2];
const c = document.createElement('canvas');
c.width = img.naturalWidth; c.height = img.naturalHeight;
const g = c.getContext('2d');
g.drawImage(img, 0, 0);
return Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
"""


def browser_missing():
    """Why no browser can be driven here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "no python3-selenium to drive a browser"
    if not os.path.exists(CHROMIUM) or not os.path.exists(DRIVER):
        return "no chromium and chromium-driver to run the page in"
    return None


class ServeBrowserTest(ServeCase):
    def setUp(self):
        super().setUp()
        missing = browser_missing()
        if missing:
            self.skipTest(missing)
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        # A profile of its own, outside the test's folder (which tearDown
        # removes before the cleanups quit the browser), removed once the
        # browser has quit: cleanups run last registered first.
        profile = tempfile.mkdtemp(prefix="velmoth-chromium-")
        self.addCleanup(shutil.rmtree, profile, ignore_errors=True)
        for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--window-size=1100,800",
                     "--user-data-dir=" + profile):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses root otherwise
        try:
            self.driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        except Exception as e:  # noqa: BLE001 - whatever stops it, the reason is told
            self.skipTest("the browser cannot start here: %s" % str(e).splitlines()[0])
        self.addCleanup(self.driver.quit)
        self.driver.set_script_timeout(60)

    def wait_for(self, check, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = check()
            if value:
                return value
            time.sleep(0.05)
        self.fail("timed out waiting for " + what)

    def tiles(self):
        return self.driver.find_elements("css selector", ".tile")

    def test_the_gallery_as_a_person_uses_it(self):
        from selenium.common.exceptions import NoAlertPresentException
        from selenium.webdriver.common.keys import Keys
        images = [(b"blocks", 320, 160, [RED, BLUE]), (b"green", 90, 120, [GREEN]),
                  ("画像ファイル".encode("cp932"), 64, 64, [YELLOW, RED]), (b"stripes", 300, 60, [BLUE, GREEN, RED])]
        entries = [(name, flat_image(w, h, colours)) for name, w, h, colours in images]
        entries += [(b"readme.txt", b"plain text\n"), ("説明.txt".encode("cp932"), "日本語\n".encode("cp932")),
                    (b"<img src=x>.txt", b"<b>not bold</b>"), (b"<svg onload=a()>", b"x"),
                    (b'"><script>.txt', b"y")]
        self.write("gallery.arc", archive(entries))
        s = self.serve("gallery.arc")
        d = self.driver
        d.get(s.url)
        # The token has left the address bar.
        self.assertEqual(d.current_url, "http://%s/" % s.host)
        self.wait_for(lambda: len(self.tiles()) == len(images), "the grid")
        loaded = "return Array.from(document.querySelectorAll('.tile img')).every(i => i.complete && i.naturalWidth > 0)"
        self.wait_for(lambda: d.execute_script(loaded), "every thumbnail")
        # Each thumbnail's bands, sampled in their middles.
        for tile, (name, w, h, colours) in zip(self.tiles(), images):
            img = tile.find_element("css selector", "img")
            tw, th = d.execute_script("return [arguments[0].naturalWidth, arguments[0].naturalHeight]", img)
            with self.subTest(image=name):
                scale = min(1, 160 / max(w, h))
                self.assertEqual((tw, th), (round(w * scale), round(h * scale)))
                band = tw / len(colours)
                for k, colour in enumerate(colours):
                    self.assertEqual(tuple(d.execute_script(PIXEL_AT, img, int(band * k + band / 2), th // 2)),
                                     colour)
        self.assertEqual(self.tiles()[2].get_attribute("title"), "画像ファイル")

        # The hostile names are text, and nothing of them ran or was made.
        table = d.find_element("css selector", ".table").text
        for name in ("<img src=x>.txt", "<svg onload=a()>", '"><script>.txt', "説明.txt"):
            self.assertIn(name, table)
        self.assertEqual(d.execute_script("return document.querySelectorAll('img[src=\"x\"], svg, script').length"),
                         1)  # the page's own script alone
        with self.assertRaises(NoAlertPresentException):
            d.switch_to.alert.text

        shots = os.path.dirname(os.environ.get("VELMOTH_TEST_REPORT", "")) or self.dir
        os.makedirs(shots, exist_ok=True)
        shot = os.path.join(shots, "serve%s.png" % ("-windows" if tool_test.WINDOWS else ""))
        d.save_screenshot(shot)
        self.assertGreater(os.path.getsize(shot), 1000)

        # Full size, then the next image with the arrow key, and back.
        full = d.find_element("id", "full")
        self.tiles()[0].click()
        self.wait_for(lambda: d.execute_script("return arguments[0].complete && arguments[0].naturalWidth", full),
                      "the full image")
        self.assertEqual(d.execute_script("return [arguments[0].naturalWidth, arguments[0].naturalHeight]", full),
                         [320, 160])
        self.assertEqual(tuple(d.execute_script(PIXEL_AT, full, 300, 10)), BLUE)
        self.wait_for(lambda: "320 × 160 px" in d.find_element("id", "caption").text, "the caption")
        self.assertIn("blocks", d.find_element("id", "caption").text)
        d.find_element("tag name", "body").send_keys(Keys.ARROW_RIGHT)
        self.wait_for(lambda: d.execute_script("return arguments[0].complete && arguments[0].naturalWidth === 90",
                                               full), "the next image")
        self.wait_for(lambda: "green" in d.find_element("id", "caption").text, "the next caption")
        d.find_element("tag name", "body").send_keys(Keys.ARROW_LEFT)
        self.wait_for(lambda: d.execute_script("return arguments[0].naturalWidth === 320", full), "back")
        d.find_element("tag name", "body").send_keys(Keys.ESCAPE)
        self.wait_for(lambda: not d.find_element("id", "viewer").is_displayed(), "the viewer to close")

        # A text entry opens as text, markup and all.
        rows = [r for r in d.find_elements("css selector", ".row") if r.text.startswith("<img src=x>.txt")]
        rows[0].click()
        self.wait_for(lambda: d.find_element("id", "text").is_displayed(), "the text")
        self.assertEqual(d.find_element("id", "text").text, "<b>not bold</b>")
        self.assertEqual(d.execute_script("return document.querySelectorAll('#text b').length"), 0)
        d.find_element("tag name", "body").send_keys(Keys.ESCAPE)

        # The filter narrows the grid and the table.
        box = d.find_element("id", "filter")
        box.send_keys("GREEN")
        self.wait_for(lambda: len(self.tiles()) == 1, "the filter")
        self.assertEqual(self.tiles()[0].get_attribute("title"), "green")
        self.assertEqual(d.execute_script("return document.querySelectorAll('.row:not(.head)').length"), 0)
        box.clear()
        box.send_keys(".txt")
        self.wait_for(lambda: len(self.tiles()) == 0, "the filter of text names")
        self.assertEqual(d.execute_script("return document.querySelectorAll('.row:not(.head)').length"), 4)

    def test_a_large_listing_draws_a_screenful(self):
        # 20,000 entries: the page holds what is on screen, not the rest.
        entries = [(b"i%05d" % k, flat_image(4, 4, [(k % 256, 0, 0)])) for k in range(10000)]
        entries += [(b"t%05d.txt" % k, b"t") for k in range(10000)]
        self.write("many.arc", archive(entries))
        s = self.serve("many.arc")
        d = self.driver
        d.get(s.url)
        self.wait_for(lambda: len(self.tiles()) > 0, "the grid")
        drawn = d.execute_script("return document.querySelectorAll('.tile, .row').length")
        self.assertLess(drawn, 400)
        # Scrolled to the end, the last entries are drawn.
        d.execute_script("window.scrollTo(0, document.body.scrollHeight)")
        self.wait_for(lambda: "t09999.txt" in d.find_element("css selector", ".table").text, "the last row")


if __name__ == "__main__":
    tool_test.main()
