"""request_rules.hpp/.cpp, written from the rules of each request (wire_rules.Rules checked them):
its replies, its error reply, the caps of the texts it makes the daemon keep and of its message's
size, what a session token may send of it, and what a session token may read of a server message.
Each table has an emitter of its own; request_outputs puts them in the two files.
"""
from wire_rules import TEXT_CAPS, TOKEN_IDS, _field, _is, _plain, cstr, snake

HEADER = ["#pragma once",
          "// The rules of each request beside its fields: its replies, its error reply, the caps of the",
          "// texts it makes the daemon keep and of its size, and what a session token may send of it; and",
          "// what a session token may read of a server message.",
          "#include <array>", "#include <cstddef>", "#include <cstdint>", "#include <optional>", "#include <string>",
          "#include <string_view>", ""]


class Out:
    """The two files being written: declarations (and constexpr tables) and definitions."""

    def __init__(self, u):
        self.u, self.a = u, u.answers
        self.sn, self.an, self.k, self.ak = snake(u.name), snake(u.answers.name), u.kind_enum, u.answers.kind_enum
        self.hdr = []
        self.items = []  # lists of lines, one per definition

    def cases(self, kind_enum, names, body):
        """`case` lines for `names`, one each, then `body`."""
        return ["    case %s::%s:" % (kind_enum, n) for n in names] + body


def emit_reply_tables(o):
    flat, starts = [], []
    for v in o.u.variants:
        starts.append(len(flat))
        flat += v.replies
    starts.append(len(flat))
    kinds = ", ".join("%s::%s" % (o.ak, r) for r in flat) or "%s::Error" % o.ak
    errors = ", ".join("%s::%s" % (o.ak, v.error[0].name) for v in o.u.variants)
    o.hdr += ["namespace detail {",
              "inline constexpr %s reply_kinds[] = {%s};" % (o.ak, kinds),
              "inline constexpr std::uint16_t reply_starts[] = {%s};" % ", ".join(str(x) for x in starts),
              "inline constexpr %s error_kinds[] = {%s};" % (o.ak, errors),
              "}  // namespace detail"]


def emit_replies(o):
    emit_reply_tables(o)
    sn, k, ak = o.sn, o.k, o.ak
    o.hdr += ["// The kinds a request declares as its replies (replies=), in the schema's order.",
              "struct DeclaredReplies {", "    const %s* kinds;" % ak, "    std::size_t count;",
              "    %s error;  // its error reply" % ak, "};",
              "constexpr DeclaredReplies %s_replies(%s request) {" % (sn, k),
              "    const auto i = static_cast<std::size_t>(request);",
              "    return {detail::reply_kinds + detail::reply_starts[i],",
              "            std::size_t(detail::reply_starts[i + 1] - detail::reply_starts[i]), detail::error_kinds[i]};",
              "}",
              "// Whether `reply` is one the request kind answers with: a declared reply, its error reply, or",
              "// %s::Error (what the connection answers any request it refuses)." % o.a.name,
              "constexpr bool %s_answers_with(%s request, %s reply) {" % (sn, k, ak),
              "    const auto declared = %s_replies(request);" % sn,
              "    if (reply == %s::Error || reply == declared.error) return true;" % ak,
              "    for (std::size_t i = 0; i < declared.count; ++i)",
              "        if (declared.kinds[i] == reply) return true;",
              "    return false;", "}",
              "// Whether every reply `part` answers with, `whole` answers with too.",
              "constexpr bool %s_answers_all_of(%s whole, %s part) {" % (sn, k, k),
              "    const auto declared = %s_replies(part);" % sn,
              "    if (!%s_answers_with(whole, declared.error)) return false;" % sn,
              "    for (std::size_t i = 0; i < declared.count; ++i)",
              "        if (!%s_answers_with(whole, declared.kinds[i])) return false;" % sn,
              "    return true;", "}"]


def emit_pushes(o):
    pushed = [v.name for v in o.a.variants if v.pushed]
    o.hdr += ["// Whether the daemon sends the message unasked (pushed, after_auth): a connection may be sent it",
              "// at any time, whatever it asked.",
              "constexpr bool %s_pushed(%s k) {" % (o.an, o.ak), "    switch (k) {"]
    o.hdr += o.cases(o.ak, pushed, ["        return true;"]) if pushed else []
    o.hdr += ["    default:", "        return false;", "    }", "}"]


def emit_node_id_setter(o):
    a, an, ak = o.a, o.an, o.ak
    o.hdr += ["// Sets `node_id` of a message that carries the serving node's id as optional text; the others",
              "// are left as they are.",
              "void set_%s_node_id(%s& m, const std::optional<std::string>& node);" % (an, a.name)]
    lines = ["void set_%s_node_id(%s& m, const std::optional<std::string>& node) {" % (an, a.name),
             "    switch (m.kind()) {"]
    other = []
    for v in a.variants:
        f = _field(v.struct, "node_id") if v.form in ("fields", "empty") else None
        if f is not None and f.type.kind == "opt" and _is(f.type, "string"):
            lines += o.cases(ak, [v.name], ["        m.get_if<%s::%s>()->node_id = node;" % (a.ns, v.name),
                                            "        return;"])
        else:
            other.append(v.name)
    if other:
        lines += o.cases(ak, other, ["        return;"])
    o.items.append(lines + ["    }", "}"])


def adapt(g, expr, src_type, dst_type):
    """`expr` of src_type as a value of dst_type (the same, or an optional of it, or the reverse)."""
    if src_type.cpp(g.decls) == dst_type.cpp(g.decls):
        return expr
    if src_type.kind == "opt" and dst_type.kind != "opt":
        return "%s.value_or(%s{})" % (expr, dst_type.cpp(g.decls))
    return "%s(%s)" % (dst_type.cpp(g.decls), expr)


def error_value(g, v, f, s):
    """The C++ value that fills field `f` of an error reply from SOURCE `s`."""
    if s == "text":
        return "std::move(text)" if f.type.kind != "opt" else "std::optional<std::string>(std::move(text))"
    if s == "node":
        return "node" if f.type.kind == "opt" else 'node.value_or("")'
    if s in ("true", "false"):
        return s
    if s.startswith("'"):
        return "std::string(%s)" % cstr(s[1:-1])
    if v.form in ("fields", "empty") and _field(v.struct, s):
        return adapt(g, "r.%s" % s, _field(v.struct, s).type, f.type)
    return "::velk::wire::%s::%s" % (_plain(f.type).name, s)


def error_case(g, o, v):
    """The lines of one request kind's error reply, or nothing when it is the plain Error."""
    target, fill = v.error
    if target.name == "Error" and (v.form not in ("fields", "empty") or all(s == "text" for _, s in fill)):
        return None
    lines = ["    case %s::%s: {" % (o.k, v.name)]
    reads_request = any(s not in ("text", "node", "true", "false") and not s.startswith("'") and _field(v.struct, s)
                        for _, s in fill)
    if v.form in ("fields", "empty") and reads_request:
        lines.append("        const auto& r = *request.get_if<%s::%s>();" % (o.u.ns, v.name))
    lines.append("        %s::%s e;" % (o.a.ns, target.name))
    lines += ["        e.%s = %s;" % (f.name, error_value(g, v, f, s)) for f, s in fill]
    return lines + ["        return %s(std::move(e));" % o.a.name, "    }"]


def emit_errors(g, o):
    signature = "%s %s_error(const %s& request, const std::optional<std::string>& node, std::string text)" % (
        o.a.name, o.sn, o.u.name)
    o.hdr += ["// The request's error reply (error=, %s::Error by default) saying `text`, about `node` where it" %
              o.a.name, "// names a node.", signature + ";"]
    lines = [signature + " {", "    switch (request.kind()) {"]
    plain = []
    for v in o.u.variants:
        case = error_case(g, o, v)
        if case is None:
            plain.append(v.name)
        else:
            lines += case
    if plain:
        lines += o.cases(o.k, plain, ["        break;"])
    lines += ["    }", "    %s::Error e;" % o.a.ns, "    e.message = std::move(text);",
              "    return %s(std::move(e));" % o.a.name, "}"]
    o.items.append(lines)


def text_size(expr, t):
    """The byte size of a text at `expr` of type `t` (absent: 0)."""
    if t.kind == "opt":
        return "(%s ? %s->size() : 0)" % (expr, expr)
    return "%s.size()" % expr


def member_size_lines(g, o, i, f, member):
    """The size of the MEMBER text of whichever variant of union field `f` has one, as size_I."""
    union = g.decls[_plain(f.type).name]
    expr = "r.%s" % f.name
    val = "(*%s)" % expr if f.type.kind == "opt" else expr
    ind = "            " if f.type.kind == "opt" else "        "
    lines = ["        std::uint64_t size_%d = 0;" % i]
    if f.type.kind == "opt":
        lines.append("        if (%s) {" % expr)
    lines.append(ind + "switch (%s.kind()) {" % val)
    missing = []
    for x in union.variants:
        mf = _field(x.struct, member)
        if mf is None:
            missing.append(x.name)
            continue
        size = text_size("%s.get_if<%s::%s>()->%s" % (val, union.ns, x.name, member), mf.type)
        lines += [ind + "case %s::%s:" % (union.kind_enum, x.name), ind + "    size_%d = %s;" % (i, size),
                  ind + "    break;"]
    lines += [ind + "case %s::%s:" % (union.kind_enum, m) for m in missing]
    if missing:
        lines.append(ind + "    break;")
    lines.append(ind + "}")
    if f.type.kind == "opt":
        lines.append("        }")
    return lines


def caps_case(g, o, v):
    lines = ["    case %s::%s: {" % (o.k, v.name), "        const auto& r = *request.get_if<%s::%s>();" % (o.u.ns, v.name),
             "        out.keeps = true;"]
    for i, (path, f, member, cap) in enumerate(v.caps):
        if member:
            lines += member_size_lines(g, o, i, f, member)
            size = "size_%d" % i
        else:
            size = text_size("r.%s" % f.name, f.type)
        lines.append("        out.texts[%d] = {%s, %s, TextCap::%s};" % (i, cstr(path.replace(".", " ")), size, cap))
    return lines + ["        out.count = %d;" % len(v.caps), "        return out;", "    }"]


def emit_caps(g, o):
    most = max([len(v.caps) for v in o.u.variants if v.caps] or [1])
    o.hdr += ["// Each text a request makes the daemon keep or send on, with the cap that fits its use (caps=):",
              "// its name in a refusal, its size (0 when absent) and its cap; `none`: the domain's own cap holds.",
              "enum class TextCap : std::uint8_t { %s };" % ", ".join(TEXT_CAPS),
              "struct CappedText {", "    std::string_view name;", "    std::uint64_t size = 0;",
              "    TextCap cap = TextCap::none;", "};",
              "struct CappedTexts {", "    bool keeps = false;  // whether the kind makes the daemon keep anything",
              "    std::size_t count = 0;", "    std::array<CappedText, %d> texts{};" % most, "};",
              "CappedTexts %s_texts(const %s& request);" % (o.sn, o.u.name)]
    lines = ["CappedTexts %s_texts(const %s& request) {" % (o.sn, o.u.name), "    CappedTexts out;",
             "    switch (request.kind()) {"]
    none = [v.name for v in o.u.variants if not v.caps]
    for v in o.u.variants:
        if v.caps:
            lines += caps_case(g, o, v)
    if none:
        lines += o.cases(o.k, none, ["        break;"])
    o.items.append(lines + ["    }", "    return out;", "}"])


def emit_size_caps(o):
    o.hdr += ["// The most bytes a kind's message may carry in one field (max=): the domain refuses more, and the",
              "// connection refuses a message too large for it before it reads it. `base64`: the field is bytes,",
              "// which the wire carries as base64; else text, whose bytes JSON may escape.",
              "struct SizeCap {", "    std::string_view field;", "    std::uint64_t bytes = 0;",
              "    bool base64 = false;", "};",
              "constexpr std::optional<SizeCap> %s_size_cap(%s k) {" % (o.sn, o.k), "    switch (k) {"]
    for v in o.u.variants:
        if v.size_cap:
            name, size, base64 = v.size_cap
            o.hdr += o.cases(o.k, [v.name], ["        return SizeCap{%s, %d, %s};" % (
                cstr(name), size, "true" if base64 else "false")])
    o.hdr += ["    default:", "        return std::nullopt;", "    }", "}",
              "// The cap of a kind that has one (0 for any other): what its domain refuses past.",
              "constexpr std::uint64_t %s_cap_bytes(%s k) {" % (o.sn, o.k),
              "    const auto cap = %s_size_cap(k);" % o.sn, "    return cap ? cap->bytes : 0;", "}"]


def emit_token_struct(o):
    o.hdr += ["// What a session token may send of a request, or read of a server message (token=): nothing",
              "// unless `allowed`, and then only while every named id is the token's own (an absent one is not),",
              "// it is a team member's when `member`, the request leaves out what `chosen` says it must, and",
              "// `agent`, when set, names an agent by its kind and model alone. A message with `own_sessions`",
              "// is shown only as keep_own_sessions leaves it.",
              "struct TokenClaims {", "    bool allowed = false;"]
    for what in TOKEN_IDS:
        o.hdr += ["    bool names_%s = false;" % what, "    std::optional<Uuid> %s;" % what]
    o.hdr += ["    bool member = false;", "    bool chosen = true;",
              "    const std::optional<TeamAgent>* agent = nullptr;", "    bool own_sessions = false;", "};"]


def token_lines(what, arg, f):
    if what in TOKEN_IDS:
        return ["        out.names_%s = true;" % what, "        out.%s = p.%s;" % (what, arg)]
    if what == "member":
        return ["        out.member = true;"]
    if what == "unset":
        t = f.type.inner
        empty = " || p.%s->empty()" % arg if t.kind in ("list", "map", "hashmap", "uuidmap") else ""
        return ["        out.chosen = out.chosen && (!p.%s%s);" % (arg, empty)]
    if what == "agent":
        return ["        out.agent = &p.%s;" % arg]
    if what == "own_sessions":
        return ["        out.own_sessions = true;"]
    return []


def emit_token_claims(o, su):
    ssn = snake(su.name)
    o.hdr.append("TokenClaims %s_token_claims(const %s& m);" % (ssn, su.name))
    lines = ["TokenClaims %s_token_claims(const %s& m) {" % (ssn, su.name), "    TokenClaims out;",
             "    switch (m.kind()) {"]
    denied = []
    for v in su.variants:
        if v.token is None:
            denied.append(v.name)
            continue
        lines.append("    case %s::%s: {" % (su.kind_enum, v.name))
        if any(w not in ("any", "member", "own_sessions") for w, _, _ in v.token):
            lines.append("        const auto& p = *m.get_if<%s::%s>();" % (su.ns, v.name))
        lines.append("        out.allowed = true;")
        for what, arg, f in v.token:
            lines += token_lines(what, arg, f)
        lines += ["        return out;", "    }"]
    if denied:
        lines += o.cases(su.kind_enum, denied, ["        break;"])
    o.items.append(lines + ["    }", "    return out;", "}"])


def emit_own_sessions(o, su):
    owned = [(v, arg) for v in su.variants if v.token for what, arg, _ in v.token if what == "own_sessions"]
    if not owned:
        return
    o.hdr += ["// Leaves in the lists own_sessions= names only the entries whose `id` is `session`.",
              "void keep_own_sessions(%s& m, const Uuid& session);" % su.name]
    lines = ["void keep_own_sessions(%s& m, const Uuid& session) {" % su.name, "    switch (m.kind()) {"]
    for v, arg in owned:
        lines += ["    case %s::%s: {" % (su.kind_enum, v.name),
                  "        auto& list = m.get_if<%s::%s>()->%s;" % (su.ns, v.name, arg),
                  "        std::erase_if(list, [&session](const auto& e) { return e.id != session; });",
                  "        return;", "    }"]
    others = [v.name for v in su.variants if v not in [o_ for o_, _ in owned]]
    if others:
        lines += o.cases(su.kind_enum, others, ["        return;"])
    o.items.append(lines + ["    }", "}"])


def request_outputs(g, rules, result, pack, prelude):
    """request_rules.hpp/.cpp, when the schema has a union of requests with declared replies."""
    if not rules.requests:
        return
    u = rules.requests[0]
    o = Out(u)
    emit_replies(o)
    emit_pushes(o)
    emit_node_id_setter(o)
    emit_errors(g, o)
    emit_caps(g, o)
    emit_size_caps(o)
    emit_token_struct(o)
    for su in rules.scoped:
        emit_token_claims(o, su)
        emit_own_sessions(o, su)
    includes = ['#include "wire/%s.hpp"' % u.file, '#include "wire/%s.hpp"' % u.answers.file]
    result["request_rules.hpp"] = "\n".join(
        [prelude] + HEADER + includes + ["", "namespace velk::wire {", ""] + o.hdr + ["", "}  // namespace velk::wire",
                                                                                      ""])
    pack("request_rules", o.items, ['#include "wire/request_rules.hpp"', ""], result)
