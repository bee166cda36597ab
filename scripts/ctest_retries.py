#!/usr/bin/env python3
"""Names the tests that ctest ran more than once (`--repeat until-pass:N`) in its output, with
what each run ended in, and prints the output of each run that failed (ctest's
`--output-on-failure`), so that a test that passed only on a retry is seen. Ends with one line,
"tests retried after a failure: N (names), passed when retried: M (names)", or "tests retried
after a failure: none".
Usage: scripts/ctest_retries.py CTEST_OUTPUT [--lines N] (the last N lines of each failed run's
output, 60 by default; 0 leaves them out)."""
import re
import sys

# "12/300 Test #45: Suite.Name ......   Passed    1.23 sec", or a retry's "Test #45: ..." line.
RESULT = re.compile(r"^\s*(?:\d+/\d+\s+)?Test\s+#(\d+): (.+?) \.+\s*(\*\*\*)?(.+?)\s+([\d.]+) sec\s*$")
START = re.compile(r"^\s+Start\s+\d+: ")
SUMMARY = re.compile(r"^\d+% tests passed")


def runs(lines):
    """{test number: (name, [(result, seconds, output lines)])} in the order the tests ended."""
    found = {}
    current = None
    for line in lines:
        m = RESULT.match(line)
        if m:
            number, name, _, result, seconds = m.groups()
            entry = found.setdefault(int(number), (name, []))
            entry[1].append((result.strip(), seconds, []))
            current = entry[1][-1][2]
        elif START.match(line) or SUMMARY.match(line):
            current = None
        elif current is not None:
            current.append(line)
    return found


def retried(found):
    """(name, runs) of the tests run more than once."""
    return [(name, each) for name, each in found.values() if len(each) > 1]


def report(tests, lines_kept):
    out = []
    for name, each in tests:
        said = ", then ".join(f"{result} ({seconds} s)" for result, seconds, _ in each)
        out.append(f"=== retried: {name}: {said}")
        for run, (result, _, output) in enumerate(each, 1):
            if result == "Passed" or lines_kept == 0:
                continue
            while output and not output[-1].strip():
                output = output[:-1]
            shown = output[-lines_kept:]
            cut = len(output) - len(shown)
            last = "its last line" if len(shown) == 1 else f"its last {len(shown)} lines"
            out.append(f"--- its run {run} ({result})" + (f", {last}:" if cut else ":"))
            out.extend(shown)
    if not tests:
        return out + ["tests retried after a failure: none"]
    flaky = [name for name, each in tests if each[-1][0] == "Passed"]
    out.append(f"tests retried after a failure: {len(tests)} ({' '.join(name for name, _ in tests)}), "
               f"passed when retried: {len(flaky)}" + (f" ({' '.join(flaky)})" if flaky else ""))
    return out


def main(argv):
    lines_kept = 60
    if "--lines" in argv:
        at = argv.index("--lines")
        lines_kept = int(argv[at + 1])
        del argv[at:at + 2]
    with open(argv[0], errors="replace") as f:
        lines = f.read().splitlines()
    print("\n".join(report(retried(runs(lines)), lines_kept)))


if __name__ == "__main__":
    main(sys.argv[1:])
