#!/usr/bin/python3
"""PNG out of and into archives (extract --png, pack --images), run as
tool_test.py runs the tool: natively, and as velmoth.exe under Wine.

Archives and image entries are built here byte by byte with tool_test's
builders; PNGs are made and read by Pillow, a decoder independent of the
tool's, and their pixels set against the rows written into the archive."""

import io
import os
import struct
import unittest
import zlib

import tool_test
from tool_test import (OK, REFUSED, USAGE, ToolCase, archive, bitmap, gt_entry, rows_from_pixels,
                       sample_pixels, decoded_pixels)

from PIL import Image


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def animated_png(width, height):
    """A valid two-frame animated PNG: its default image (in IDAT) is the
    first frame, the second is in an fdAT chunk."""
    def frame_data(colour):
        out = io.BytesIO()
        Image.new("RGB", (width, height), colour).save(out, "PNG")
        data, chunks, at = out.getvalue(), [], 8
        while at < len(data):
            n, kind = struct.unpack(">I4s", data[at:at + 8])
            chunks.append((kind, data[at + 8:at + 8 + n]))
            at += 12 + n
        return chunks

    def frame_control(sequence):
        return png_chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, width, height, 0, 0, 1, 10, 0, 0))

    first, second = frame_data((10, 20, 30)), frame_data((200, 100, 50))
    out = b"\x89PNG\r\n\x1a\n"
    for kind, body in first:
        if kind == b"IDAT":
            out += frame_control(0) + png_chunk(kind, body) + frame_control(1)
            out += b"".join(png_chunk(b"fdAT", struct.pack(">I", 2) + b) for k, b in second if k == b"IDAT")
            continue
        out += png_chunk(kind, body)
        if kind == b"IHDR":
            out += png_chunk(b"acTL", struct.pack(">II", 2, 0))
    return out


def pillow_pixels(path):
    with Image.open(path) as im:
        return im.mode, im.size, list(im.getdata())


class PngTest(ToolCase):
    def test_extract_png_writes_the_modules_pixels(self):
        # Widths that pad their rows by 0 to 3 bytes; names with and without
        # an extension; an image of no pixels, which a PNG cannot hold.
        images = [(b"face01", 5, 3), (b"pic.bmp", 1, 2), (b"wide.PNG", 4, 1), (b"two", 2, 2)]
        entries = [(name, gt_entry(w, h, rows_from_pixels(w, h, sample_pixels(w, h, seed=len(name)))))
                   for name, w, h in images]
        entries += [(b"readme.txt", b"plain bytes"), (b"blank", gt_entry(0, 4, [b""] * 4))]
        self.write("a.arc", archive(entries))

        result = self.tool("extract", "--png", "a.arc", "-d", "out")
        self.assertRan(result)
        self.assertEqual(self.files_under("out"),
                         {"face01.png", "pic.bmp.png", "wide.PNG", "two.png", "readme.txt", "blank.bmp"})
        for (name, w, h), file in zip(images, ["face01.png", "pic.bmp.png", "wide.PNG", "two.png"]):
            with self.subTest(entry=name):
                mode, size, pixels = pillow_pixels(self.path("out", file))
                self.assertEqual((mode, size), ("RGB", (w, h)))
                self.assertEqual(pixels, sample_pixels(w, h, seed=len(name)))
        self.assertEqual(self.read("out/readme.txt"), b"plain bytes")
        self.assertEqual(self.read("out/blank.bmp"), bitmap(0, 4, [b""] * 4))

        # The same pixels as the bitmaps extract writes without --png.
        self.assertRan(self.tool("extract", "a.arc", "-d", "bmp"))
        self.assertEqual(decoded_pixels(self.path("out", "two.png")),
                         decoded_pixels(self.path("bmp", "two.bmp")))

        self.assertRan(self.tool("extract", "--png", "-O", "a.arc"), USAGE)
        self.assertIn("--png", self.tool("extract", "--help").out)

    def test_pack_images_takes_pngs_that_lose_nothing(self):
        w, h = 5, 3
        rgb = sample_pixels(w, h, seed=7)
        grey = [(v, v, v) for v in range(0, 15 * 17, 17)]
        palette_rgb = [(i * 40, 255 - i * 40, i) for i in range(4)]
        indices = [i % 4 for i in range(w * h)]
        made = {}

        def save(name, im):
            im.save(self.path(name))
            made[name] = None

        im = Image.new("RGB", (w, h))
        im.putdata(rgb)
        save("rgb.png", im)
        im = Image.new("L", (w, h))
        im.putdata([g for g, _, _ in grey])
        save("grey.png", im)
        im = Image.new("P", (w, h))
        im.putpalette([c for p in palette_rgb for c in p])
        im.putdata(indices)
        save("palette.png", im)
        im = Image.new("RGBA", (w, h))
        im.putdata([p + (255,) for p in rgb])
        save("opaque.png", im)
        # 16-bit grey whose low bytes repeat the high ones.
        im = Image.new("I;16", (w, h))
        im.putdata([g * 257 for g, _, _ in grey])
        save("grey16.png", im)

        expected = {"rgb.png": rgb, "grey.png": grey, "palette.png": [palette_rgb[i] for i in indices],
                    "opaque.png": rgb, "grey16.png": grey}
        result = self.tool("pack", "--images", "-o", "p.arc", *made)
        self.assertRan(result)
        # The archive holds each as an image entry of exactly those rows.
        self.assertEqual(self.read("p.arc"),
                         archive([(n.encode(), gt_entry(w, h, rows_from_pixels(w, h, expected[n])))
                                  for n in made]))
        self.assertRan(self.tool("extract", "--png", "p.arc", "-d", "out"))
        for name in made:
            with self.subTest(png=name):
                self.assertEqual(pillow_pixels(self.path("out", name)), ("RGB", (w, h), expected[name]))

        # Without --images a PNG is a file like any other.
        self.assertRan(self.tool("pack", "-o", "raw.arc", "rgb.png"))
        self.assertEqual(self.read("raw.arc"), archive([(b"rgb.png", self.read("rgb.png"))]))

    def test_pngs_that_would_lose_something_are_refused(self):
        translucent = Image.new("RGBA", (2, 1), (10, 20, 30, 255))
        translucent.putpixel((1, 0), (10, 20, 30, 200))
        translucent.save(self.path("translucent.png"))
        deep = Image.new("I;16", (1, 1))
        deep.putdata([0x1234])
        deep.save(self.path("deep.png"))
        whole = self.read("translucent.png")
        self.write("cut.png", whole[:len(whole) - 20])
        self.write("ok.txt", b"text")
        cases = [("translucent.png", "translucent pixels"),
                 ("deep.png", "16-bit samples do not reduce to 8 bits without loss"),
                 ("cut.png", "cannot be an image entry")]
        for name, reason in cases:
            with self.subTest(png=name):
                result = self.tool("pack", "--images", "-o", "x.arc", "ok.txt", name)
                self.assertFailed(result, REFUSED, name, reason)
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(["translucent.png", "deep.png",
                                                                       "cut.png", "ok.txt"]))

    def test_animated_pngs_are_refused(self):
        # Anything but its first frame would be lost; pack and update
        # (replacing an image entry, or adding with --images) refuse it.
        self.write("anim.png", animated_png(2, 2))
        self.write("face01.png", animated_png(2, 2))
        with Image.open(self.path("anim.png")) as im:
            self.assertEqual(getattr(im, "n_frames", 1), 2, "the fixture is an animation")
        self.write("ok.txt", b"text")
        self.write("a.arc", archive([(b"face01", gt_entry(2, 2, rows_from_pixels(2, 2, sample_pixels(2, 2)))),
                                     (b"a.txt", b"a")]))
        original = self.read("a.arc")
        files = sorted(os.listdir(self.dir))
        cases = [(["pack", "--images", "-o", "x.arc", "ok.txt", "anim.png"], "anim.png"),
                 (["update", "a.arc", "face01.png"], "face01.png"),
                 (["update", "--images", "a.arc", "ok.txt", "anim.png"], "anim.png")]
        for args, name in cases:
            with self.subTest(args=args):
                result = self.tool(*args)
                self.assertFailed(result, REFUSED, name, "animated", "only its first frame could be stored")
                self.assertEqual(self.read("a.arc"), original)
                self.assertEqual(sorted(os.listdir(self.dir)), files)


if __name__ == "__main__":
    tool_test.main()
