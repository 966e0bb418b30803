#!/usr/bin/env python3
"""Prints the tests a ctest run skipped, each with the reason it gave.

    skipped_tests.py <junit.xml> [<preset>]

Reads, with an XML parser, the JUnit file that `ctest --output-junit`
writes, and the JUnit files the Python test programs write for their cases
(test-reports/NAME.xml beside it, one per CTest entry). A test CTest skipped
is listed with the message after GoogleTest's "Skipped" line, or else its
last line of output; a case skipped inside a Python test that ran is listed
with the reason unittest was given, whatever characters it holds. Prints
nothing when nothing was skipped; always exits 0, as the test run decides
the status.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET


def gtest_reason(output):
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


def case_skips(report):
    """(case, reason) for each skipped case of one Python test's report."""
    root = ET.parse(report).getroot()
    for case in root.iter("testcase"):
        skipped = case.find("skipped")
        if skipped is not None:
            short_class = case.get("classname", "").rsplit(".", 1)[-1]
            yield f"{short_class} {case.get('name')}", skipped.get("message") or "(no reason given)"


def skipped_rows(junit):
    root = ET.parse(junit).getroot()
    reports = os.path.join(os.path.dirname(os.path.abspath(junit)), "test-reports")
    rows = []
    for tc in root.iter("testcase"):
        name = tc.get("name")
        if tc.get("status") == "notrun":
            out = tc.find("system-out")
            rows.append(f"{name}: {gtest_reason(out.text if out is not None and out.text else '')}")
            continue
        report = os.path.join(reports, f"{name}.xml")
        if os.path.exists(report):
            try:
                rows.extend(f"{name}: {case}: {why}" for case, why in case_skips(report))
            except ET.ParseError as e:
                rows.append(f"{name}: cannot read its report {report}: {e}")
    return rows


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 0
    try:
        rows = skipped_rows(sys.argv[1])
    except (OSError, ET.ParseError) as e:
        print(f"skipped tests: cannot read {sys.argv[1]}: {e}")
        return 0
    where = f" ({sys.argv[2]})" if len(sys.argv) == 3 else ""
    if rows:
        print(f"\n{len(rows)} test(s) skipped{where}:")
        for row in rows:
            print(f"  SKIPPED {row}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
