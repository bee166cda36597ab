#!/usr/bin/env python3
"""Generates the wire types, their JSON codec and their debug text from src/wire/schema/*.wire.

Usage: gen_wire.py [--clang-format PATH] --out DIR SCHEMA.wire...
                                              (writes only files whose content changed, the C++ laid
                                              out by clang-format, found on PATH when not given)
       gen_wire.py --list SCHEMA.wire...      (prints the output file names, relative to DIR)
       gen_wire.py --doc FILE SCHEMA.wire...  (writes the protocol reference alone: docs/protocol.md)

The schema language is described in WIRE-SCHEMA.md, beside this script. Output per schema file F:
  F.hpp           F's types and functions; includes the headers of the files whose types F uses
  detail/F.hpp    per-variant functions shared by the source files of F
  F.cpp           tag tables, union classes, readers, writers, debug text and F's containers,
                  cut into F_0.cpp, F_1.cpp, ... when larger than PART_LINES
and containers.hpp/.cpp for the containers of plain values (optional<string> and the like),
types.hpp, which includes every non-envelope header, request_rules.hpp/.cpp (the requests' replies,
error replies, session-token rules and text caps) and protocol.md, the protocol reference. The
message rules are read and emitted by wire_rules.py, the reference written by wire_docs.py.
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the scripts
import wire_docs  # noqa: E402
import wire_requests  # noqa: E402
import wire_routes  # noqa: E402
import wire_rules  # noqa: E402

ENVELOPE_FILES = {"client_message", "server_message", "peer_message", "state_mutation"}

SCALARS = {
    "string": "std::string", "bool": "bool",
    "u8": "std::uint8_t", "u16": "std::uint16_t", "u32": "std::uint32_t", "u64": "std::uint64_t",
    "i8": "std::int8_t", "i16": "std::int16_t", "i32": "std::int32_t", "i64": "std::int64_t",
    "f32": "float", "f64": "double",
    "uuid": "Uuid", "time": "SystemTime", "bytes": "Bytes", "path": "Path", "json": "json::Value",
}
# The attributes each line may carry; a word ending in `=` takes a value.
FIELD_ATTRS = {"omit", "omit_false", "omit_empty", "default", "masked", "flatten", "default=", "alias=", "absent="}
DECL_ATTRS = {"record": {"pending"}, "enum": set(),
              "union": {"tag=", "fallback=", "external"} | set(wire_rules.UNION_ATTRS)}
VARIANT_ATTRS = {"unit", "empty", "pending", "read_alias="} | set(wire_routes.VARIANT_ATTRS) | \
    set(wire_rules.VARIANT_ATTRS)


SchemaError = wire_rules.SchemaError


def snake(name):
    out = []
    for i, c in enumerate(name):
        if c.isupper() and i > 0:
            out.append("_")
        out.append(c.lower())
    return "".join(out)


# ---------------------------------------------------------------- model

class Type:
    """kind: scalar | named | list | map | hashmap | uuidmap | opt"""

    def __init__(self, kind, name=None, inner=None):
        self.kind, self.name, self.inner = kind, name, inner

    def cpp(self, decls):
        k = self.kind
        if k == "scalar":
            return SCALARS[self.name]
        if k == "named":
            return "::velk::wire::" + decls[self.name].cpp_name
        inner = self.inner.cpp(decls)
        return {"list": "std::vector<%s>", "map": "std::map<std::string, %s>", "hashmap": "HashMap<%s>",
                "uuidmap": "std::map<Uuid, %s>", "opt": "std::optional<%s>"}[k] % inner

    def named_refs(self, hard=True):
        """Named types this type needs; hard=only those that must be complete (by value / optional)."""
        if self.kind == "named":
            return [self.name]
        if self.kind == "scalar":
            return []
        if self.kind == "opt":
            return self.inner.named_refs(hard)
        return [] if hard else self.inner.named_refs(hard)


def parse_type(text, where):
    t = text.strip()
    if t.endswith("?"):
        return Type("opt", inner=parse_type(t[:-1], where))
    if t.startswith("[") and t.endswith("]"):
        return Type("list", inner=parse_type(t[1:-1], where))
    m = re.fullmatch(r"(map|hashmap|uuidmap)<(.+)>", t)
    if m:
        return Type(m.group(1), inner=parse_type(m.group(2), where))
    if t in SCALARS:
        return Type("scalar", t)
    if re.fullmatch(r"[A-Z][A-Za-z0-9]*", t):
        return Type("named", t)
    raise SchemaError("%s: unknown type `%s`" % (where, text))


class Field:
    def __init__(self, name, type_, attrs, where):
        self.name, self.type, self.where = name, type_, where
        self.omit = "omit" in attrs
        self.omit_false = "omit_false" in attrs
        self.omit_empty = "omit_empty" in attrs
        self.masked = "masked" in attrs
        self.flatten = "flatten" in attrs
        self.default = "default" in attrs
        self.default_literal = attrs.get("default=")
        self.alias = attrs.get("alias=")
        # What the receiver does when the field is left out, for the protocol reference.
        self.absent = attrs.get("absent=")
        if self.absent is not None and not self.may_be_missing():
            raise SchemaError("%s: `absent=` on a field that may not be left out" % where)

    @property
    def optional(self):
        return self.type.kind == "opt"

    def may_be_missing(self):
        return (self.optional or self.default or self.default_literal is not None or self.omit_false
                or self.omit_empty)

    def array_default(self):
        """In the array form a missing trailing element takes the default (else invalid length)."""
        return self.default or self.default_literal is not None or self.omit_false or self.omit_empty


class Struct:
    """A record or the payload of a union variant."""

    def __init__(self, name, fields, display, expecting, pending=False):
        self.name, self.fields, self.display, self.expecting = name, fields, display, expecting
        self.pending = pending


class Decl:
    def __init__(self, kind, name, file, where):
        self.kind, self.name, self.file, self.where = kind, name, file, where
        self.cpp_name = name


class Record(Decl):
    def __init__(self, name, file, where, pending=False):
        super().__init__("record", name, file, where)
        self.struct = Struct(name, [], name, "struct " + name, pending)


class Enum(Decl):
    def __init__(self, name, file, where):
        super().__init__("enum", name, file, where)
        self.values = []  # (name, wire)


class Variant:
    def __init__(self, name, tag, form, aliases, where):
        self.name, self.tag, self.form, self.aliases = name, tag, form, aliases  # form: fields|unit|empty|pending
        self.where = where
        self.struct = None
        # The routing rules of a request (wire_routes.read_variant sets them).
        self.lane = None       # where a server runs this request; None: the default lane
        self.adoption = False  # admitted while a node is being adopted
        self.target = ("here", None, None)  # (target, field, node rule)
        self.forwarding = wire_routes.FORWARDING[0]
        self.request_attrs = []  # of wire_routes.REQUEST_ATTRS, those the schema gave
        self.attrs = {}  # the message rules (wire_rules.VARIANT_ATTRS) the schema gave


class Union(Decl):
    def __init__(self, name, file, where, tag_key, fallback, external):
        super().__init__("union", name, file, where)
        self.tag_key, self.fallback_name, self.external = tag_key, fallback, external
        self.variants = []
        self.ns = snake(name)
        self.attrs = {}  # the message rules of the union line (wire_rules.UNION_ATTRS)

    @property
    def kind_enum(self):
        return self.name + "Kind"

    @property
    def requests(self):
        """Whether this is a union of requests: its kinds get lanes, targets and handlers."""
        return any(v.lane or v.adoption for v in self.variants)

    def fallback_index(self):
        if not self.fallback_name:
            return -1
        for i, v in enumerate(self.variants):
            if v.name == self.fallback_name:
                return i
        raise SchemaError("%s: fallback %s is not a variant" % (self.where, self.fallback_name))


def split_attrs(words, where, allowed):
    """{attribute: value, or True for a bare word}; an attribute not in `allowed` is an error."""
    attrs = {}
    for w in words:
        name, eq, value = w.partition("=")
        key = name + eq
        if key not in allowed:
            raise SchemaError("%s: unknown attribute `%s`" % (where, key))
        attrs[key] = value.strip('"') if eq else True
    return attrs


def tokenize(text):
    """Words split at spaces; a quoted part (a tag, or the value of `summary="..."`) is kept whole."""
    return re.findall(r'[^\s"]*"[^"]*"|\S+', text)


def strip_comment(line):
    out, quoted = [], False
    for c in line:
        if c == '"':
            quoted = not quoted
        if c == "#" and not quoted:
            break
        out.append(c)
    return "".join(out).rstrip()


def parse_field(text, where):
    name, _, rest = text.partition(":")
    words = tokenize(rest)
    if not words:
        raise SchemaError("%s: field without type" % where)
    attrs = split_attrs(words[1:], where, FIELD_ATTRS)
    return Field(name.strip(), parse_type(words[0], where), attrs, where)


def parse_file(path):
    file = os.path.splitext(os.path.basename(path))[0]
    decls = []
    cur = None        # current Decl
    cur_struct = None  # Struct receiving fields
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            where = "%s:%d" % (os.path.basename(path), n)
            line = strip_comment(raw)
            if not line.strip():
                continue
            indent = len(line) - len(line.lstrip(" "))
            words = tokenize(line)
            if indent == 0:
                kw = words[0]
                if kw not in DECL_ATTRS:
                    raise SchemaError("%s: unknown declaration `%s`" % (where, kw))
                if len(words) < 2:
                    raise SchemaError("%s: %s without a name" % (where, kw))
                name = words[1]
                attrs = split_attrs(words[2:], where, DECL_ATTRS[kw])
                if kw == "record":
                    cur = Record(name, file, where, pending="pending" in attrs)
                    cur_struct = cur.struct
                elif kw == "enum":
                    cur = Enum(name, file, where)
                    cur_struct = None
                elif kw == "union":
                    cur = Union(name, file, where, attrs.get("tag="), attrs.get("fallback="), "external" in attrs)
                    cur.attrs = {k: v for k, v in attrs.items() if k in wire_rules.UNION_ATTRS}
                    if not cur.external and not cur.tag_key:
                        raise SchemaError("%s: union needs tag=<key> or external" % where)
                    cur_struct = None
                decls.append(cur)
            elif cur is None:
                raise SchemaError("%s: member outside a declaration" % where)
            elif isinstance(cur, Enum):
                wire = words[1].strip('"') if len(words) > 1 else snake(words[0])
                cur.values.append((words[0], wire))
            elif isinstance(cur, Union) and words[0] == "variant":
                vname = words[1]
                rest = words[2:]
                tag = snake(vname)
                if rest and rest[0].startswith('"'):
                    tag = rest[0].strip('"')
                    rest = rest[1:]
                attrs = split_attrs(rest, where, VARIANT_ATTRS)
                form = "fields"
                for fm in ("unit", "empty", "pending"):
                    if fm in attrs:
                        form = fm
                aliases = [attrs["read_alias="]] if "read_alias=" in attrs else []
                v = Variant(vname, tag, form, aliases, where)
                wire_routes.read_variant(v, attrs, where)
                v.attrs = {k: val for k, val in attrs.items() if k in wire_rules.VARIANT_ATTRS}
                expecting = "struct variant %s::%s" % (cur.name, vname)
                v.struct = Struct(vname, [], vname, expecting, pending=form == "pending")
                cur.variants.append(v)
                cur_struct = v.struct if form in ("fields", "empty") else None
            else:
                if cur_struct is None:
                    raise SchemaError("%s: fields not allowed here" % where)
                cur_struct.fields.append(parse_field(line.strip(), where))
    return file, decls


# ---------------------------------------------------------------- emit helpers

def field_entries(fields):
    """Key switch entries of fields: each field's name and alias."""
    entries = [(i, f, [f.name] + ([f.alias] if f.alias else [])) for i, f in enumerate(fields)]
    names = [n for _, _, ns in entries for n in ns]
    if len(set(names)) != len(names):
        raise SchemaError("%s: a member name is accepted for two fields" % fields[0].where)
    return entries


def emit_tag_find(g, name, tags, kinds, out, where):
    """int name(std::string_view tag): the variant index of an accepted name, else -1."""
    if len(set(tags)) != len(tags):
        raise SchemaError("%s: a name is accepted twice" % where)
    entries = {}
    for t, k in zip(tags, kinds):
        entries.setdefault(k, []).append(t)
    out.append("int %s(std::string_view key) {" % name)
    g.emit_key_switch([(k, None, names) for k, names in entries.items()], out, "    ",
                      lambda i, _: ["return %d;" % i], None)
    out.append("    return -1;")
    out.append("}")


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def plural(n):
    return "%d element" % n if n == 1 else "%d elements" % n


class Gen:
    def __init__(self, files):
        self.files = files  # [(file, decls)]
        self.decls = {}
        for file, ds in files:
            for d in ds:
                if d.name in self.decls:
                    raise SchemaError("%s: %s declared twice" % (d.where, d.name))
                self.decls[d.name] = d
        for file, ds in files:
            for d in ds:
                for s in self.structs_of(d):
                    for f in s.fields:
                        for r in f.type.named_refs(hard=False):
                            if r not in self.decls:
                                raise SchemaError("%s: unknown type %s" % (f.where, r))
                        if isinstance(d, Union) and d.tag_key and d.tag_key in (f.name, f.alias):
                            raise SchemaError("%s: `%s` is read as the tag, never as a field" % (f.where, d.tag_key))
                if isinstance(d, Union) and d.requests:
                    wire_routes.check(d)
                if isinstance(d, Union) and not d.requests:
                    for v in d.variants:
                        if v.request_attrs:
                            raise SchemaError("%s: %s: `%s` applies only to a union of requests (one whose variants "
                                              "carry lane= or adoption)" % (d.where, v.name, v.request_attrs[0]))
        self.rules = wire_rules.Rules(self)

    @staticmethod
    def structs_of(d):
        if isinstance(d, Record):
            return [d.struct]
        if isinstance(d, Union):
            return [v.struct for v in d.variants if v.form in ("fields", "empty")]
        return []

    def struct_cpp(self, d, s):
        """Qualified C++ name of a struct (record or variant payload)."""
        if isinstance(d, Record):
            return d.name
        return "%s::%s" % (d.ns, s.name)

    # ----- literals
    def default_expr(self, f):
        lit = f.default_literal
        t = f.type.inner if f.optional else f.type
        if lit is None:
            return None
        if t.kind == "scalar":
            if t.name == "string":
                return "std::string(%s)" % cstr(lit)
            if t.name == "bool":
                return lit
            return lit
        if t.kind == "named":
            d = self.decls[t.name]
            if isinstance(d, Enum):
                for vn, wire in d.values:
                    if lit in (wire, vn):
                        return "::velk::wire::%s::%s" % (d.name, vn)
            if isinstance(d, Union):
                for v in d.variants:
                    if lit in (v.tag, v.name):
                        return "::velk::wire::%s(::velk::wire::%s::%s)" % (d.name, d.kind_enum, v.name)
        raise SchemaError("%s: cannot use default=%s here" % (f.where, lit))

    # ----- struct declarations
    def emit_struct_decl(self, d, s, out, kind_line=None):
        out.append("struct %s {" % s.name)
        if kind_line:
            out.append("    " + kind_line)
        for f in s.fields:
            cpp = f.type.cpp(self.decls)
            de = self.default_expr(f)
            if de is not None:
                out.append("    %s %s = %s;" % (cpp, f.name, de))
            else:
                out.append("    %s %s{};" % (cpp, f.name))
        out.append("};")

    def emit_union_class(self, u, out):
        k = u.kind_enum
        out.append("class %s {" % u.name)
        out.append("public:")
        out.append("    using Kind = %s;" % k)
        out.append("    %s();" % u.name)
        out.append("    explicit %s(Kind kind);" % u.name)
        for v in u.variants:
            if v.form in ("fields", "empty"):
                out.append("    %s(%s::%s payload);" % (u.name, u.ns, v.name))
        out.append("    Kind kind() const { return kind_; }")
        out.append("    template <typename T> const T* get_if() const {")
        out.append("        return kind_ == T::kind_v ? static_cast<const T*>(payload_.get()) : nullptr; }")
        out.append("    template <typename T> T* get_if() {")
        out.append("        return kind_ == T::kind_v ? static_cast<T*>(payload_.get()) : nullptr; }")
        out.append("    // The variant's PascalCase name.")
        out.append("    std::string_view kind_name() const { return %s_name(kind_); }" % snake(u.name))
        out.append("private:")
        out.append("    Kind kind_;")
        out.append("    Box payload_;")
        out.append("};")

    def header_decls(self, decls, out):
        """Declarations of `decls` in dependency order: enums and union kind enums first; then forward
        declarations; union classes; structs; the functions."""
        self.header_enums(decls, out)
        out.append("")
        for d in decls:
            if isinstance(d, Record):
                out.append("struct %s;" % d.name)
            elif isinstance(d, Union):
                ss = [v.struct for v in d.variants if v.form in ("fields", "empty")]
                if ss:
                    out.append("namespace %s { %s }" % (d.ns, " ".join("struct %s;" % s.name for s in ss)))
        out.append("")
        for d in decls:
            if isinstance(d, Union):
                self.emit_union_class(d, out)
                wire_routes.emit_accessor_decls(d, out)
                out.append("")
        self.header_structs(decls, out)
        out.append("")
        for d in decls:
            self.header_functions(d, out)
            if isinstance(d, Union):
                wire_routes.emit_rule_visitors(d, out)
        for d in decls:
            if d in self.rules.changes:
                wire_rules.emit_keyed_traits(self, d, out)
            if d in self.rules.peer:
                wire_rules.emit_peer_decls(self, d, out)

    def header_enums(self, decls, out):
        for d in decls:
            if isinstance(d, Enum):
                out.append("enum class %s : std::uint16_t { %s };" % (d.name, ", ".join(v for v, _ in d.values)))
                out.append("std::string_view wire_name(%s v);" % d.name)
                out.append("std::string_view variant_name(%s v);" % d.name)
            elif isinstance(d, Union):
                out.append("enum class %s : std::uint16_t { %s };" % (d.kind_enum, ", ".join(v.name for v in d.variants)))
                out.append("std::string_view %s_name(%s k);  // PascalCase" % (snake(d.name), d.kind_enum))
                out.append("std::string_view %s_tag(%s k);  // wire tag" % (snake(d.name), d.kind_enum))
                if d.file in ENVELOPE_FILES:  # what a table of one entry per kind is sized by
                    out.append("constexpr std::size_t %s_kind_count = %d;" % (snake(d.name), len(d.variants)))
                wire_routes.emit_annotations(d, out)
                if d in self.rules.peer:
                    wire_rules.emit_peer_tables(self, d, out)
                if d in self.rules.changes:
                    wire_rules.emit_change_tables(self, d, out)

    def struct_order(self, decls):
        """The structs of `decls`, each after those it holds by value."""
        items = [(d, s) for d in decls for s in self.structs_of(d)]
        by_record = {d.name: s for d, s in items if isinstance(d, Record)}
        done, order, visiting = set(), [], set()

        def visit(d, s):
            if id(s) in done:
                return
            if id(s) in visiting:
                raise SchemaError("%s: %s contains itself by value" % (d.where, s.name))
            visiting.add(id(s))
            for f in s.fields:
                for r in f.type.named_refs(hard=True):
                    if r in by_record:
                        visit(self.decls[r], by_record[r])
            visiting.discard(id(s))
            done.add(id(s))
            order.append((d, s))

        for d, s in items:
            visit(d, s)
        return order

    def header_structs(self, decls, out):
        for d, s in self.struct_order(decls):
            if isinstance(d, Record):
                self.emit_struct_decl(d, s, out)
                continue
            var = next(v for v in d.variants if v.struct is s)
            out.append("namespace %s {" % d.ns)
            kind_line = "static constexpr %s kind_v = %s::%s;" % (d.kind_enum, d.kind_enum, var.name)
            if getattr(var, "frame", None) is not None:  # the type byte of the binary frame it travels as
                kind_line += "\n    static constexpr std::uint8_t frame_type = 0x%02x;" % var.frame
            self.emit_struct_decl(d, s, out, kind_line)
            out.append("}  // namespace %s" % d.ns)

    def header_functions(self, d, out):
        """The reader, writer and debug text of declaration `d`, and a union's lookups."""
        if isinstance(d, Record):
            out.append("namespace codec { struct Payload; }")
            out.append("void read_fields(const codec::Payload& p, %s& out);" % d.name)
            out.append("bool write_fields(std::string& out, const %s& v, bool first);" % d.name)
        if isinstance(d, (Record, Enum, Union)):
            n = d.name
            out.append("void read(const json::Node& v, %s& out);" % n)
            if isinstance(d, Record) and self.streams(d.struct):
                out.append("void read(json::Reader& r, %s& out);" % n)
            out.append("void write(std::string& out, const %s& v);" % n)
            out.append("void debug(std::string& out, const %s& v);" % n)
        if not isinstance(d, Union):
            return
        for v in d.variants:
            if v.form in ("fields", "empty"):
                out.append("void debug(std::string& out, const %s::%s& v);" % (d.ns, v.name))
        out.append("namespace codec { struct TagSet; struct Payload; }")
        out.append("extern const codec::TagSet %s_tags;" % snake(d.name))
        out.append("// Builds the variant `kind` from its members (the tag already read).")
        out.append("%s %s_from_payload(int kind, const codec::Payload& p);" % (d.name, snake(d.name)))
        if from_text(d):
            out.append("// A whole message from the text; when the tag leads, its members are read as they come.")
            out.append("%s %s_from_text(json::Reader& r);" % (d.name, snake(d.name)))
            out.append("// The kind whose wire tag is `tag`; nothing for a tag no kind has.")
            out.append("std::optional<%s> %s_kind_of_tag(std::string_view tag);" % (d.kind_enum, snake(d.name)))
        else:
            out.append("void read(json::Reader& r, %s& out);" % d.name)

    # ----- codec bodies
    def emit_field_reads(self, qual, s, out):
        """Body of: static void read_fields(const codec::Payload& p, qual& out)"""
        if s.pending:
            out.append('    json::fail(%s);' % cstr(s.name + ": payload not supported by this daemon"))
            return
        fields = s.fields
        flat = [f for f in fields if f.flatten]
        plain = [f for f in fields if not f.flatten]
        out.append("    if (p.array) {")
        if flat:
            out.append('        codec::invalid_type(json::Node::array(nullptr, 0), %s);' % cstr(s.expecting))
        else:
            n = len(fields)
            exp = cstr("%s with %s" % (s.expecting, plural(n)))
            for i, f in enumerate(fields):
                if f.array_default():
                    out.append("        if (p.elem_count > %d) read(p.elems[%d], out.%s);" % (i, i, f.name))
                else:
                    # The refusal names the position of the first value that must be given, not
                    # the count: values before it that may be left off may have been left off.
                    out.append("        if (p.elem_count > %d) read(p.elems[%d], out.%s); else codec::invalid_length(%d, %s);"
                               % (i, i, f.name, i, exp))
            out.append("        if (p.elem_count > %d) codec::invalid_length_seq(p.elem_count, %d);" % (n, n))
        out.append("        return;")
        out.append("    }")
        if not fields:
            return
        if plain:
            out.append("    bool seen[%d] = {};" % len(plain))
        if flat:
            out.append("    std::vector<json::NodeMember> rest;")
        out.append("    for (std::size_t i = 0; i < p.member_count; ++i) {")
        out.append("        const json::NodeMember& m = p.members[i];")
        out.append("        if (&m == p.skip) continue;")
        out.append("        const std::string_view key = m.key;")
        if plain:
            self.emit_key_switch(field_entries(plain), out, "        ", lambda i, f: [
                "if (seen[%d]) codec::duplicate_field(%s);" % (i, cstr(f.name)),
                "seen[%d] = true;" % i,
                "read(m.value, out.%s);" % f.name], "rest.push_back(m);" if flat else None)
        elif flat:
            out.append("        rest.push_back(m);")
        out.append("    }")
        self.emit_missing_checks(plain, out)
        for f in flat:
            out.append("    {")
            out.append("        codec::Payload fp;")
            out.append("        fp.members = rest.data();")
            out.append("        fp.member_count = rest.size();")
            out.append("        read_fields(fp, out.%s);" % f.name)
            out.append("    }")

    @staticmethod
    def emit_key_switch(entries, out, ind, on_match, unmatched):
        """switch (key.size()) over `entries`, (index, item, names): a key among an entry's names runs
        the lines on_match(index, item); any other key runs `unmatched`, if given."""
        # Names are told apart by their length first: one jump instead of a comparison per name.
        by_length = {}
        for i, item, names in entries:
            for name in names:
                bucket = by_length.setdefault(len(name.encode()), [])
                same = [e for e in bucket if e[0] == i]
                if same:
                    same[0][2].append(name)
                else:
                    bucket.append((i, item, [name]))
        out.append(ind + "switch (key.size()) {")
        for length in sorted(by_length):
            out.append(ind + "case %d:" % length)
            first = True
            for i, f, names in by_length[length]:
                cond = " || ".join("codec::key_is(key, %s)" % cstr(name) for name in names)
                out.append(ind + "    %sif (%s) {" % ("" if first else "} else ", cond))
                first = False
                out += [ind + "        " + line for line in on_match(i, f)]
            if unmatched:
                out.append(ind + "    } else {")
                out.append(ind + "        " + unmatched)
            out.append(ind + "    }")
            out.append(ind + "    break;")
        out.append(ind + "default:")
        if unmatched:
            out.append(ind + "    " + unmatched)
        out.append(ind + "    break;")
        out.append(ind + "}")

    @staticmethod
    def streams(s):
        """Whether a struct is read straight from the text (else from a tree of its members)."""
        return not s.pending and not any(f.flatten for f in s.fields)

    @staticmethod
    def fields_name(qual):
        return qual.replace("::", "_") + "_fields"

    def emit_field_names(self, qual, s, out):
        """The codec::FieldNames of a struct read from the text, in an anonymous namespace."""
        fields = self.fields_name(qual)
        out.append("namespace {")
        if not s.fields:
            out.append("const codec::FieldNames %s{nullptr, 0, codec::no_field, nullptr};" % fields)
            out.append("}  // namespace")
            return
        base = qual.replace("::", "_")
        out.append("constexpr json::KeyText %s_keys[] = {%s};" % (base, ", ".join(cstr(',"%s":' % f.name) for f in s.fields)))
        out.append("int %s_field(std::string_view key) {" % base)
        self.emit_key_switch(field_entries(s.fields), out, "    ", lambda i, f: ["return %d;" % i], None)
        out.append("    return -1;")
        out.append("}")
        out.append("void %s_read(json::Reader& r, void* record, int field) {" % base)
        out.append("    auto& out = *static_cast<%s*>(record);" % qual)
        out.append("    switch (field) {")
        for i, f in enumerate(s.fields):
            out.append("    case %d: read(r, out.%s); return;" % (i, f.name))
        out.append("    }")
        out.append("}")
        out.append("const codec::FieldNames %s{%s_keys, %d, %s_field, %s_read};" % (fields, base, len(s.fields), base, base))
        out.append("}  // namespace")

    def emit_member_reads(self, qual, s, call, out):
        """Reads the members of `s` into `out` from the text with `call`, codec::read_fields or
        codec::read_tagged_fields with its leading arguments."""
        seen = "seen" if s.fields else "nullptr"
        if s.fields:
            out.append("    bool seen[%d] = {};" % len(s.fields))
        out.append("    %s%s, %s, &out);" % (call, self.fields_name(qual), seen))
        self.emit_missing_checks(s.fields, out)

    @staticmethod
    def emit_missing_checks(plain, out):
        for i, f in enumerate(plain):
            if not f.may_be_missing():
                out.append("    if (!seen[%d]) codec::missing_field(%s);" % (i, cstr(f.name)))

    def emit_field_writes(self, s, out):
        """Body of: bool write_fields(std::string& out, const T& v, bool first); returns `first`."""
        if s.pending:
            out.append('    throw json::EncodeError(%s);' % cstr(s.name + ": payload not supported by this daemon"))
            return
        known = False  # whether `first` is known to be false from here on
        for f in s.fields:
            cond = None
            if f.omit:
                cond = "v.%s.has_value()" % f.name
            elif f.omit_false:
                cond = "v.%s" % f.name
            elif f.omit_empty:
                cond = "!v.%s.empty()" % f.name
            ind = "    "
            if cond:
                out.append("    if (%s) {" % cond)
                ind = "        "
            if f.flatten:
                out.append(ind + "first = write_fields(out, v.%s, first);" % f.name)
            elif known:
                out.append(ind + "out += %s;" % cstr(',"%s":' % f.name))
                out.append(ind + "write(out, v.%s);" % f.name)
            else:
                out.append(ind + "if (!first) out += ',';")
                out.append(ind + "first = false;")
                out.append(ind + "out += %s;" % cstr('"%s":' % f.name))
                out.append(ind + "write(out, v.%s);" % f.name)
            if cond:
                out.append("    }")
            elif not f.flatten:
                known = True
        out.append("    return false;" if known else "    return first;")

    def struct_writer(self, d, s, qual, out, static):
        out.append("%sbool write_fields(std::string& out, const %s& v, bool first) {" % (static, qual))
        if not s.fields:
            out.append("    (void)v;")
        self.emit_field_writes(s, out)
        out.append("}")

    def emit_debug_struct(self, s, qual, out):
        out.append("void debug(std::string& out, const %s& v) {" % qual)
        if not s.fields:
            out.append("    (void)v;")
            out.append("    out += %s;" % cstr(s.display))
            out.append("}")
            return
        out.append("    out += %s;" % cstr(s.display))
        sep = " { "
        for f in s.fields:
            out.append("    out += %s;" % cstr(sep + f.name + ": "))
            sep = ", "
            if f.masked:
                if f.optional:
                    out.append('    out += v.%s ? "Some(***)" : "None";' % f.name)
                else:
                    out.append('    out += "***";')
            else:
                out.append("    debug(out, v.%s);" % f.name)
        out.append('    out += " }";')
        out.append("}")


PRELUDE = """// Generated by scripts/gen_wire.py from src/wire/schema/*.wire. Do not edit.
"""


# ---------------------------------------------------------------- containers

def composite_types(t, acc):
    """Every list/map/optional type inside `t`, innermost first."""
    if t.kind in ("scalar", "named"):
        return
    composite_types(t.inner, acc)
    acc.append(t)


def innermost(t):
    while t.kind not in ("scalar", "named"):
        t = t.inner
    return t


def emit_container_decls(g, types, out):
    for t in types:
        cpp = t.cpp(g.decls)
        out.append("void read(const json::Node& v, %s& out);" % cpp)
        out.append("void write(std::string& out, const %s& v);" % cpp)
        out.append("void debug(std::string& out, const %s& v);" % cpp)


def emit_container_defs(g, t):
    """Plain reader, writer and debug renderer of one container type (the same text the runtime's
    container templates produce)."""
    cpp = t.cpp(g.decls)
    inner = t.inner.cpp(g.decls)
    k = t.kind
    lines = ["// %s" % cpp, "void read(const json::Node& v, %s& out) {" % cpp]
    if k == "opt":
        lines += ["    if (v.is_null()) {", "        out.reset();", "        return;", "    }",
                  "    %s value{};" % inner, "    read(v, value);", "    out = std::move(value);"]
    elif k == "list":
        lines += ['    if (v.kind() != json::Kind::Array) codec::invalid_type(v, "a sequence");',
                  "    out.clear();", "    out.reserve(v.as_array().size());",
                  "    for (const auto& e : v.as_array()) read(e, out.emplace_back());"]
    else:
        lines += ['    if (v.kind() != json::Kind::Object) codec::invalid_type(v, "a map");',
                  "    out.clear();", "    for (const auto& m : v.as_object()) {"]
        if k == "uuidmap":
            lines += ["        Uuid key;", "        read(json::Node::string(m.key), key);"]
        lines += ["        %s value{};" % inner, "        read(m.value, value);",
                  "        out.insert_or_assign(%s, std::move(value));" % ("key" if k == "uuidmap" else "std::string(m.key)"),
                  "    }"]
    lines.append("}")
    lines.append("void write(std::string& out, const %s& v) {" % cpp)
    if k == "opt":
        lines += ["    if (v) write(out, *v);", '    else out += "null";']
    elif k == "list":
        lines += ["    out += '[';", "    for (std::size_t i = 0; i < v.size(); ++i) {",
                  "        if (i) out += ',';", "        write(out, v[i]);", "    }", "    out += ']';"]
    else:
        key = "k.to_string()" if k == "uuidmap" else "k"
        lines += ["    out += '{';", "    bool first = true;", "    for (const auto& [k, e] : v) {",
                  "        if (!first) out += ',';", "        first = false;",
                  "        write_key(out, %s);" % key, "        write(out, e);", "    }", "    out += '}';"]
    lines.append("}")
    lines.append("void debug(std::string& out, const %s& v) {" % cpp)
    if k == "opt":
        lines += ["    if (!v) {", '        out += "None";', "        return;", "    }",
                  '    out += "Some(";', "    debug(out, *v);", "    out += ')';"]
    elif k == "list":
        lines += ["    out += '[';", "    for (std::size_t i = 0; i < v.size(); ++i) {",
                  '        if (i) out += ", ";', "        debug(out, v[i]);", "    }", "    out += ']';"]
    else:
        lines += ["    out += '{';", "    bool first = true;", "    for (const auto& [k, e] : v) {",
                  '        if (!first) out += ", ";', "        first = false;", "        debug(out, k);",
                  '        out += ": ";', "        debug(out, e);", "    }", "    out += '}';"]
    lines.append("}")
    return lines


# ---------------------------------------------------------------- output files

# Generated sources are cut into files of about this many lines: large schemas build in parallel,
# small ones stay in one file instead of paying the headers' parse for a few functions each.
PART_LINES = 1500
COMMON = "containers"  # containers of scalars only, shared by every schema file


def generate_all(paths):
    """{relative output name: text} for the schema files `paths`."""
    parsed = [parse_file(p) for p in sorted(paths)]
    g = Gen(parsed)
    result = {}

    def file_refs(ds):
        refs = set()
        for d in ds:
            for s in g.structs_of(d):
                for f in s.fields:
                    for r in f.type.named_refs(hard=False):
                        refs.add(g.decls[r].file)
            if d in g.rules.changes:  # its keyed records' traits name the state's maps
                refs.add(d.state.file)
                if d.marks:
                    refs.add(d.marks.file)
        return refs

    for f, ds in parsed:
        if f not in ENVELOPE_FILES:
            for d in ds:
                for r in file_refs([d]):
                    if r in ENVELOPE_FILES:
                        raise SchemaError("%s: %s refers to an envelope type" % (d.where, d.name))

    # Each container type belongs to the file of its innermost named type (or to the common file),
    # which declares and defines its functions once.
    containers = {}  # owner file -> [Type], innermost first
    seen = set()
    for f, ds in parsed:
        for d in ds:
            for s in g.structs_of(d):
                for fl in s.fields:
                    acc = []
                    composite_types(fl.type, acc)
                    for t in acc:
                        cpp = t.cpp(g.decls)
                        if cpp in seen:
                            continue
                        seen.add(cpp)
                        inner = innermost(t)
                        owner = g.decls[inner.name].file if inner.kind == "named" else COMMON
                        containers.setdefault(owner, []).append(t)

    out = [PRELUDE, "#pragma once", "// Readers, writers and debug text of the containers of plain values.",
           '#include <cstdint>', '#include <map>', '#include <optional>', '#include <stdexcept>',
           '#include <string>', '#include <string_view>', '#include <utility>', '#include <vector>', '',
           '#include "wire/runtime/box.hpp"',
           '#include "wire/runtime/codec.hpp"', "", "namespace velk::wire {", ""]
    emit_container_decls(g, containers.get(COMMON, []), out)
    out += ["", "}  // namespace velk::wire", ""]
    result["%s.hpp" % COMMON] = "\n".join(out)
    pack_sources(COMMON, [emit_container_defs(g, t) for t in containers.get(COMMON, [])],
                 ['#include "wire/%s.hpp"' % COMMON], result)

    for f, ds in parsed:
        out = [PRELUDE, "#pragma once", '#include "wire/%s.hpp"' % COMMON]
        for r in sorted(file_refs(ds) - {f}):
            out.append('#include "wire/%s.hpp"' % r)
        out += ["", "namespace velk::wire {", ""]
        g.header_decls(ds, out)
        out.append("")
        emit_container_decls(g, containers.get(f, []), out)
        out += ["", "}  // namespace velk::wire", ""]
        result["%s.hpp" % f] = "\n".join(out)
        emit_sources(g, f, ds, containers.get(f, []), result)
    wire_requests.request_outputs(g, g.rules, result, pack_sources, PRELUDE)
    result["protocol.md"] = wire_docs.protocol(g)
    out = [PRELUDE, "#pragma once", "// Every record type; a file that needs one domain includes that domain's header."]
    out += ['#include "wire/%s.hpp"' % f for f, _ in parsed if f not in ENVELOPE_FILES]
    result["types.hpp"] = "\n".join(out + [""])
    return result


def pack_sources(f, items, includes, result):
    """Writes `items` (lists of lines) into F.cpp, or into F_0.cpp, F_1.cpp, ... of about even size."""
    total = sum(len(lines) for lines in items)
    count = max(1, round(total / PART_LINES))
    target = total / count  # even parts, none tiny
    parts, cur, size = [], [], 0
    for lines in items:
        if cur and size + len(lines) / 2 > target and len(parts) < count - 1:
            parts.append(cur)
            cur, size = [], 0
        cur.append(lines)
        size += len(lines)
    if cur or not parts:
        parts.append(cur)
    for i, part in enumerate(parts):
        text = [PRELUDE] + includes + ["", "namespace velk::wire {", ""]
        for lines in part:
            text += lines + [""]
        text += ["}  // namespace velk::wire", ""]
        name = "%s.cpp" % f if len(parts) == 1 else "%s_%d.cpp" % (f, i)
        result[name] = "\n".join(text)


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


STYLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), ".clang-format")


def formatted(result, clang_format):
    """The C++ outputs as clang-format lays them out with the tree's style, so that the generated
    code keeps to the tree's rules (and its lines to a readable length); the others as they are."""
    if clang_format is None:
        clang_format = shutil.which("clang-format")
    if clang_format is None:
        raise SchemaError("clang-format is needed to lay out the generated code (scripts/install-deps.sh installs "
                          "it)")

    def one(item):
        name, text = item
        if not name.endswith((".cpp", ".hpp")):
            return name, text
        run = subprocess.run([clang_format, "--style=file:" + STYLE, "--assume-filename=" + name], input=text,
                             capture_output=True, text=True)
        if run.returncode != 0:
            raise SchemaError("clang-format failed on %s: %s" % (name, run.stderr.strip()))
        return name, run.stdout

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return dict(pool.map(one, result.items()))


def generate(paths, outdir, clang_format=None):
    result = formatted(generate_all(paths), clang_format)
    for name, text in result.items():
        write_if_changed(os.path.join(outdir, name), text)
    # Outputs of an earlier schema layout would otherwise linger and confuse a glob or a reader.
    for root, _, names in os.walk(outdir):
        for n in names:
            rel = os.path.relpath(os.path.join(root, n), outdir)
            if rel not in result and (n.endswith(".cpp") or n.endswith(".hpp")):
                os.remove(os.path.join(root, n))


def emit_sources(g, f, ds, containers, result):
    detail = [PRELUDE, "#pragma once", '#include "wire/%s.hpp"' % f, '#include "wire/runtime/tagged.hpp"', "",
              "namespace velk::wire {", ""]
    types, codec, debug = [], [], []  # items: lists of lines kept together in one file

    for d in ds:
        if isinstance(d, Enum):
            n = d.name
            lines = ["namespace {"]
            lines.append("constexpr std::string_view %s_names[] = {%s};" % (n, ", ".join(cstr(w) for _, w in d.values)))
            lines.append("constexpr std::string_view %s_variants[] = {%s};" % (n, ", ".join(cstr(v) for v, _ in d.values)))
            emit_tag_find(g, "%s_find" % n, [w for _, w in d.values], range(len(d.values)), lines, d.where)
            lines.append("const codec::TagSet %s_set{%s, {}, %s_names, %d, %d, -1, %s_find};"
                         % (n, cstr(n), n, len(d.values), len(d.values), n))
            lines.append("}  // namespace")
            lines.append("std::string_view wire_name(%s v) { return %s_names[static_cast<std::size_t>(v)]; }" % (n, n))
            lines.append("std::string_view variant_name(%s v) { return %s_variants[static_cast<std::size_t>(v)]; }" % (n, n))
            lines.append("void read(const json::Node& v, %s& out) { out = static_cast<%s>(codec::read_plain_enum(v, %s_set)); }" % (n, n, n))
            lines.append("void write(std::string& out, const %s& v) { json::write_string(out, wire_name(v)); }" % n)
            lines.append("void debug(std::string& out, const %s& v) { out += variant_name(v); }" % n)
            types.append(lines)
        elif isinstance(d, Record):
            lines = ["// %s" % d.name]
            lines.append("void read_fields(const codec::Payload& p, %s& out) {" % d.name)
            g.emit_field_reads(d.name, d.struct, lines)
            lines.append("}")
            lines.append("void read(const json::Node& v, %s& out) {" % d.name)
            lines.append("    read_fields(codec::record_payload(v, %s), out);" % cstr(d.struct.expecting))
            lines.append("}")
            if g.streams(d.struct):
                g.emit_field_names(d.name, d.struct, lines)
                lines.append("void read(json::Reader& r, %s& out) {" % d.name)
                lines.append("    if (!codec::open_object(r)) {")
                lines.append("        read(r.parse_value(), out);")
                lines.append("        return;")
                lines.append("    }")
                g.emit_member_reads(d.name, d.struct, "codec::read_fields(r, ", lines)
                lines.append("}")
            g.struct_writer(d, d.struct, d.name, lines, "")
            lines.append("void write(std::string& out, const %s& v) {" % d.name)
            lines.append("    out += '{';")
            lines.append("    write_fields(out, v, true);")
            lines.append("    out += '}';")
            lines.append("}")
            codec.append(lines)
            lines = []
            g.emit_debug_struct(d.struct, d.name, lines)
            debug.append(lines)
        elif isinstance(d, Union):
            emit_union(g, d, types, debug, detail, codec)
            if d in g.rules.peer and d.changes is not None:
                codec += wire_rules.peer_conversion_items(g, d)
            if d in g.rules.changes:
                types += wire_rules.change_source_items(g, d)

    detail += ["", "}  // namespace velk::wire", ""]
    result["detail/%s.hpp" % f] = "\n".join(detail)
    items = types + codec + debug + [emit_container_defs(g, t) for t in containers]
    pack_sources(f, items, ['#include "wire/%s.hpp"' % f, '#include "wire/detail/%s.hpp"' % f,
                            '#include "wire/json/writer.hpp"', '#include "wire/runtime/stream.hpp"',
                            '#include "wire/runtime/tagged.hpp"'], result)


def from_text(u):
    """Whether a union is a message envelope read from the text (internally tagged, never nested)."""
    return isinstance(u, Union) and not u.external and u.file in ENVELOPE_FILES


def tag_rule(u):
    """The codec::TagRule for the members after an internally tagged union's leading tag."""
    return "{%s_tags.tag_key, codec::TagAgain::%s}" % (snake(u.name), "fails_here" if from_text(u) else "held")


def emit_union(g, u, type_items, debug_items, detail, items):
    """A union's tag tables, constructors, per-variant codec, dispatch, writer and debug text."""
    type_items.append(union_types(g, u))
    for v in u.variants:
        if v.form in ("fields", "empty"):
            items.append(variant_codec(g, u, v, detail))
    dispatch = union_dispatch(g, u)
    dispatch += union_reader(g, u)
    dispatch += union_writer(u)
    items.insert(0, dispatch)
    debug_items += union_debug(g, u)


def union_types(g, u):
    """The tag tables, the name lookups and the kind constructor of a union."""
    n, ns, sn, k = u.name, u.ns, snake(u.name), u.kind_enum
    tags, kinds = [], []
    for i, v in enumerate(u.variants):
        for t in ([v.name] if u.external else [v.tag] + v.aliases):
            tags.append(t)
            kinds.append(i)
    fb = u.fallback_index()
    first_kind = u.variants[fb if fb >= 0 else 0].name
    types = ["namespace {"]
    types.append("constexpr std::string_view %s_tag_names[] = {%s};" % (sn, ", ".join(cstr(t) for t in tags)))
    types.append("constexpr std::string_view %s_names[] = {%s};" % (sn, ", ".join(cstr(v.name) for v in u.variants)))
    types.append("constexpr std::string_view %s_wire[] = {%s};"
                 % (sn, ", ".join(cstr(v.name if u.external else v.tag) for v in u.variants)))
    emit_tag_find(g, "%s_find" % sn, tags, kinds, types, u.where)
    types.append("}  // namespace")
    types.append("const codec::TagSet %s_tags{%s, %s, %s_tag_names, %d, %d, %d, %s_find};"
                 % (sn, cstr(n), cstr(u.tag_key or ""), sn, len(tags), len(u.variants), fb, sn))
    types.append("std::string_view %s_name(%s k) { return %s_names[static_cast<std::size_t>(k)]; }" % (sn, k, sn))
    types.append("std::string_view %s_tag(%s k) { return %s_wire[static_cast<std::size_t>(k)]; }" % (sn, k, sn))
    if from_text(u):
        types.append("std::optional<%s> %s_kind_of_tag(std::string_view tag) {" % (k, sn))
        types.append("    const int kind = %s_find(tag);" % sn)
        types.append("    if (kind < 0) return std::nullopt;")
        types.append("    return static_cast<%s>(kind);" % k)
        types.append("}")
    wire_routes.emit_accessors(u, types)
    types.append("%s::%s() : %s(Kind::%s) {}" % (n, n, n, first_kind))
    types.append("%s::%s(Kind kind) : kind_(kind) {" % (n, n))
    types.append("    switch (kind) {")
    for v in u.variants:
        if v.form in ("fields", "empty"):
            types.append("    case Kind::%s:" % v.name)
            types.append("        *this = %s(%s::%s{});" % (n, ns, v.name))
            types.append("        break;")
    types.append("    default:")
    types.append("        break;")
    types.append("    }")
    types.append("}")
    types.append("")
    return types


def variant_codec(g, u, v, detail):
    """The constructor, readers and writer of one variant's payload, and their declarations in `detail`."""
    n, ns, sn = u.name, u.ns, snake(u.name)
    q = "%s::%s" % (ns, v.name)
    lines = ["// %s::%s" % (n, v.name)]
    # The payload's copy and destruction are instantiated here, spread over the parts.
    lines.append("%s::%s(%s payload) : kind_(Kind::%s), payload_(Box::make(std::move(payload))) {}" % (n, n, q, v.name))
    lines.append("void read_fields(const codec::Payload& p, %s& out) {" % q)
    g.emit_field_reads(q, v.struct, lines)
    lines.append("}")
    lines.append("%s read_%s_%s(const codec::Payload& p) {" % (n, sn, v.name))
    lines.append("    %s payload;" % q)
    lines.append("    read_fields(p, payload);")
    lines.append("    return %s(std::move(payload));" % n)
    lines.append("}")
    g.struct_writer(u, v.struct, q, lines, "")
    detail.append("void read_fields(const codec::Payload& p, %s& out);" % q)
    detail.append("bool write_fields(std::string& out, const %s& v, bool first);" % q)
    detail.append("%s read_%s_%s(const codec::Payload& p);" % (n, sn, v.name))
    if g.streams(v.struct):
        g.emit_field_names(q, v.struct, lines)
        lines.append("%s read_%s_%s(json::Reader& r) {" % (n, sn, v.name))
        lines.append("    %s out;" % q)
        if u.external:
            # codec::open_external stops at the variant's value only when it is an object.
            lines.append("    codec::open_object(r);")
            g.emit_member_reads(q, v.struct, "codec::read_fields(r, ", lines)
        else:
            g.emit_member_reads(q, v.struct, "codec::read_tagged_fields(r, %s, " % tag_rule(u), lines)
        lines.append("    return %s(std::move(out));" % n)
        lines.append("}")
        detail.append("%s read_%s_%s(json::Reader& r);" % (n, sn, v.name))
    return lines


def union_dispatch(g, u):
    """NAME_from_payload: a variant built from its members, the tag read."""
    n, sn, k = u.name, snake(u.name), u.kind_enum
    lines = ["// %s dispatch" % n]
    lines.append("%s %s_from_payload(int kind, const codec::Payload& p) {" % (n, sn))
    lines.append("    switch (static_cast<%s>(kind)) {" % k)
    for v in u.variants:
        lines.append("    case %s::%s:" % (k, v.name))
        if v.form == "unit":
            lines.append("        codec::unit_payload(p);")
            lines.append("        return %s(%s::%s);" % (n, k, v.name))
        elif v.form == "pending":
            lines.append("        json::fail(%s);" % cstr(v.name + ": payload not supported by this daemon"))
        else:
            lines.append("        return read_%s_%s(p);" % (sn, v.name))
    lines.append("    }")
    lines.append('    json::fail("unknown variant");')
    lines.append("}")
    return lines


def streamed_cases(g, u, give, done):
    """The cases of the variants read straight from the text, then the default from a payload."""
    sn, k = snake(u.name), u.kind_enum
    lines = []
    for v in u.variants:
        if v.form in ("fields", "empty") and g.streams(v.struct):
            lines.append("    case %s::%s:" % (k, v.name))
            lines.append("        %sread_%s_%s(r);%s" % (give, sn, v.name, done))
    return lines


def internal_reader(g, u):
    """The reader of an internally tagged union: from the text (an envelope) or into `out`."""
    n, sn, k = u.name, snake(u.name), u.kind_enum
    lines = []
    if from_text(u):
        lines.append("%s %s_from_text(json::Reader& r) {" % (n, sn))
        lines.append("    const codec::Buffered b = codec::read_internal(r, %s_tags);" % sn)
        lines.append("    if (!b.tag_first) return %s_from_payload(b.kind, b.payload);" % sn)
        lines.append("    const int kind = b.kind;")
    else:
        lines.append("void read(json::Reader& r, %s& out) {" % n)
        lines.append("    json::Node tree;")
        lines.append("    const int kind = codec::open_internal(r, %s_tags, tree);" % sn)
        lines.append("    if (kind < 0) {")
        lines.append("        read(tree, out);")
        lines.append("        return;")
        lines.append("    }")
    # A nested union's variant is assigned, a message's returned.
    give = "return " if from_text(u) else "out = "
    done = "" if from_text(u) else "\n        return;"
    lines.append("    switch (static_cast<%s>(kind)) {" % k)
    lines += streamed_cases(g, u, give, done)
    lines.append("    default:")
    lines.append("        %s%s_from_payload(kind, codec::buffer_tagged_members(r, %s));%s"
                 % (give, sn, tag_rule(u), done))
    lines.append("    }")
    lines.append("}")
    lines.append("void read(const json::Node& v, %s& out) {" % n)
    lines.append("    codec::Tagged t = codec::split_internal(v, %s_tags);" % sn)
    lines.append("    out = %s_from_payload(t.kind, t.payload);" % sn)
    lines.append("}")
    return lines


def external_reader(g, u):
    """The readers of an externally tagged union, from the text and from a tree."""
    n, sn, k = u.name, snake(u.name), u.kind_enum
    lines = ["namespace {", "void read_%s_variant(json::Reader& r, int kind, void* record) {" % sn,
             "    auto& out = *static_cast<%s*>(record);" % n, "    switch (static_cast<%s>(kind)) {" % k]
    lines += streamed_cases(g, u, "out = ", "\n        return;")
    lines.append("    default:")
    lines.append('        out = %s_from_payload(kind, codec::record_payload(r.parse_value(), "struct variant"));' % sn)
    lines.append("    }")
    lines.append("}")
    lines.append("}  // namespace")
    lines.append("void read(json::Reader& r, %s& out) {" % n)
    lines.append("    json::Node tree;")
    lines.append("    const int kind = codec::open_external(r, %s_tags, tree);" % sn)
    lines.append("    if (kind < 0)")
    lines.append("        read(tree, out);")
    lines.append("    else")
    lines.append("        codec::read_external_value(r, kind, read_%s_variant, &out);" % sn)
    lines.append("}")
    lines.append("void read(const json::Node& v, %s& out) {" % n)
    lines.append("    codec::External e = codec::split_external(v, %s_tags);" % sn)
    lines.append("    codec::Payload p = codec::external_struct_payload(e);")
    lines.append("    out = %s_from_payload(e.kind, p);" % sn)
    lines.append("}")
    return lines


def union_reader(g, u):
    return external_reader(g, u) if u.external else internal_reader(g, u)


def union_writer(u):
    """write(out, v): the tag, then the payload's fields."""
    n, ns, k = u.name, u.ns, u.kind_enum
    lines = ["void write(std::string& out, const %s& v) {" % n, "    switch (v.kind()) {"]
    for v in u.variants:
        head = '{"%s":{' % v.name if u.external else '{"%s":"%s"' % (u.tag_key, v.tag)
        lines.append("    case %s::%s:" % (k, v.name))
        if v.form == "unit":
            if u.external:
                lines.append("        json::write_string(out, %s);" % cstr(v.name))
            else:
                lines.append("        out += %s;" % cstr(head + "}"))
            lines.append("        return;")
        elif v.form == "pending":
            lines.append("        throw json::EncodeError(%s);" % cstr(v.name + ": payload not supported by this daemon"))
        else:
            lines.append("        out += %s;" % cstr(head))
            if u.external:
                lines.append("        write_fields(out, *v.get_if<%s::%s>(), true);" % (ns, v.name))
                lines.append('        out += "}}";')
            else:
                if v.struct.fields:
                    lines.append("        write_fields(out, *v.get_if<%s::%s>(), false);" % (ns, v.name))
                lines.append("        out += '}';")
            lines.append("        return;")
    lines.append("    }")
    lines.append("}")
    return lines


def union_debug(g, u):
    """The debug text of each variant's payload, and of the union."""
    n, ns, k = u.name, u.ns, u.kind_enum
    items = []
    for v in u.variants:
        if v.form in ("fields", "empty"):
            debug = []
            g.emit_debug_struct(v.struct, "%s::%s" % (ns, v.name), debug)
            items.append(debug)
    debug = ["void debug(std::string& out, const %s& v) {" % n, "    switch (v.kind()) {"]
    for v in u.variants:
        debug.append("    case %s::%s:" % (k, v.name))
        if v.form in ("fields", "empty"):
            debug.append("        debug(out, *v.get_if<%s::%s>());" % (ns, v.name))
        else:
            debug.append("        out += %s;" % cstr(v.name))
        debug.append("        return;")
    debug.append("    }")
    debug.append("}")
    items.append(debug)
    return items


def main(argv):
    if len(argv) >= 2 and argv[1] == "--list":
        try:
            names = sorted(generate_all(argv[2:]))
        except SchemaError as e:
            print("gen_wire: %s" % e, file=sys.stderr)
            return 1
        print(";".join(names))
        return 0
    if len(argv) >= 3 and argv[1] == "--doc":
        try:
            text = generate_all(argv[3:])["protocol.md"]
        except SchemaError as e:
            print("gen_wire: %s" % e, file=sys.stderr)
            return 1
        write_if_changed(argv[2], text)
        return 0
    clang_format = None
    if len(argv) >= 3 and argv[1] == "--clang-format":
        clang_format = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) < 3 or argv[1] != "--out":
        print(__doc__, file=sys.stderr)
        return 2
    try:
        generate(argv[3:], argv[2], clang_format)
    except SchemaError as e:
        print("gen_wire: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
