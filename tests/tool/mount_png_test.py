#!/usr/bin/python3
"""velmoth mount --png: image entries served as PNG files, natively where
FUSE can mount, read with Pillow through the mount and set against the
pixels written into the archive; the same bytes extract --png writes."""

import errno
import os

import hostile_mount_test
import mount_test
import tool_test as tt
from PIL import Image


class MountPngTest(mount_test.MountCase):
    def test_images_are_png_files_of_the_same_pixels(self):
        entries = [(b"face01", tt.gt_entry(5, 3, tt.rows_from_pixels(5, 3, tt.sample_pixels(5, 3, 1)))),
                   (b"pic.bmp", tt.gt_entry(2, 2, tt.rows_from_pixels(2, 2, tt.sample_pixels(2, 2, 2)))),
                   (b"blank", tt.gt_entry(0, 4, [b""] * 4)), (b"notes.txt", b"plain")]
        self.write("a.arc", tt.archive(entries))
        self.assertRan(self.tool("extract", "--png", "a.arc", "-d", "out"))
        self.mount("a.arc", "--png")
        self.assertEqual(sorted(os.listdir(self.path("mnt"))), sorted(os.listdir(self.path("out"))))
        self.assertEqual(sorted(os.listdir(self.path("mnt"))), ["blank.bmp", "face01.png", "notes.txt",
                                                                "pic.bmp.png"])
        for name in os.listdir(self.path("mnt")):
            with self.subTest(file=name):
                served = self.read(os.path.join("mnt", name))
                self.assertEqual(os.path.getsize(self.path("mnt", name)), len(served))
                self.assertEqual(served, self.read(os.path.join("out", name)))
        for name, (w, h), seed in (("face01.png", (5, 3), 1), ("pic.bmp.png", (2, 2), 2)):
            with Image.open(self.path("mnt", name)) as im:
                self.assertEqual((im.mode, im.size), ("RGB", (w, h)))
                self.assertEqual(list(im.getdata()), tt.sample_pixels(w, h, seed))
        self.unmount_and_check_gone()

    def test_images_whose_data_overlap_are_served_as_their_bitmaps(self):
        # Image records whose headers lie inside the previous one's pixels:
        # 'a' at 0 (4x6, 88 bytes), 'b' at 40 inside a's pixels (2x10, to
        # 136), 'c' at 64 inside b's (1x8, to 112); then 'd', an image of its
        # own, and a text. Made PNGs, every overlapping header could claim
        # most of an archive's bytes: they are served as their bitmaps,
        # named as they are without --png, and 'd' alone as a PNG. 'z', an
        # empty record pointing inside d's pixels, overlaps nothing.
        body = bytearray((k * 7 + 3) % 251 for k in range(181))
        for at, (w, h) in ((0, (4, 6)), (40, (2, 10)), (64, (1, 8)), (136, (3, 2))):
            body[at:at + 16] = tt.gt_entry(w, h, [])[:16]
        d_pixels = tt.sample_pixels(3, 2, 5)
        body[152:176] = b"".join(tt.rows_from_pixels(3, 2, d_pixels))
        body[176:181] = b"notes"
        self.write("o.arc", hostile_mount_test.archive_of(bytes(body), [
            (b"a", 88, 16), (b"b", 96, 56), (b"c", 48, 80), (b"d", 40, 152), (b"notes.txt", 5, 192),
            (b"z", 0, 160)]))
        extracted = self.tool("extract", "--allow-overlap", "o.arc", "-d", "out")
        self.assertRan(extracted)
        self.assertEqual(sorted(os.listdir(self.path("out"))),
                         ["a.bmp", "b.bmp", "c.bmp", "d.bmp", "notes.txt", "z"])
        result = self.mount("o.arc", "--png")
        # Asked for before any listing: the lookup makes the PNG for its size.
        d = self.read("mnt/d.png")
        self.assertEqual(os.stat(self.path("mnt/d.png")).st_size, len(d))
        self.assertEqual(sorted(os.listdir(self.path("mnt"))),
                         ["a.bmp", "b.bmp", "c.bmp", "d.png", "notes.txt", "z"])
        for name in ("a.bmp", "b.bmp", "c.bmp", "notes.txt", "z"):
            with self.subTest(file=name):
                served = self.read("mnt/" + name)
                self.assertEqual(os.path.getsize(self.path("mnt", name)), len(served))
                self.assertEqual(served, self.read("out/" + name))
        with Image.open(self.path("mnt", "d.png")) as im:
            self.assertEqual((im.format, im.size), ("PNG", (3, 2)))
            self.assertEqual(list(im.convert("RGB").getdata()), d_pixels)
        self.assertIn("3 image entries whose data overlap", result.err)
        self.unmount_and_check_gone()

    def test_a_png_that_would_differ_from_its_told_size_fails_with_eio(self):
        # The image's pixels rewritten in place once its size was told, the
        # archive's size and time kept, so that no change shows: the PNG
        # made again is of another size, and its read fails rather than
        # give other bytes than the size says.
        width, height = 64, 64
        flat = tt.gt_entry(width, height, [bytes(tt.stride24(width))] * height)
        self.write("a.arc", tt.archive([(b"pic", flat)]))
        self.mount("a.arc", "--png", "--cache-size", "0")
        told = os.stat(self.path("mnt/pic.png")).st_size
        path = self.path("a.arc")
        before = os.stat(path)
        with open(path, "r+b") as f:
            f.seek(16 + 16)
            f.write(bytes((k * k * 7 + k // 5) % 251 for k in range(len(flat) - 16)))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        with self.assertRaises(OSError) as caught:
            self.read("mnt/pic.png")
        self.assertEqual(caught.exception.errno, errno.EIO)
        self.assertEqual(os.stat(self.path("mnt/pic.png")).st_size, told)
        self.unmount_and_check_gone()


if __name__ == "__main__":
    mount_test.main()
