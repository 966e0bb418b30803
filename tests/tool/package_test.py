#!/usr/bin/python3
"""The packages as users get them. The Debian package: built with cpack
from a finished build, its file list and dependencies read, checked by
Debian's package checker, unpacked with dpkg -x into a scratch root, and the
installed tool run from there on a sample archive without --module, and no
binary of it names a variable of the tests' switches. The man page renders
without warnings, in the C locale too, and names every subcommand, option
and exit status the tool's help shows. A plain cmake --install leaves out the
files that are the package's alone. The Windows zip (--generator ZIP, from a
windows build): VELMOTH.SPI, velmoth.exe, the README, the user's guide and
the host contract at its top, the DLL byte for byte the one built. Both ship
the guide and the host contract beside the README, byte for byte
docs/guide.md and docs/host-contract.md."""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import junit_report
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_test as tt  # noqa: E402

ARGS = None
# What both packages ship beside the README, and where each comes from.
DOCUMENTS = (("README.md", "README.md"), ("guide.md", "docs/guide.md"),
             ("host-contract.md", "docs/host-contract.md"))


def run(*cmd, **kw):
    return subprocess.run(list(cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=600, **kw)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="velmoth-package-")
        built = run(ARGS.cpack, "-G", "DEB", "--config", os.path.join(ARGS.build, "CPackConfig.cmake"),
                    "-B", cls.scratch)
        if built.returncode != 0:
            raise AssertionError("cpack failed:\n" + built.stdout + built.stderr)
        debs = glob.glob(os.path.join(cls.scratch, "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = os.path.join(cls.scratch, "root")
        unpacked = run("dpkg", "-x", cls.deb, cls.root)
        assert unpacked.returncode == 0, unpacked.stderr
        cls.tool = os.path.join(cls.root, "usr", "bin", "velmoth")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_name_files_and_dependencies(self):
        self.assertEqual(os.path.basename(self.deb), "velmoth_%s_amd64.deb" % ARGS.version)
        listing = run("dpkg-deb", "-c", self.deb).stdout
        files = {re.split(r"\s+", line, maxsplit=5)[5].lstrip(".") for line in listing.splitlines()}
        files = {f for f in files if not f.endswith("/")}
        expected = {"/usr/bin/velmoth", "/usr/lib/velmoth/libvelmoth.so",
                    "/usr/lib/velmoth/libvelmoth_platform.so", "/usr/share/man/man1/velmoth.1.gz",
                    "/usr/share/doc/velmoth/README.md", "/usr/share/doc/velmoth/guide.md",
                    "/usr/share/doc/velmoth/host-contract.md",
                    "/usr/share/doc/velmoth/copyright",
                    "/usr/share/doc/velmoth/changelog.gz", "/usr/share/lintian/overrides/velmoth"}
        if ARGS.windows_spi:
            expected.add("/usr/share/velmoth/windows/VELMOTH.SPI")
        else:
            print("VELMOTH_WINDOWS_SPI is not set in this build: the package holds no VELMOTH.SPI, "
                  "and its place is not checked")
        self.assertEqual(files, expected)
        if ARGS.windows_spi:
            with open(ARGS.windows_spi, "rb") as a, \
                    open(os.path.join(self.root, "usr/share/velmoth/windows/VELMOTH.SPI"), "rb") as b:
                self.assertEqual(a.read(), b.read())

        depends = run("dpkg-deb", "-f", self.deb, "Depends").stdout
        for package in ("libfuse3-3", "libstdc++6", "libc6", "fuse3"):
            self.assertRegex(depends, r"(^|, )%s( |,|$)" % re.escape(package), depends)
        self.assertEqual(run("dpkg-deb", "-f", self.deb, "Version").stdout.strip(), ARGS.version)

    def test_an_ordinary_install_leaves_out_what_is_the_packages_alone(self):
        # The Debian changelog and the package checker's overrides mean
        # something in the package only; the package holds them (see above).
        prefix = os.path.join(self.scratch, "prefix")
        cmake = os.path.join(os.path.dirname(ARGS.cpack), "cmake")
        installed = run(cmake, "--install", ARGS.build, "--prefix", prefix)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        files = {os.path.relpath(os.path.join(top, name), prefix)
                 for top, _, names in os.walk(prefix) for name in names}
        for kept in ("bin/velmoth", "lib/velmoth/libvelmoth.so", "share/man/man1/velmoth.1.gz",
                     "share/doc/velmoth/README.md", "share/doc/velmoth/guide.md",
                     "share/doc/velmoth/copyright"):
            self.assertIn(kept, files)
        self.assertEqual([f for f in files if "changelog" in f or "lintian" in f], [])

    def test_debian_package_checker_finds_no_error_or_warning(self):
        # Overrides, each with its reason, are in packaging/debian/lintian-overrides.
        checked = run("lintian", "--fail-on", "error,warning", self.deb)
        findings = [l for l in checked.stdout.splitlines() if re.match(r"[EW]: ", l)]
        self.assertEqual(findings, [], checked.stdout)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_installed_platform_library_exports_only_what_the_module_imports(self):
        # The seam's test functions (counters, faults, files in memory) are in
        # a test variant that is never installed.
        lib = os.path.join(self.root, "usr", "lib", "velmoth")

        def symbols(path, which):
            listed = run("nm", "-D", which, path)
            self.assertEqual(listed.returncode, 0, listed.stderr)
            return {line.split()[-1] for line in listed.stdout.splitlines() if line.strip()}

        exported = symbols(os.path.join(lib, "libvelmoth_platform.so"), "--defined-only")
        # The module's own imports that no versioned system library supplies.
        imported = {s for s in symbols(os.path.join(lib, "libvelmoth.so"), "--undefined-only")
                    if "@" not in s and not s.startswith("_")}
        self.assertEqual([s for s in exported if s.startswith("Velmoth")], [])
        self.assertEqual(sorted(exported), sorted(imported))
        self.assertIn("CreateFileA", exported)

    def test_installed_platform_library_has_no_test_seam_compiled_in(self):
        # The version script hides whatever is compiled in from the exports
        # checked above, and the package's copy is stripped: the built
        # library's whole symbol table is read instead, once its code is
        # shown to be the package's.
        built = ARGS.platform
        listed = run("nm", "-C", built)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        lines = listed.stdout.splitlines()
        self.assertTrue([l for l in lines if re.match(r"\S+ t ", l)],
                        "%s has no symbol table of its own functions to check" % built)
        # The seam's own functions (VelmothFailCall, VelmothCallCount...);
        # a Debug build also keeps the no-op counters that take the seam's
        # enum, which are no seam.
        self.assertEqual([l for l in lines if re.match(r"\S+ \w Velmoth", l)], [])

        def code(path):
            out = os.path.join(self.scratch, "text.bin")
            copied = run("objcopy", "-O", "binary", "--only-section=.text", path, out)
            self.assertEqual(copied.returncode, 0, copied.stderr)
            with open(out, "rb") as f:
                return f.read()

        installed = os.path.join(self.root, "usr", "lib", "velmoth", "libvelmoth_platform.so")
        self.assertNotEqual(code(built), b"")
        self.assertTrue(code(built) == code(installed), "the package's %s is not the build's %s"
                        % (installed, built))

    def test_documents_beside_the_readme_are_the_repository_s(self):
        for name, source in DOCUMENTS:
            with self.subTest(document=name):
                installed = os.path.join(self.root, "usr", "share", "doc", "velmoth", name)
                self.assertTrue(os.path.isfile(installed), "%s is not in the package" % installed)
                with open(installed, "rb") as a, open(os.path.join(tt.ROOT, source), "rb") as b:
                    self.assertEqual(a.read(), b.read(), "%s differs from %s" % (installed, source))

    def test_installed_binaries_read_no_test_switch(self):
        # The tests' switches are the testing variant's alone: no name of
        # the tool's variables is in a binary of the package (a name that
        # getenv is given is in the binary's data, stripped or not), while
        # each is in the testing variant, where the same scan finds it.
        binaries = [os.path.join(self.root, "usr/bin/velmoth")] + \
            glob.glob(os.path.join(self.root, "usr/lib/velmoth/*.so"))
        self.assertEqual(len(binaries), 3, binaries)
        for path in binaries:
            with self.subTest(binary=os.path.relpath(path, self.root)), open(path, "rb") as f:
                self.assertEqual(re.findall(rb"VELMOTH_[A-Z_]+", f.read()), [])
        self.assertTrue(ARGS.tool_testing, "--tool-testing names the testing variant as built")
        with open(ARGS.tool_testing, "rb") as f:
            found = set(re.findall(rb"VELMOTH_[A-Z_]+", f.read()))
        self.assertEqual({name.encode() for name in tt.SWITCHES} - found, set())

    def test_installed_tool_finds_its_module(self):
        work = os.path.join(self.scratch, "work")
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(work, "a.txt"), "wb") as f:
            f.write(b"installed\n")
        env = {"PATH": "/usr/bin:/bin"}  # nothing of the build folder on any search path
        self.assertEqual(run(self.tool, "pack", "-o", "s.arc", "a.txt", cwd=work, env=env).returncode, 0)
        listed = run(self.tool, "list", "s.arc", cwd=work, env=env)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("a.txt", listed.stdout)
        info = run(self.tool, "info", cwd=work, env=env)
        self.assertIn("module: " + os.path.join(self.root, "usr/bin/../lib/velmoth/libvelmoth.so"), info.stdout)
        self.assertEqual(run(self.tool, "extract", "s.arc", "-d", "out", cwd=work, env=env).returncode, 0)
        with open(os.path.join(work, "out", "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"installed\n")
        version = run(self.tool, "--version", env=env)
        self.assertEqual(version.stdout.strip(), "velmoth " + ARGS.version)
        # Both installed binaries find the platform library by their RUNPATH.
        for binary in ("usr/bin/velmoth", "usr/lib/velmoth/libvelmoth.so"):
            ldd = run("ldd", os.path.join(self.root, binary), env=env).stdout
            self.assertRegex(ldd, r"libvelmoth_platform\.so => %s" % re.escape(
                os.path.join(self.root, "usr/bin/../lib/velmoth") if binary.startswith("usr/bin")
                else os.path.join(self.root, "usr/lib/velmoth")), ldd)

    def test_man_page_renders_and_covers_the_help(self):
        page = os.path.join(self.root, "usr/share/man/man1/velmoth.1.gz")
        rendered = run("man", "--warnings", "-l", page, env={"MANWIDTH": "80", "PATH": "/usr/bin:/bin",
                                                              "LANG": "C.UTF-8"})
        self.assertEqual(rendered.returncode, 0)
        self.assertEqual(rendered.stderr, "")
        text = re.sub(r".\x08", "", rendered.stdout).replace("\u2010", "-").replace("\u2212", "-")
        self.assertIn("velmoth " + ARGS.version, text)
        top = run(self.tool, "--help").stdout
        listed = top[top.index("Subcommands:"):top.index("Exit status:")]
        subcommands = re.findall(r"^  (\w+) {2,}", listed, re.M)
        self.assertIn("mount", subcommands)
        helps = [top] + [run(self.tool, sub, "--help").stdout for sub in subcommands]
        for sub in subcommands:
            self.assertTrue(re.search(r"\n {3}%s\b" % sub, text), "subcommand %s" % sub)
        for help_text in helps:
            for option in set(re.findall(r"(?:^|[ ,])(--?[A-Za-z][\w-]*)", help_text)):
                with self.subTest(option=option):
                    self.assertTrue(option in text, option)
        section = top[top.index("Exit status:"):]
        for code in re.findall(r"^  (\d+)  ", section, re.M):
            with self.subTest(status=code):
                self.assertTrue(re.search(r"\n {7}%s +\S" % code, text), "status %s" % code)


    def test_man_page_renders_in_the_c_locale(self):
        # A user with no LANG at all: troff then takes the page's input as
        # Latin-1 and has no glyph beyond ASCII, so every character past it
        # is a warning and is lost. The bytes of the case-clash example are
        # written in hex for that reason.
        page = os.path.join(self.root, "usr/share/man/man1/velmoth.1.gz")
        for env in ({"LC_ALL": "C"}, {}):
            with self.subTest(env=env):
                rendered = run("man", "--warnings", "-l", page,
                               env=dict(env, MANWIDTH="80", PATH="/usr/bin:/bin"))
                self.assertEqual(rendered.returncode, 0, rendered.stderr)
                self.assertEqual(rendered.stderr, "")
                text = re.sub(r".\x08", "", rendered.stdout)
                self.assertEqual([c for c in text if ord(c) > 127], [])
                self.assertRegex(" ".join(text.split()), r"bytes 90 48 and 90 68 \(in hex\) before \.txt")


class ZipTest(unittest.TestCase):
    def test_zip_holds_the_dll_the_tool_and_the_documents(self):
        with tempfile.TemporaryDirectory(prefix="velmoth-zip-") as scratch:
            built = run(ARGS.cpack, "-G", "ZIP", "--config",
                        os.path.join(ARGS.build, "CPackConfig.cmake"), "-B", scratch)
            self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
            path = os.path.join(scratch, "velmoth-%s-windows.zip" % ARGS.version)
            with zipfile.ZipFile(path) as z:
                self.assertEqual(sorted(z.namelist()),
                                 ["README.md", "VELMOTH.SPI", "guide.md", "host-contract.md", "velmoth.exe"])
                with open(os.path.join(ARGS.build, "bin", "VELMOTH.SPI"), "rb") as f:
                    self.assertEqual(z.read("VELMOTH.SPI"), f.read())
                for name, source in DOCUMENTS:
                    with self.subTest(document=name), open(os.path.join(tt.ROOT, source), "rb") as f:
                        self.assertEqual(z.read(name), f.read(), "%s differs from %s" % (name, source))
                # No test switch here either (velmoth.exe has no testing variant).
                for name in ("velmoth.exe", "VELMOTH.SPI"):
                    self.assertEqual(re.findall(rb"VELMOTH_[A-Z_]+", z.read(name)), [], name)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--windows-spi", default="")
    parser.add_argument("--platform", default="", help="the platform library as built, unstripped")
    parser.add_argument("--tool-testing", default="", help="the tool's testing variant as built (natively)")
    parser.add_argument("--generator", default="DEB", choices=("DEB", "ZIP"))
    ARGS, rest = parser.parse_known_args()
    test = "PackageTest" if ARGS.generator == "DEB" else "ZipTest"
    junit_report.main([sys.argv[0], test] + rest)


if __name__ == "__main__":
    main()
