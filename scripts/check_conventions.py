#!/usr/bin/env python3
"""Refuses what the tree's conventions rule out (CONTRIBUTING.md, "Conventions the suite checks").

- detached: a coroutine started with `asio::detached`, or with a lambda (bare, named by a local,
  or bound to a cancellation slot) as its completion: nobody owns it, so a stop cannot join it.
  Start it through the owner's `TaskScope`.
- mutex: a mutex that is a public member of a type in a header, whether its type is named as a
  mutex or by an alias of one (`using Lock = std::mutex;`, in any file): its callers lock it
  themselves. Keep it private and offer the operations they need.
- long: a function over 100 lines, from its first line to its closing brace (universal-ctags
  finds them, as scripts/long-functions.sh does), and a Python function over 100 lines (the
  generator and the checks in scripts/ keep to the same rule): split it.
- includes: a run of #include lines (up to a line that is not one) out of order; a file's own
  header may lead the run it is in. clang-format (.clang-format) sorts them so.

Usage: check_conventions.py [DIR...]   (default src and scripts). Prints each offending line; exits 1 when
there is one.
"""
import ast
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from check_coroutine_shapes import blank, closing  # noqa: E402

RULES = {
    "detached": "a coroutine nobody owns (asio::detached, or a lambda as co_spawn's completion): "
                "start it through its owner's TaskScope",
    "mutex": "a public mutex member: keep the lock private to its object",
    "long": "a function over 100 lines: split it",
    "includes": "includes out of order in their block: sort them (clang-format -i does)",
}
LONG_LIMIT = 100

# What is still to be mended: coroutines started unowned, by file, and public mutex members, as
# path:type. Each entry must still offend: one mended is taken off here. None is left.
KNOWN = {"detached": set(), "mutex": set()}

SOURCES = (".cpp", ".hpp", ".h", ".cc")
CO_SPAWN = re.compile(r"\bco_spawn\s*\(")
DETACHED = re.compile(r"\b(?:asio::)?detached\b")
MUTEX_TYPES = ("mutex", "shared_mutex", "recursive_mutex", "timed_mutex", "recursive_timed_mutex", "shared_timed_mutex")
MUTEX_ALIAS = re.compile(r"\b(?:using\s+(\w+)\s*=\s*(?:std::)?(%s)\s*;|typedef\s+(?:std::)?(%s)\s+(\w+)\s*;)"
                         % ("|".join(MUTEX_TYPES), "|".join(MUTEX_TYPES)))
TYPE_HEAD = re.compile(r"\b(class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?(?:alignas\s*\([^)]*\)\s*)?(\w+(?:::\w+)*)?[^;{()]*$")
ACCESS = re.compile(r"\b(public|private|protected)\s*:(?!:)")


def top_level_args(text, open_at):
    """The arguments of the call whose '(' is at open_at, split at its own commas."""
    end = closing(text, open_at, "(", ")")
    args, depth, start = [], 0, open_at + 1
    for i in range(open_at + 1, end):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "<" and depth == 0 and re.search(r"\w$", text[start:i]):
            pass
        elif c == "," and depth == 0:
            args.append(text[start:i])
            start = i + 1
    args.append(text[start:end])
    return [a.strip() for a in args]


def names_a_lambda(text, name):
    """Whether `name` is a local or member of `text` made from a lambda (`auto done = [...](...)`)."""
    return re.search(r"\b%s\s*(?:=|\{|\()\s*\[" % re.escape(name), text) is not None


def unowned_spawns(text):
    """Offsets of each co_spawn whose completion is detached or a lambda, bare or named."""
    found = []
    for m in CO_SPAWN.finditer(text):
        args = top_level_args(text, m.end() - 1)
        if len(args) < 3:
            continue
        token = args[-1]
        bound = re.match(r"(?:\w+::)*bind_cancellation_slot\s*\(", token)
        if bound:
            inner = top_level_args(token, bound.end() - 1)
            token = inner[-1] if inner else token
        named = re.fullmatch(r"\w+", token) and names_a_lambda(text, token)
        if DETACHED.fullmatch(token) or token.startswith("[") or named:
            found.append(m.start())
    # A `detached` named anywhere else (kept in a variable, passed on) is refused as well.
    for m in DETACHED.finditer(text):
        if text[text.rfind("\n", 0, m.start()) + 1:m.start()].lstrip().startswith("#"):
            continue  # its header
        if not any(start <= m.start() <= closing(text, text.index("(", start), "(", ")") for start in found):
            found.append(m.start())
    return sorted(set(found))


def mutex_aliases(text):
    """The names `text` gives to a mutex type."""
    return {m.group(1) or m.group(4) for m in MUTEX_ALIAS.finditer(text)}


def mutex_member(aliases):
    """A member declaration of a mutex type, named as one or by one of `aliases`."""
    names = "|".join(["(?:std::)?(?:%s)" % "|".join(MUTEX_TYPES)] + [r"(?:\w+::)*%s" % re.escape(a) for a in sorted(aliases)])
    return re.compile(r"^\s*(?:mutable\s+)?(?:%s)\s+\w+\s*(?:[{;=])" % names)


def public_mutexes(text, aliases=()):
    """(offset, type name) of each mutex member declared where the type shows it publicly."""
    member = mutex_member(set(aliases) | mutex_aliases(text))
    found = []
    # Each open brace: whether it opens a type, the type's name and the access in force.
    stack = []
    line_start = 0
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "{":
            head = text[max(text.rfind(";", 0, i), text.rfind("}", 0, i), text.rfind("{", 0, i)) + 1:i]
            t = TYPE_HEAD.search(head.replace("\n", " "))
            if t and "enum" not in head and "=" not in head.split(t.group(0))[0][-3:]:
                stack.append({"type": t.group(2) or "(unnamed)", "public": t.group(1) != "class"})
            else:
                stack.append(None)
        elif c == "}":
            if stack:
                stack.pop()
        elif c == "\n":
            line_start = i + 1
        elif stack and stack[-1] is not None and i == line_start:
            eol = text.find("\n", i)
            eol = n if eol < 0 else eol
            line = text[i:eol]
            access = ACCESS.search(line)
            if access:
                stack[-1]["public"] = access.group(1) == "public"
            elif member.match(line):
                types = [s for s in stack if s is not None]
                if all(s["public"] for s in types):
                    found.append((i + len(line) - len(line.lstrip()), "::".join(s["type"] for s in types)))
        i += 1
    return found


def long_functions(roots):
    """(path, line, name, length) of each function over LONG_LIMIT lines, lambdas left out."""
    tags = subprocess.run(["ctags", "-R", "--languages=C++", "--c++-kinds=f", "--fields=+ne", "--extras=-{anonymous}",
                           "-o", "-", "--output-format=u-ctags", *roots],
                          check=True, capture_output=True, text=True).stdout
    found = []
    for row in tags.splitlines():
        fields = row.split("\t")
        if len(fields) < 4 or fields[0].startswith("__anon"):
            continue
        extra = dict(f.split(":", 1) for f in fields[3:] if ":" in f)
        if "line" in extra and "end" in extra:
            length = int(extra["end"]) - int(extra["line"]) + 1
            if length > LONG_LIMIT:
                found.append((fields[1], int(extra["line"]), fields[0], length))
    return sorted(found)


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"][^>"]+[>"])')


def unsorted_includes(path, raw):
    """Line of the first include of each block that is out of order; the file's own header may lead."""
    own = Path(path).with_suffix("").name
    found, block = [], []

    def close():
        names = [name for _, name in block]
        if names and Path(names[0][1:-1]).with_suffix("").name == own and names[0].startswith('"'):
            rest = block[1:]
        else:
            rest = block
        if [n for _, n in rest] != sorted(n for _, n in rest):
            found.append(rest[0][0])
        block.clear()

    for number, line in enumerate(raw.split("\n"), 1):
        m = INCLUDE.match(line)
        if m:
            block.append((number, m.group(1)))
        elif block:
            close()
    if block:
        close()
    return found


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def check(path, aliases=()):
    """(line, rule, key) of each offence in the file; `aliases`: the tree's names of mutex types."""
    raw = Path(path).read_text(errors="replace")
    text = blank(raw)
    out = [(line_of(text, at), "detached", f"{path}") for at in unowned_spawns(text)]
    out += [(line, "includes", f"{path}") for line in unsorted_includes(path, raw)]
    if Path(path).suffix in (".hpp", ".h"):
        out += [(line_of(text, at), "mutex", f"{path}:{name}") for at, name in public_mutexes(text, aliases)]
    return sorted(out)


def long_python_functions(roots):
    """(path, line, name, length) of each Python function over LONG_LIMIT lines."""
    found = []
    for root in roots:
        for path in sorted(Path(root).rglob("*.py")):
            tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
            for node in ast.walk(tree):
                if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    length = node.end_lineno - node.lineno + 1
                    if length > LONG_LIMIT:
                        found.append((str(path), node.lineno, node.name, length))
    return found


def relative(path, top):
    try:
        return str(Path(path).resolve().relative_to(top))
    except ValueError:
        return str(path)


def run(roots, top, known=None):
    """Offences not on the known lists, and known entries that no longer offend."""
    known = KNOWN if known is None else known
    offences, seen = [], {rule: set() for rule in known}
    paths = [path for root in roots for path in sorted(Path(root).rglob("*")) if path.suffix in SOURCES]
    aliases = set().union(*[mutex_aliases(blank(p.read_text(errors="replace"))) for p in paths])
    for path in paths:
        for line, rule, key in check(path, aliases):
                key = relative(key.split(":")[0], top) + (":" + key.split(":", 1)[1] if ":" in key else "")
                if key in known.get(rule, ()):
                    seen[rule].add(key)
                    continue
                offences.append(f"{relative(path, top)}:{line}: {RULES[rule]}")
    for path, line, name, length in long_functions(roots) + long_python_functions(roots):
        offences.append(f"{relative(path, top)}:{line}: {name}, {length} lines: {RULES['long']}")
    stale = [f"{key}: no longer offends ({rule}); take it off the known list in scripts/check_conventions.py"
             for rule, keys in known.items() for key in sorted(keys - seen[rule])]
    return offences, stale


def main(argv):
    top = Path(__file__).resolve().parents[1]
    roots = argv[1:] or [str(top / "src"), str(top / "scripts")]
    offences, stale = run(roots, top)
    for line in offences + stale:
        print(line)
    if offences or stale:
        print(f"{len(offences)} convention offence(s), {len(stale)} stale known entr(ies)", file=sys.stderr)
    return 1 if offences or stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
