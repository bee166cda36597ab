#!/usr/bin/env python3
"""Refuses the coroutine shapes that g++ 12 compiles wrongly (CONTRIBUTING.md, "Coroutines under g++ 12"),
and what the compiler cannot check of the parameter rule (CONTRIBUTING.md, "Coroutine parameters"): a
free or static member coroutine's first parameter taken by reference (its result named as Asio's
awaitable or through an alias of it), and Asio's awaitable included past the header that carries the rule.

Usage: check_coroutine_shapes.py DIR...   Prints each offending line; exits 1 when there is one.
"""
import re
import sys
from pathlib import Path

RULES = {
    "conditional": "co_await as an operand of ?:, && or || (await into a named local first)",
    "lambda": "a lambda that copies or moves its captures in, made inside a co_await expression (name it first)",
    "temporary": "an object built inside a co_await expression (name it first)",
    "range": "a co_await as the range of a range-for (name the result first)",
    "switch": "a local of a switch's case in a coroutine, set by a co_await (an if-chain, or a plain function)",
    "condition": "a co_await in the condition of an if, while, for or switch, in a coroutine with no local "
                 "(await into a named local first)",
    "braced": "a co_await inside a braced initializer (await into a named local first)",
    "reference": "a free or static member coroutine taking a parameter by reference (take it by value, or "
                 "velk::Lasting<T> for a long-lived owner)",
    "include": "Asio's awaitable included other than through util/awaitable.hpp, which carries the parameter rule",
}

KEYWORDS_BEFORE_BLOCK = ("else", "try", "do")


def blank(text):
    """The text with comments, string and character literals blanked, line breaks kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def closing(text, i, open_c, close_c):
    """Index of the bracket that closes the one at `i`."""
    depth = 0
    for j in range(i, len(text)):
        if text[j] == open_c:
            depth += 1
        elif text[j] == close_c:
            depth -= 1
            if depth == 0:
                return j
    return len(text) - 1


def statement_end(text, i):
    """End of the expression that starts at `i`: the `;` or unmatched closing bracket."""
    depth = 0
    for j in range(i, len(text)):
        c = text[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return j
            depth -= 1
        elif c == ";" and depth == 0:
            return j
    return len(text)


# A lambda whose capture list copies everything (`[=]`) or moves something in (`[y = std::move(z)]`):
# its closure may own what has a destructor. Names copied one by one are left to the reader (a
# number, a pointer), since the check cannot see their types.
LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*(\(|\{|mutable\b|->)")
# An object of a named type built in place, braced or not (`Type{...}`, `ns::Type<T>(...)`). Types are
# named in capitals and functions not, so a call of a function is not one.
OBJECT = re.compile(r"(?<![\w.>])(?:\w+::)*[A-Z]\w*(?:<[^;{}()]*>)?\s*[{(]")
# An argument built from a braced list, its type left to the parameter (`f(x, {a, b})`).
BRACED_ARGUMENT = re.compile(r"[(,]\s*\{(?!\s*\})")
# A local declared with a co_await as its value: `auto x = co_await`, `const T& y = co_await`.
AWAITED_LOCAL = re.compile(r"(?:^|[;{}:])\s*(?:const\s+)?(?:auto|[\w:]+(?:<[^;{}]*>)?)\s*[&*]*\s+\w+\s*=\s*co_await\b", re.M)


# A statement that declares something: `auto x = `, `const T& y = `, `T z{...}`, `T w(...)`, `T v;`,
# `auto [a, b] = `, `struct S {`, and those of a for's or an if's head (`for (auto& x : xs)`,
# `if (auto x = f())`). What it cannot tell from an expression it does not count, so a coroutine
# in doubt is taken to have none.
DECLARATION = re.compile(
    r"(?:^|[;{}(])\s*(?:static\s+)?(?:const\s+)?"
    r"(?!(?:co_return|co_await|co_yield|return|throw|delete|else|goto|case|new|using|typedef)\b)"
    r"(?:auto|[A-Za-z_][\w:]*(?:<[^;{}()]*>)?)(?:\s*[&*]+\s*|\s+)(?:\w+|\[[\w\s,]+\])\s*(?:=|\{|\(|;|:(?!:))",
    re.M)
CONDITION = re.compile(r"\b(?:if(?:\s+constexpr)?|while|for|switch)\s*\(")


def owns_captures(captures):
    for c in (part.strip() for part in captures.split(",")):
        if c == "=" or re.search(r"=\s*std::(move|forward|make_\w+)\b", c) or re.search(r"=\s*\w*\{", c):
            return True
    return False
CO_WORD = re.compile(r"\bco_(await|return|yield)\b")


def function_bodies(text, lambdas=None):
    """(start, end) of every braced body that follows a parameter list: functions and lambdas. The
    starts of the lambdas' bodies go into `lambdas` where it is given."""
    lambdas = set() if lambdas is None else lambdas
    bodies = []
    for m in re.finditer(r"\)\s*(?:const\s*|noexcept\s*|mutable\s*|override\s*|final\s*)*(?:->\s*[\w:<>,\s*&]+?)?\s*\{", text):
        start = m.end() - 1
        head = text[max(0, m.start() - 200):m.start() + 1]
        # `if (...) {`, `for (...) {`, `while (...) {`, `switch (...) {`, `catch (...) {` open no function.
        opened = head.rfind("(")
        depth = 0
        for k in range(len(head) - 1, -1, -1):
            if head[k] == ")":
                depth += 1
            elif head[k] == "(":
                depth -= 1
                if depth == 0:
                    opened = k
                    break
        before = head[:opened].rstrip()
        if re.search(r"\b(if|for|while|switch|catch|constexpr)$", before):
            continue
        if before.endswith("]"):
            lambdas.add(start)
        bodies.append((start, closing(text, start, "{", "}")))
    # Lambdas without a parameter list: `[captures] {` and `[captures] mutable {`.
    for m in re.finditer(r"\[[^\[\]]*\]\s*(?:mutable\s*)?\{", text):
        start = m.end() - 1
        lambdas.add(start)
        bodies.append((start, closing(text, start, "{", "}")))
    return bodies


def enclosing_brace(text, i):
    """Index of the `{` the position is directly inside, if the nearest open bracket is one."""
    depth = 0
    for k in range(i - 1, -1, -1):
        c = text[k]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                return k if c == "{" else None
            depth -= 1
    return None


def own_text(text, body, bodies):
    """The body's text without the bodies nested in it."""
    start, end = body
    chars = list(text[start:end + 1])
    if not chars:
        return ""
    for s, e in bodies:
        if start < s and e <= end:
            for k in range(s - start, e - start + 1):
                chars[k] = " "
    return "".join(chars)


def namespace_scopes(text):
    """Sorted (start, end) of the text at namespace scope: outside every brace but those of a namespace
    or a linkage block (`extern "C" {`)."""
    spans, stack, start = [], [], 0
    for m in re.finditer(r"[{}]", text):
        at_namespace = all(stack)
        if m.group() == "{":
            before = text[max(0, m.start() - 200):m.start()]
            opens = bool(re.search(r"(?:\bnamespace\b[\w\s:]*|\bextern\s*\"\s*\"\s*)$", before))
            if at_namespace and not opens:
                spans.append((start, m.start()))
            stack.append(opens)
        elif stack:
            stack.pop()
            if all(stack) and not at_namespace:
                start = m.end()
    if all(stack):
        spans.append((start, len(text)))
    return spans


def parameters(text, open_at):
    """The parameters of the list whose `(` is at `open_at`, default values dropped."""
    close_at = closing(text, open_at, "(", ")")
    params, depth, current = [], 0, []
    for c in text[open_at + 1:close_at]:
        if c in "(<[{":
            depth += 1
        elif c in ")>]}":
            depth -= 1
        elif c == "," and depth == 0:
            params.append("".join(current))
            current = []
            continue
        current.append(c)
    params.append("".join(current))
    return [p.split("=")[0].strip() for p in params if p.strip()]


def by_reference(param):
    """Whether the parameter's own type is a reference: a `&` outside its template arguments and
    brackets (`std::function<void(X&)>` and `Lasting<T>` are values)."""
    depth = 0
    for c in param:
        if c in "(<[{":
            depth += 1
        elif c in ")>]}":
            depth -= 1
        elif c == "&" and depth == 0:
            return True
    return False


# A function returning an awaitable (or an alias of one), or declared `auto f(...) -> awaitable<...>`,
# by its name. A name qualified by a class (`Foo::bar`: types are named in capitals, namespaces not)
# is a member's: the compiler checks those but for a static member, whose first parameter it cannot
# tell from an object's, and which is checked at its declaration in the class.
FUNCTION_NAME = re.compile(r"\s*((?:\w+\s*::\s*)*)(~?\w+)\s*\(")
# `using Answering = boost::asio::awaitable<...>;`, templated or not.
ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*(?:typename\s+)?((?:\w+\s*::\s*)*)(\w+)\s*[<;]")
STATIC_BEFORE = re.compile(r"\bstatic\s+(?:(?:inline|constexpr)\s+)*(?:(?:\w+\s*::\s*)*)$")
AWAITABLE_INCLUDE = re.compile(r"^\s*#\s*include\s*[<\"]boost/asio/awaitable\.hpp[>\"]", re.M)


def awaitable_aliases(text, known=frozenset()):
    """The names the text declares for an awaitable type, `known` ones (of other files) included."""
    names = set(known) | {"awaitable"}
    while True:
        more = {m.group(1) for m in ALIAS.finditer(text) if m.group(3) in names} - names
        if not more:
            return names
        names |= more


def tree_aliases(roots):
    """The awaitable aliases declared anywhere under `roots`."""
    names = set()
    for root in roots:
        for path in sorted(Path(root).rglob("*")):
            if path.suffix in (".cpp", ".hpp", ".h", ".cc"):
                names = awaitable_aliases(blank(path.read_text(errors="replace")), names)
    return frozenset(names)


def free_coroutines(text, aliases=frozenset()):
    """Positions of the parameter lists' `(` of the free and static member coroutines declared or
    defined in the text."""
    scopes = namespace_scopes(text)
    names = awaitable_aliases(text, aliases)
    result = re.compile(r"\b(%s)\b" % "|".join(sorted(names)))
    trailing = re.compile(r"\s*(?:noexcept\s*)?->\s*(?:\w+\s*::\s*)*(?:%s)\b" % "|".join(sorted(names)))

    def at_namespace(pos):
        return any(s <= pos < e for s, e in scopes)

    def free(qualifier):
        parts = [q for q in re.split(r"\s*::\s*", qualifier) if q]
        return not parts or not parts[-1][0].isupper()

    def static(pos):
        return bool(STATIC_BEFORE.search(text, max(0, pos - 200), pos))

    found = []
    for m in result.finditer(text):
        end = m.end()
        angle = re.compile(r"\s*<").match(text, end)
        if angle:
            end = closing(text, angle.end() - 1, "<", ">") + 1
        elif m.group(1) == "awaitable":
            continue
        if not (at_namespace(m.start()) or static(m.start())):
            continue
        name = FUNCTION_NAME.match(text, end)
        if name and name.group(2) != "operator" and (free(name.group(1)) or not at_namespace(m.start())):
            found.append(name.end() - 1)
    for m in re.finditer(r"\bauto\s+((?:\w+\s*::\s*)*)\w+\s*\(", text):
        if (at_namespace(m.start()) and free(m.group(1))) or static(m.start()):
            open_at = m.end() - 1
            if trailing.match(text, closing(text, open_at, "(", ")") + 1):
                found.append(open_at)
    return found


def check(path, aliases=frozenset()):
    """The refused shapes of the file at `path`; `aliases`: the names of awaitable types other files
    declare (tree_aliases)."""
    raw = path.read_text(errors="replace")
    text = blank(raw)
    found = set()

    def report(pos, rule):
        found.add((text.count("\n", 0, pos) + 1, rule))

    if not path.as_posix().endswith("src/util/awaitable.hpp"):
        for m in AWAITABLE_INCLUDE.finditer(raw):
            if text[m.start():m.end()].strip().startswith("#"):  # not inside a comment
                report(m.start(), "include")
    for open_at in free_coroutines(text, aliases):
        if any(by_reference(p) for p in parameters(text, open_at)):
            report(open_at, "reference")

    lambdas = set()
    bodies = function_bodies(text, lambdas)
    body_starts = {start for start, _ in bodies}
    for m in re.finditer(r"\bco_await\b", text):
        end = statement_end(text, m.end())
        # What the expression itself builds: the bodies of lambdas made in it are their own.
        expr = own_text(text, (m.end(), end), [b for b in bodies if m.end() < b[0] and b[1] <= end])
        if any(owns_captures(l.group(1)) for l in LAMBDA.finditer(text, m.end(), end)):
            report(m.start(), "lambda")
        if OBJECT.search(expr) or BRACED_ARGUMENT.search(expr):
            report(m.start(), "temporary")
        # Inside `T x{..., co_await f(), ...}` or `x = {co_await f()}`: what the list built before
        # the suspension is destroyed twice.
        opener = enclosing_brace(text, m.start())
        if opener is not None and opener not in body_starts:
            before = text[:opener].rstrip()
            word = re.search(r"(\w+)$", before)
            if before.endswith((">", "=")) or (word and word.group(1) not in KEYWORDS_BEFORE_BLOCK):
                report(m.start(), "braced")
        # A `?` before it in its statement, outside brackets: it is an operand of ?:.
        depth = 0
        for k in range(m.start() - 1, -1, -1):
            c = text[k]
            if c in ")]}":
                depth += 1
            elif c in "([{":
                if depth == 0:
                    break
                depth -= 1
            elif c == ";" and depth == 0:
                break
            elif c == "?" and depth == 0:
                report(m.start(), "conditional")
                break
            elif c in "&|" and k > 0 and text[k - 1] == c and depth == 0:
                report(m.start(), "conditional")
                break
        # Or its left operand: `co_await a() && b`.
        tail = own_text(text, (m.end(), end), [b for b in bodies if m.end() < b[0] and b[1] <= end])
        flat, depth = [], 0
        for c in tail:
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
            elif depth == 0:
                flat.append(c)
        if re.search(r"&&|\|\||\?", "".join(flat)):
            report(m.start(), "conditional")
    for m in re.finditer(r"\bfor\s*\(", text):
        open_at = m.end() - 1
        head = text[open_at:closing(text, open_at, "(", ")") + 1]
        colon = re.search(r"[^:]:[^:]", head)
        if colon and "co_await" in head[colon.end():]:
            report(m.start(), "range")
    for body in bodies:
        own = own_text(text, body, bodies)
        if not CO_WORD.search(own):
            continue
        for m in re.finditer(r"\bswitch\s*\(", own):
            open_at = own.find("{", m.end())
            cases = own[open_at:closing(own, open_at, "{", "}") + 1]
            if AWAITED_LOCAL.search(cases):
                report(body[0] + m.start(), "switch")
        # A named function's coroutine that declares nothing loses the condition's value; one that
        # declares anything, anywhere in it, keeps it, and lambdas are compiled right.
        if body[0] in lambdas or DECLARATION.search(own):
            continue
        for m in CONDITION.finditer(own):
            open_at = m.end() - 1
            if "co_await" in own[open_at:closing(own, open_at, "(", ")") + 1]:
                report(body[0] + m.start(), "condition")
    return sorted(found)


def main(argv):
    failures = 0
    roots = argv[1:] or ["src"]
    aliases = tree_aliases(roots)
    for root in roots:
        for path in sorted(Path(root).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h", ".cc"):
                continue
            for line, rule in check(path, aliases):
                print(f"{path}:{line}: {RULES[rule]}")
                failures += 1
    if failures:
        print(f"{failures} coroutine shape(s) refused", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
