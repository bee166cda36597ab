#!/usr/bin/env python3
"""Refuses a `default:` in a switch over the kinds of a schema union (ClientMessage, PeerMessage, ...).

A rule of each kind is declared in src/wire/schema/*.wire and its table generated; a switch written
by hand over kinds lists every kind it handles, and the build (-Werror=switch) stops at a new kind
that it does not. A `default:` would let the new kind through unseen.

Usage: check_kind_switches.py [--count] DIR...   Prints each offending switch; exits 1 when there
is one. --count prints the number of switches over kinds found, and of those with a `default:`.
"""
import re
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.dont_write_bytecode = True
sys.path.insert(0, str(TOP / "scripts"))
from check_coroutine_shapes import blank  # noqa: E402


def unions(schema_dir=TOP / "src" / "wire" / "schema"):
    """{union name: {variant names}} of the schema."""
    out = {}
    for path in sorted(Path(schema_dir).glob("*.wire")):
        current = None
        for line in path.read_text(encoding="utf-8").splitlines():
            m = re.match(r"union (\w+)", line)
            if m:
                current = out.setdefault(m.group(1), set())
                continue
            if re.match(r"\S", line):
                current = None
                continue
            m = re.match(r"\s+variant (\w+)", line)
            if m and current is not None:
                current.add(m.group(1))
    return out


def _close(text, i, open_c, close_c):
    """The index just past the bracket that closes the one before `i`."""
    depth = 1
    while depth and i < len(text):
        if text[i] == open_c:
            depth += 1
        elif text[i] == close_c:
            depth -= 1
        i += 1
    return i


def switches(text):
    """(offset, body) of each switch statement in `text` (comments and literals blanked)."""
    for m in re.finditer(r"\bswitch\s*\(", text):
        i = _close(text, m.end(), "(", ")")
        j = text.find("{", i)
        if j < 0:
            continue
        yield m.start(), text[j + 1:_close(text, j + 1, "{", "}") - 1]


def top_level(body):
    """The body without nested switches, whose labels are their own."""
    out, depth_cut = [], 0
    pos = 0
    for m in re.finditer(r"\bswitch\s*\(", body):
        if m.start() < pos:
            continue
        out.append(body[pos:m.start()])
        i = _close(body, m.end(), "(", ")")
        j = body.find("{", i)
        pos = _close(body, j + 1, "{", "}") if j >= 0 else i
    out.append(body[pos:])
    return "".join(out)


def check(path, kinds):
    """[(line, union)] of the switches over a union's kinds in `path` that have a `default:`;
    and the number of switches over kinds there."""
    text = blank(path.read_text(encoding="utf-8", errors="replace"))
    aliases = {}
    for a in re.finditer(r"using\s+(\w+)\s*=\s*([\w:]+)\s*;", text):
        parts = a.group(2).split("::")
        if parts[-1] in kinds:
            aliases[a.group(1)] = kinds[parts[-1]]
        elif parts[-1] == "Kind" and len(parts) > 1 and parts[-2] + "Kind" in kinds:
            aliases[a.group(1)] = kinds[parts[-2] + "Kind"]
    found, total = [], 0
    for offset, body in switches(text):
        body = top_level(body)
        union = None
        for qualifier in re.findall(r"\bcase\s+([\w:]+)::\w+\s*:", body):
            parts = qualifier.split("::")
            if parts[-1] in kinds:
                union = kinds[parts[-1]]
            elif parts[-1] in aliases:
                union = aliases[parts[-1]]
            elif parts[-1] == "Kind" and len(parts) > 1 and parts[-2] + "Kind" in kinds:
                union = kinds[parts[-2] + "Kind"]
            if union:
                break
        if not union:
            continue
        total += 1
        if re.search(r"\bdefault\s*:", body):
            found.append((text.count("\n", 0, offset) + 1, union))
    return found, total


def main(argv):
    count = "--count" in argv
    roots = [a for a in argv[1:] if a != "--count"] or ["src"]
    kinds = {name + "Kind": name for name in unions()}
    failures, total = 0, 0
    for root in roots:
        for path in sorted(Path(root).rglob("*")):
            if path.suffix not in (".cpp", ".hpp"):
                continue
            found, n = check(path, kinds)
            total += n
            for line, union in found:
                print("%s:%d: a `default:` in a switch over %s kinds (list every kind; the rules of a kind "
                      "belong in its schema)" % (path, line, union))
                failures += 1
    if count:
        print("%d switches over kinds, %d with a default:" % (total, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
