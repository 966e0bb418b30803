#!/usr/bin/env python3
"""Prints the tests a ctest run skipped, each with the reason it gave.

    skipped_tests.py <junit.xml> [<preset>]

Reads the JUnit file that `ctest --output-junit` writes. For a test CTest
skipped, the reason is the message after GoogleTest's "Skipped" line, or
else the test's last line of output; the unittest cases skipped inside a
test that ran are listed each with the reason unittest printed. Prints nothing when nothing was
skipped; always exits 0, as the test run decides the status.
"""
import re
import sys
import xml.etree.ElementTree as ET


# "test_name (module.Class.test_name) ... skipped 'why'", the case's
# docstring line perhaps between.
UNITTEST_SKIP = re.compile(r"^(\w+ \([\w.]+\))(?:\n[^\n]*?)? \.\.\. skipped '(.*)'$", re.M)


def reason(output):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if re.search(r": Skipped$", line):
            told = []
            for follow in lines[i + 1:]:
                if follow.startswith("[  SKIPPED ]"):
                    break
                told.append(follow.strip())
            return " ".join(t for t in told if t) or "(no reason given)"
    rest = [l.strip() for l in lines if l.strip()]
    return rest[-1] if rest else "(no output)"


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 0
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"skipped tests: cannot read {sys.argv[1]}: {e}")
        return 0
    where = f" ({sys.argv[2]})" if len(sys.argv) == 3 else ""
    rows = []
    for tc in root.iter("testcase"):
        out = tc.find("system-out")
        text = out.text if out is not None and out.text else ""
        if tc.get("status") == "notrun":
            rows.append(f"{tc.get('name')}: {reason(text)}")
            continue
        # A CTest entry that runs a unittest group passes with the cases it
        # skipped; unittest at verbosity 2 names each with its reason.
        for case, why in UNITTEST_SKIP.findall(text):
            rows.append(f"{tc.get('name')}: {case.strip()}: {why}")
    if rows:
        print(f"\n{len(rows)} test(s) skipped{where}:")
        for row in rows:
            print(f"  SKIPPED {row}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
