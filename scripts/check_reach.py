#!/usr/bin/env python3
"""Refuses a file that names the daemon's whole context, or its state, where it may not.

A module's handlers, servers, hooks, routes and loops reach the daemon only through the needs its
module declared; the app makes those from the context, and the seams install the parts into it. A
file elsewhere that names the context could reach around its module's needs in one line. The
daemon's state (the context with the client endpoint, the runtimes and the tables) is further the
transport's own: rpc/ serves the clients with it.

Usage: check_reach.py [DIR...]   (default src). Prints each offending file and line; exits 1 when
there is one, or when a file on a known list no longer names what it is listed for.
"""
import re
import sys
from collections import namedtuple
from pathlib import Path

SOURCES = {".cpp", ".hpp", ".h", ".cc"}

# Where the needs are made from the context: every file of the app.
APP = "src/daemon/app/"
# The daemon's own transport: the client connections, their dispatch and the routes' door.
RPC = "src/daemon/rpc/"
# Where the context is defined and its parts installed: the daemon's state, and the cluster node
# put behind the daemon's link at start (and taken out at the stop).
SEAMS = {
    "src/daemon/core/daemon_context.hpp",
    "src/daemon/rpc/daemon_state.hpp",
    "src/daemon/cluster/cluster_bridge.hpp",
    "src/daemon/cluster/cluster_seams.cpp",
}

Rule = namedtuple("Rule", "name pattern folders advice")
RULES = (
    Rule("DaemonContext", re.compile(r"\bDaemonContext\b"), (APP,),
         "reach the daemon through the module's needs, which the app makes (src/daemon/app/module_needs.cpp)"),
    Rule("DaemonState", re.compile(r"\bDaemonState\b"), (APP, RPC),
         "name the parts a route or a start uses in the module's needs, which the app makes "
         "(src/daemon/app/module_needs.cpp)"),
)
# Files that still name one, each to leave its list as its module takes its needs only.
KNOWN = {
    "DaemonContext": set(),
    "DaemonState": set(),
}


def allowed(rule, name):
    return any(name.startswith(folder) for folder in rule.folders) or name in SEAMS


def relative(path, top):
    try:
        return Path(path).resolve().relative_to(top).as_posix()
    except ValueError:
        return Path(path).as_posix()


def first_mention(lines, pattern):
    # What a comment says of the daemon reaches nothing.
    for number, line in enumerate(lines, 1):
        if pattern.search(line.split("//", 1)[0]):
            return number
    return None


def run(roots, top, known=None):
    """Files that name the context or the state where they may not, and known files that no
    longer do. `known`: rule name -> files still allowed to."""
    known = KNOWN if known is None else known
    offences, stale = [], []
    seen = {rule.name: set() for rule in RULES}
    for root in roots:
        for path in sorted(Path(root).rglob("*")):
            if path.suffix not in SOURCES:
                continue
            name = relative(path, top)
            lines = Path(path).read_text(errors="replace").splitlines()
            for rule in RULES:
                line = first_mention(lines, rule.pattern)
                if line is None or allowed(rule, name):
                    continue
                if name in known.get(rule.name, ()):
                    seen[rule.name].add(name)
                    continue
                offences.append(f"{name}:{line}: names {rule.name}; {rule.advice}")
    scanned = [relative(root, top) for root in roots]
    for rule in RULES:
        stale += [f"{name}: no longer names {rule.name}; take it off the known list in scripts/check_reach.py"
                  for name in sorted(set(known.get(rule.name, ())) - seen[rule.name])
                  if any(name.startswith(s.rstrip("/") + "/") for s in scanned)]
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
