#!/usr/bin/python3
"""Checks the built VELMOTH.SPI itself: what a host sees before it calls
anything. Machine and kind, the five undecorated exports and nothing else,
the export table's module name, KERNEL32.dll as the only import and the
functions taken from it by name, and every field of the version resource.

    check_dll.py path/to/VELMOTH.SPI

Prints what it found and exits 1 when anything differs."""

import sys

import pefile

EXPORTS = {"GetPluginInfo", "IsSupported", "GetArchiveInfo", "GetFileInfo", "GetFile"}
MODULE_NAME = "VELMOTH.SPI"
ONLY_IMPORT = "KERNEL32.dll"
# What a loader must supply, by name: a host with its own PE loader needs
# exactly these (docs/host-contract.md lists them).
IMPORTED_FUNCTIONS = {
    "CloseHandle", "CreateFileA", "DeleteCriticalSection", "DisableThreadLibraryCalls",
    "EnterCriticalSection", "GetFileSize", "GlobalAlloc", "GlobalFlags", "GlobalFree", "GlobalLock",
    "GlobalSize", "GlobalUnlock", "InitializeCriticalSection", "LeaveCriticalSection", "ReadFile",
    "SetFilePointer", "lstrcpyA", "lstrlenA",
}

STRING_TABLE = "041104b0"
TRANSLATION = "0x0411/1200"  # language / code page
VERSION = (0, 1, 0, 1)
VS_FF_PRIVATEBUILD = 0x08
VS_FF_SPECIALBUILD = 0x20
FLAGS_MASK = 0x3F
VOS__WINDOWS32 = 0x00000004
VFT_DLL = 0x00000002
EXACT_STRINGS = {
    "Comments": "MORNDALE ARC Archive Extractor.",
    "FileDescription": "Velmoth",
    "InternalName": "Velmoth",
    "ProductName": "Velmoth",
    "FileVersion": "0, 1, 0, 1",
    "ProductVersion": "0, 1, 0, 1",
    "OriginalFilename": "VELMOTH.SPI",
    "LegalTrademarks": "None.",
}
# Present and not empty; their wording is ours to choose.
FREE_STRINGS = ("CompanyName", "LegalCopyright", "PrivateBuild", "SpecialBuild")

IMAGE_FILE_MACHINE_I386 = 0x014C
IMAGE_FILE_DLL = 0x2000
PE32_MAGIC = 0x10B
IMAGE_SCN_MEM_EXECUTE = 0x20000000
RT_VERSION = 16


def text(value):
    return value.decode("latin-1") if isinstance(value, bytes) else str(value)


def split_version(ms, ls):
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


class Check:
    def __init__(self):
        self.failures = []
        self.found = []

    def saw(self, what, value):
        self.found.append(f"{what}: {value!r}")

    def expect(self, what, value, wanted):
        self.saw(what, value)
        if value != wanted:
            self.failures.append(f"{what} is {value!r}, expected {wanted!r}")

    def fail(self, message):
        self.failures.append(message)


def check_headers(pe, c):
    c.expect("machine", hex(pe.FILE_HEADER.Machine), hex(IMAGE_FILE_MACHINE_I386))
    c.expect("optional header magic", hex(pe.OPTIONAL_HEADER.Magic), hex(PE32_MAGIC))
    c.expect("is a DLL", bool(pe.FILE_HEADER.Characteristics & IMAGE_FILE_DLL), True)


def section_of(pe, rva):
    for section in pe.sections:
        if section.VirtualAddress <= rva < section.VirtualAddress + max(
                section.Misc_VirtualSize, section.SizeOfRawData):
            return section
    return None


def check_exports(pe, c):
    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    if exports is None:
        c.fail("no export table")
        return
    c.expect("export table name", text(exports.name), MODULE_NAME)
    symbols = exports.symbols
    names = sorted(text(s.name) if s.name is not None else f"#{s.ordinal}" for s in symbols)
    c.expect("exports", names, sorted(EXPORTS))
    c.expect("export count (functions, names)",
             (exports.struct.NumberOfFunctions, exports.struct.NumberOfNames), (5, 5))
    for s in symbols:
        name = text(s.name) if s.name is not None else f"#{s.ordinal}"
        if s.forwarder is not None:
            c.fail(f"export {name} is forwarded to {text(s.forwarder)}")
            continue
        # Functions live in code; anything else would be a data export.
        section = section_of(pe, s.address)
        where = text(section.Name.rstrip(b"\0")) if section else "no section"
        c.saw(f"export {name}", f"rva {s.address:#x} in {where}")
        if section is None or not section.Characteristics & IMAGE_SCN_MEM_EXECUTE:
            c.fail(f"export {name} at {s.address:#x} is not code ({where})")


def check_imports(pe, c):
    dlls = [text(i.dll) for i in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    c.expect("imported DLLs", dlls, [ONLY_IMPORT])
    functions = sorted(text(f.name) if f.name is not None else f"#{f.ordinal}"
                       for i in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []) for f in i.imports)
    c.expect("imported functions", functions, sorted(IMPORTED_FUNCTIONS))
    for kind in ("DIRECTORY_ENTRY_DELAY_IMPORT", "DIRECTORY_ENTRY_BOUND_IMPORT"):
        extra = [text(i.name if hasattr(i, "name") else i.dll) for i in getattr(pe, kind, [])]
        c.expect(kind.lower().replace("directory_entry_", "") + "s", extra, [])


def check_version(pe, c):
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    version_resources = 0
    if resources is not None:
        for kind in resources.entries:
            if kind.id == RT_VERSION:
                for named in kind.directory.entries:
                    version_resources += len(named.directory.entries)
    c.expect("version resources", version_resources, 1)

    fixed = getattr(pe, "VS_FIXEDFILEINFO", [])
    c.expect("fixed file infos", len(fixed), 1)
    if fixed:
        f = fixed[0]
        c.expect("fixed file version", split_version(f.FileVersionMS, f.FileVersionLS), VERSION)
        c.expect("fixed product version",
                 split_version(f.ProductVersionMS, f.ProductVersionLS), VERSION)
        c.expect("fixed file flags mask", hex(f.FileFlagsMask), hex(FLAGS_MASK))
        c.expect("fixed file flags", hex(f.FileFlags), hex(VS_FF_PRIVATEBUILD | VS_FF_SPECIALBUILD))
        c.expect("fixed file OS", hex(f.FileOS), hex(VOS__WINDOWS32))
        c.expect("fixed file type", hex(f.FileType), hex(VFT_DLL))

    tables = []
    translations = []
    for info_list in getattr(pe, "FileInfo", []):
        for info in info_list:
            for table in getattr(info, "StringTable", []):
                tables.append((text(table.LangID),
                               {text(k): text(v) for k, v in table.entries.items()}))
            for var in getattr(info, "Var", []):
                for key, value in var.entry.items():
                    # pefile shows one pair; the value's length says how many there are.
                    pairs = var.ValueLength // 4
                    lang, codepage = (int(w, 16) for w in value.split())
                    translations.append((text(key), pairs, f"{lang:#06x}/{codepage}"))

    c.expect("string tables", [t[0] for t in tables], [STRING_TABLE])
    c.expect("translations", translations, [("Translation", 1, TRANSLATION)])
    if len(tables) != 1:
        return
    strings = tables[0][1]
    for key, wanted in EXACT_STRINGS.items():
        c.expect(f"string {key}", strings.get(key), wanted)
    for key in FREE_STRINGS:
        value = strings.get(key)
        c.saw(f"string {key}", value)
        if not value:
            c.fail(f"string {key} is missing or empty")
    unexpected = sorted(set(strings) - set(EXACT_STRINGS) - set(FREE_STRINGS))
    c.expect("unexpected strings", unexpected, [])


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    c = Check()
    try:
        pe = pefile.PE(argv[1])
    except (OSError, pefile.PEFormatError) as error:
        print(f"{argv[1]}: cannot read as a PE file: {error}")
        return 1
    check_headers(pe, c)
    check_exports(pe, c)
    check_imports(pe, c)
    check_version(pe, c)
    if c.failures:
        print(f"{argv[1]}: found")
        for line in c.found:
            print("  " + line)
        print("FAILED:")
        for line in c.failures:
            print("  " + line)
        return 1
    print(f"{argv[1]}: machine, exports, imports and version resource as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
