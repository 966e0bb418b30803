#!/usr/bin/python3
"""docs/host-contract.md names, for each rule, the tests that hold it and
the files they are in. Every test it names must exist, in one of the files
named in the same paragraph, so that a renamed or moved test cannot leave
a rule pointing at nothing."""

import os
import re
import sys
import unittest

import junit_report

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DOC = os.path.join(ROOT, "docs", "host-contract.md")

GTEST = re.compile(r"^TEST(?:_F|_P)?\((\w+),\s*(\w+)\)", re.M)
# A test's name: two CamelCase words (VELMOTH.SPI is a file, not a test).
NAMED_TEST = re.compile(r"`([A-Z]\w*[a-z]\w*)\.([A-Z]\w*[a-z]\w*)`")
NAMED_FILE = re.compile(r"\b((?:tests|scripts)/[\w/]+\.(?:cpp|py|txt))")
CTEST = re.compile(r"add_test\(NAME (\w+)")
NAMED_CTEST = re.compile(r"`(velmoth_\w+)`")


def defined_tests():
    """Suite.Case -> the files (relative to the root) that define it."""
    found = {}
    for folder, _, files in os.walk(os.path.join(ROOT, "tests")):
        for name in files:
            if not name.endswith(".cpp"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                for suite, case in GTEST.findall(f.read()):
                    found.setdefault("%s.%s" % (suite, case), set()).add(os.path.relpath(path, ROOT))
    return found


def ctest_names():
    names = set()
    for folder, _, files in os.walk(os.path.join(ROOT, "tests")):
        if "CMakeLists.txt" in files:
            with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
                names.update(CTEST.findall(f.read()))
    return names


class HostContractDocTest(unittest.TestCase):
    def test_every_test_named_exists_in_a_file_named_beside_it(self):
        with open(DOC, encoding="utf-8") as f:
            text = f.read()
        paragraphs = re.split(r"\n\s*\n", text)
        tests = defined_tests()
        named = 0
        for paragraph in paragraphs:
            files = set(NAMED_FILE.findall(paragraph))
            for path in files:
                with self.subTest(file=path):
                    self.assertTrue(os.path.isfile(os.path.join(ROOT, path)), "%s does not exist" % path)
            for suite, case in NAMED_TEST.findall(paragraph):
                name = "%s.%s" % (suite, case)
                named += 1
                with self.subTest(test=name):
                    self.assertTrue(name in tests, "no test %s in tests/" % name)
                    self.assertTrue(tests.get(name, set()) & files, "%s is in %s, but its paragraph names %s"
                                    % (name, sorted(tests[name]), sorted(files)))
        self.assertGreater(named, 0, "the page names no tests")
        registered = ctest_names()
        for name in NAMED_CTEST.findall(text):
            with self.subTest(test=name):
                self.assertTrue(name in registered, "no CTest test %s" % name)


if __name__ == "__main__":
    junit_report.main(sys.argv)
