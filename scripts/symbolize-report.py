#!/usr/bin/env python3
"""Prints a sanitizer report written unsymbolized (symbolize=0) with each frame's functions, files
and lines, inlined ones too, from addr2line. A process symbolizes its own report slowly (a program
of a sanitizer build is over 1 GB) and can be killed or deadlock while at it, leaving one line."""
import re
import subprocess
import sys

FRAME = re.compile(r"^(\s*#\d+ 0x[0-9a-f]+) +\((.+)\+(0x[0-9a-f]+)\)\s*$")


def symbolize(module, offsets):
    """Maps each offset in `module` to its (function, place) pairs, innermost first."""
    try:
        out = subprocess.run(["addr2line", "-a", "-f", "-i", "-C", "-e", module, *offsets],
                             capture_output=True, text=True, timeout=600).stdout.splitlines()
    except (OSError, subprocess.SubprocessError):
        return {}
    found, current = {}, None
    for line in out:
        if re.fullmatch(r"0x[0-9a-f]+", line):
            current = int(line, 16)
            found[current] = []
        elif current is not None:
            found[current].append(line)
    return {k: list(zip(v[0::2], v[1::2])) for k, v in found.items()}


def main(path):
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    wanted = {}
    for line in lines:
        m = FRAME.match(line)
        if m:
            wanted.setdefault(m.group(2), set()).add(m.group(3))
    names = {module: symbolize(module, sorted(offsets)) for module, offsets in wanted.items()}
    for line in lines:
        m = FRAME.match(line)
        pairs = names.get(m.group(2), {}).get(int(m.group(3), 16)) if m else None
        if not pairs or pairs[0][0] == "??":
            print(line)
            continue
        print(f"{m.group(1)} in {pairs[0][0]} {pairs[0][1]}")
        for function, place in pairs[1:]:
            print(f"        inlined in {function} {place}")


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except BrokenPipeError:  # the reader took only the start
        sys.stderr.close()
