#!/usr/bin/env python3
"""Refuses a file that names the daemon's whole context outside the app and the seams it installs.

A module's handlers, servers, hooks and loops reach the daemon only through the needs its module
declared; the app makes those from the context, and the seams install the parts into it. A file
elsewhere that names the context could reach around its module's needs in one line.

Usage: check_reach.py [DIR...]   (default src). Prints each offending file and line; exits 1 when
there is one, or when a file on the known list no longer names it.
"""
import re
import sys
from pathlib import Path

CONTEXT = re.compile(r"\bDaemonContext\b")
SOURCES = {".cpp", ".hpp", ".h", ".cc"}

# Where the needs are made from the context: every file of the app.
APP = "src/daemon/app/"
# Where the context is defined and its parts installed: the daemon's state, and the cluster node
# put behind the daemon's link at start (and taken out at the stop).
SEAMS = {
    "src/daemon/core/daemon_context.hpp",
    "src/daemon/rpc/daemon_state.hpp",
    "src/daemon/cluster/cluster_bridge.hpp",
    "src/daemon/cluster/cluster_seams.cpp",
}
# Files that still name it, each to leave this list as its module takes its needs only.
KNOWN = set()


def allowed(name):
    return name.startswith(APP) or name in SEAMS


def relative(path, top):
    try:
        return Path(path).resolve().relative_to(top).as_posix()
    except ValueError:
        return Path(path).as_posix()


def first_mention(path):
    for number, line in enumerate(Path(path).read_text(errors="replace").splitlines(), 1):
        if CONTEXT.search(line):
            return number
    return None


def run(roots, top, known=None):
    """Files that name the context where they may not, and known files that no longer do."""
    known = KNOWN if known is None else known
    offences, seen = [], set()
    for root in roots:
        for path in sorted(Path(root).rglob("*")):
            if path.suffix not in SOURCES:
                continue
            name = relative(path, top)
            line = first_mention(path)
            if line is None or allowed(name):
                continue
            if name in known:
                seen.add(name)
                continue
            offences.append(f"{name}:{line}: names DaemonContext; reach the daemon through the module's needs, "
                            f"which the app makes (src/daemon/app/module_needs.cpp)")
    scanned = [relative(root, top) for root in roots]
    stale = [f"{name}: no longer names DaemonContext; take it off the known list in scripts/check_reach.py"
             for name in sorted(known - seen) if any(name.startswith(s.rstrip("/") + "/") for s in scanned)]
    return offences, stale


def main(argv):
    top = Path(__file__).resolve().parents[1]
    roots = argv[1:] or [str(top / "src")]
    offences, stale = run(roots, top)
    for line in offences + stale:
        print(line)
    if offences or stale:
        print(f"{len(offences)} file(s) reaching past their needs, {len(stale)} stale known entr(ies)",
              file=sys.stderr)
    return 1 if offences or stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
