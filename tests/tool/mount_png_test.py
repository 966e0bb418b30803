#!/usr/bin/python3
"""velmoth mount --png: image entries served as PNG files, natively where
FUSE can mount, read with Pillow through the mount and set against the
pixels written into the archive; the same bytes extract --png writes."""

import os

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


if __name__ == "__main__":
    mount_test.main()
