"""Runs a unittest program and, where VELMOTH_TEST_REPORT names a file,
writes what each case came to there as JUnit XML: passed, failed, errored or
skipped with its reason. The test run's summary reads these files with an
XML parser, so a reason is read whole whatever characters it holds."""

import os
import sys
import time
import unittest
import xml.etree.ElementTree as ET


class _RecordingResult(unittest.TextTestResult):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.records = []  # (case id, outcome, message, seconds)
        self._started = {}

    def startTest(self, test):
        self._started[test.id()] = time.monotonic()
        super().startTest(test)

    def _record(self, test, outcome, message=""):
        began = self._started.pop(test.id(), time.monotonic())
        self.records.append((test.id(), outcome, message, time.monotonic() - began))

    def addSuccess(self, test):
        super().addSuccess(test)
        self._record(test, "passed")

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self._record(test, "failure", self._exc_info_to_string(err, test))

    def addError(self, test, err):
        super().addError(test, err)
        self._record(test, "error", self._exc_info_to_string(err, test))

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self._record(test, "skipped", reason)

    def addExpectedFailure(self, test, err):
        super().addExpectedFailure(test, err)
        self._record(test, "passed")

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self._record(test, "failure", "unexpected success")


def write_report(path, records):
    suite = ET.Element("testsuite", name=os.path.basename(path).rsplit(".xml", 1)[0],
                       tests=str(len(records)),
                       failures=str(sum(r[1] == "failure" for r in records)),
                       errors=str(sum(r[1] == "error" for r in records)),
                       skipped=str(sum(r[1] == "skipped" for r in records)))
    for case_id, outcome, message, seconds in records:
        module_class, _, name = case_id.rpartition(".")
        case = ET.SubElement(suite, "testcase", classname=module_class, name=name,
                             time=f"{seconds:.3f}")
        if outcome != "passed":
            ET.SubElement(case, outcome, message=message)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    ET.ElementTree(suite).write(path, encoding="utf-8", xml_declaration=True)


def main(argv):
    """unittest.main(argv=argv, verbosity=2), with the report written."""
    runner = unittest.TextTestRunner(verbosity=2, resultclass=_RecordingResult)
    program = unittest.main(argv=argv, testRunner=runner, exit=False)
    path = os.environ.get("VELMOTH_TEST_REPORT")
    if path:
        write_report(path, program.result.records)
    sys.exit(not program.result.wasSuccessful())
