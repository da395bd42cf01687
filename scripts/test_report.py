#!/usr/bin/env python3
"""What scripts/test.sh reports about a CTest run.

  test_report.py outcomes JUNIT LOG
      One line per test that did not simply pass, from CTest's JUnit file
      (--output-junit) and its console output (LOG):
        skipped<TAB>NAME<TAB>REASON    (the test's own words, when it gave any)
        failed<TAB>NAME<TAB>OUTCOME    (Failed, Timeout, ...: CTest's word)

  test_report.py labels BUILD_DIR [--times]
      Checks the labels of every test of a build: each carries one kind
      (unit, e2e, soak, packaging, fuzz-replay); exits 1 naming those that
      do not. With --times, also names the tests that took over 20 seconds
      in the build's last run (its junit.xml) without the label `slow`, and
      those labelled slow that took under 10, as notes: a test's time
      depends on the machine and what else runs. (CTest's cost data, which
      the label follows, blends in the cost that tests/slow gives the slow
      tests, so this run's own times are compared.)
"""

import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

KINDS = {"unit", "e2e", "soak", "packaging", "fuzz-replay"}
SLOW_SECONDS = 20


def skip_reason(output):
    """The reason a test gave for skipping: GoogleTest's message after
    "Skipped", or the last line a script printed."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for i, line in enumerate(lines):
        if line.endswith("Skipped") and i + 1 < len(lines) and not lines[i + 1].startswith("["):
            return lines[i + 1]
    lines = [line for line in lines if not line.startswith("[")]
    return lines[-1] if lines else ""


def outcomes(junit, log):
    try:
        cases = ElementTree.parse(junit).getroot().iter("testcase")
    except (FileNotFoundError, ElementTree.ParseError):
        cases = []  # CTest never ran (the build failed)
    for case in cases:
        if case.find("skipped") is not None:
            output = case.findtext("system-out") or ""
            print(f"skipped\t{case.get('name')}\t{skip_reason(output)}")
    # CTest's console output says why a test failed (Failed, Timeout,
    # Exception, ...); the JUnit file does not.
    try:
        text = open(log, encoding="utf-8", errors="replace")
    except FileNotFoundError:
        return
    with text:
        listing = False
        for line in text:
            if line.startswith("The following tests FAILED:"):
                listing = True
            elif listing:
                match = re.match(r"\s*\d+ - (.+) \(([^)]+)\)\s*$", line)
                if not match:
                    break
                print(f"failed\t{match.group(1)}\t{match.group(2)}")


def labels(build_dir, with_times):
    shown = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"],
                           check=True, capture_output=True, text=True).stdout
    tests = {}
    for test in json.loads(shown)["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        tests[test["name"]] = set(properties.get("LABELS", []))
    status = 0
    for name, test_labels in sorted(tests.items()):
        kinds = test_labels & KINDS
        if len(kinds) != 1:
            print(f"test {name} has kind labels {sorted(kinds)}, not one of {sorted(KINDS)}")
            status = 1
    if not with_times:
        return status
    try:
        cases = ElementTree.parse(f"{build_dir}/junit.xml").getroot().iter("testcase")
        times = {case.get("name"): float(case.get("time")) for case in cases
                 if case.find("skipped") is None}
    except (FileNotFoundError, ElementTree.ParseError):
        times = {}
    for name, seconds in sorted(times.items()):
        if name not in tests:
            continue
        slow = "slow" in tests[name]
        if seconds > SLOW_SECONDS and not slow:
            print(f"note: {name} took {seconds:.0f} s here and is not labelled slow "
                  "(tests/slow/slow_tests.cmake)")
        elif slow and seconds <= SLOW_SECONDS / 2:
            print(f"note: {name} is labelled slow but took {seconds:.0f} s here")
    return status


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "outcomes":
        outcomes(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) in (3, 4) and sys.argv[1] == "labels" and sys.argv[3:] in ([], ["--times"]):
        return labels(sys.argv[2], sys.argv[3:] == ["--times"])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
