#!/usr/bin/env python3
"""Refuses a `default:` in a switch over the kinds of a schema union (ClientMessage, PeerMessage, ...)
or over a rule the generator emits for them (RequestLane, NodeRule, PeerTurn, ...).

A rule of each kind is declared in src/wire/schema/*.wire and its table generated; a switch written
by hand over kinds lists every kind it handles, and the build (-Werror=switch) stops at a new kind
that it does not. A `default:` would let the new kind through unseen. The enums are found however
they are named: by their own name, by an alias (`using Lane = wire::RequestLane;`) in any file of
the tree, or by a class's alias (`HandlerTable::Kind`).

Usage: check_kind_switches.py [--count] DIR...   Prints each offending switch; exits 1 when there
is one. --count prints the number of switches over kinds found, and of those with a `default:`.
"""
import re
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
SCHEMA = TOP / "src" / "wire" / "schema"
sys.dont_write_bytecode = True
sys.path.insert(0, str(TOP / "scripts"))
from check_coroutine_shapes import blank  # noqa: E402


def unions(schema_dir=SCHEMA):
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


def rule_enums(schema_dir=SCHEMA):
    """The enums the generator emits beside the kinds (lanes, targets, send classes, ...): every
    enum class of its headers that is neither a schema enum nor a union's kinds."""
    import gen_wire
    files = sorted(str(p) for p in Path(schema_dir).glob("*.wire"))
    declared = set()
    for path in files:
        declared |= set(re.findall(r"^(?:enum|union) (\w+)", Path(path).read_text(encoding="utf-8"), re.M))
    emitted = set()
    for name, text in gen_wire.generate_all(files).items():
        if name.endswith(".hpp"):
            emitted |= set(re.findall(r"\benum class (\w+)", text))
    return {e for e in emitted if e not in declared and not (e.endswith("Kind") and e[:-4] in declared)}


def kind_enums(schema_dir=SCHEMA):
    """{enum name: what a finding calls it}: each union's kinds, and the generated rules."""
    kinds = {name + "Kind": name for name in unions(schema_dir)}
    kinds.update({name: name for name in rule_enums(schema_dir)})
    return kinds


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
    out = []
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


def enclosing_types(text, offset):
    """The names of the classes and structs whose bodies hold `offset`, outermost first."""
    stack = []
    for m in re.finditer(r"\b(?:class|struct)\s+(\w+)[^;{()]*\{|[{}]", text[:offset]):
        if m.group(0) == "}":
            if stack:
                stack.pop()
        elif m.group(0) == "{":
            stack.append(None)
        else:
            stack.append(m.group(1))
    return [n for n in stack if n]


def resolve(target, kinds, aliases):
    """The kind enum a qualified name stands for (`wire::ClientMessage::Kind`, `rpc::Lane`), or None."""
    parts = target.split("::")
    for _ in range(8):  # an alias of an alias
        last = parts[-1]
        if last in kinds:
            return kinds[last]
        if last == "Kind" and len(parts) > 1 and parts[-2] + "Kind" in kinds:
            return kinds[parts[-2] + "Kind"]
        scoped = "::".join(parts[-2:])
        if len(parts) > 1 and scoped in aliases:
            parts = aliases[scoped].split("::")
        elif last in aliases:
            parts = aliases[last].split("::")
        else:
            return None
    return None


def aliases_in(text):
    """{NAME: TARGET} of each `using NAME = TARGET;` of `text`; one inside a class is CLASS::NAME."""
    out = {}
    for a in re.finditer(r"\busing\s+(\w+)\s*=\s*([\w:]+)\s*;", text):
        classes = enclosing_types(text, a.start())
        out[("%s::" % classes[-1] if classes else "") + a.group(1)] = a.group(2)
    return out


def tree_aliases(roots):
    """The aliases of every file under `roots`; a name given different targets by two files is
    left out (each file's own aliases come first for its own switches)."""
    targets = {}
    for path in sources(roots):
        for name, target in aliases_in(blank(path.read_text(encoding="utf-8", errors="replace"))).items():
            targets.setdefault(name, set()).add(target)
    return {name: next(iter(t)) for name, t in targets.items() if len(t) == 1}


def check(path, kinds, aliases=None):
    """[(line, union)] of the switches over a union's kinds in `path` that have a `default:`;
    and the number of switches over kinds there."""
    text = blank(path.read_text(encoding="utf-8", errors="replace"))
    known = dict(aliases or {})
    known.update(aliases_in(text))
    found, total = [], 0
    for offset, body in switches(text):
        body = top_level(body)
        union = None
        for qualifier in re.findall(r"\bcase\s+([\w:]+)::\w+\s*:", body):
            union = resolve(qualifier, kinds, known)
            if union:
                break
        if not union:
            continue
        total += 1
        if re.search(r"\bdefault\s*:", body):
            found.append((text.count("\n", 0, offset) + 1, union))
    return found, total


def sources(roots):
    for root in roots:
        for path in sorted(Path(root).rglob("*")):
            if path.suffix in (".cpp", ".hpp"):
                yield path


def scan(roots, kinds=None):
    """[(path, line, union)] of every offending switch under `roots`, and the switches over kinds."""
    kinds = kind_enums() if kinds is None else kinds
    aliases = tree_aliases(roots)
    found, total = [], 0
    for path in sources(roots):
        offences, n = check(path, kinds, aliases)
        total += n
        found += [(path, line, union) for line, union in offences]
    return found, total


def main(argv):
    count = "--count" in argv
    roots = [a for a in argv[1:] if a != "--count"] or ["src"]
    found, total = scan(roots)
    for path, line, union in found:
        print("%s:%d: a `default:` in a switch over %s kinds (list every kind; the rules of a kind "
              "belong in its schema)" % (path, line, union))
    if count:
        print("%d switches over kinds, %d with a default:" % (total, len(found)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
