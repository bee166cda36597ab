"""The routing rules of a union of requests (ClientMessage), read and emitted by gen_wire.py (see
WIRE-SCHEMA.md): where a connection runs each kind (`lane=`), whether adoption admits it, where it
is served (`at=`), whether a peer may have it served (`forward=`), whether it only reads (`reads`,
`reads=own`), and the router's words for it: the forwarding log's name (`labelled`), input written
here (`writes_input`), output sent before it (`flush_output`), what it spawns (`spawns=`), whether its
answer may be large (`large`) and whether it edits its session's record (`edits_record`). The
tables are emitted inline in the union's header; a kind the schema does not name takes the
default, so no hand-written table lists kinds.
"""
import re
import textwrap

from wire_rules import SchemaError

LANES = ("request", "connection", "input", "stream", "offloop", "own_task")  # the first is the default
# `at=`: where a request is served. here (the default); session:FIELD, project:FIELD, team:FIELD
# (the node that holds the record the field names); node:FIELD:RULE (the node the field names,
# decided by RULE).
TARGETS = ("here", "session", "project", "team", "node")
NODE_RULES = ("task", "host", "notes", "diagnostics", "metrics", "command", "spawn", "admin")
# session:FIELD[:RULE]: how the router reaches the session's node (owner_first, the default: the
# owner the state names, else the node it runs on).
SESSION_RULES = ("owner_first", "live_first", "output", "keystrokes", "resize", "claim", "kill")
# `forward=`: whether a peer may have this node serve the request. served (the default); never;
# client_starts (only a client connection may start it); only (a request between daemons).
FORWARDING = ("served", "never", "client_starts", "only")
# `spawns=` on a kind served by the spawn rule: what it starts, which names its forward failures.
SPAWNS = ("session", "team")
# The attributes only a union of requests (one whose variants carry lane= or adoption) acts on.
REQUEST_ATTRS = ("no_handler", "reads", "reads=", "at=", "forward=", "labelled", "writes_input", "flush_output",
                 "spawns=", "large", "edits_record")
VARIANT_ATTRS = ("adoption", "lane=") + REQUEST_ATTRS


def snake(name):
    return re.sub(r"(?<!^)([A-Z])", r"_\1", name).lower()


def parse_target(text, where):
    parts = text.split(":")
    target = parts[0]
    if target not in TARGETS:
        raise SchemaError("%s: unknown target `%s`" % (where, target))
    if target == "here":
        if len(parts) != 1:
            raise SchemaError("%s: `at=here` names no field" % where)
        return ("here", None, None)
    if target == "node":
        if len(parts) != 3 or parts[2] not in NODE_RULES:
            raise SchemaError("%s: `at=node:FIELD:RULE` with a rule of %s" % (where, ", ".join(NODE_RULES)))
        return ("node", parts[1], parts[2])
    if target == "session" and len(parts) == 3:
        if parts[2] not in SESSION_RULES:
            raise SchemaError("%s: `at=session:FIELD:RULE` with a rule of %s" % (where, ", ".join(SESSION_RULES)))
        return ("session", parts[1], parts[2])
    if len(parts) != 2:
        raise SchemaError("%s: `at=%s:FIELD`" % (where, target))
    return (target, parts[1], None)


def read_variant(v, attrs, where):
    """Sets the routing rules of variant `v` from its attributes."""
    v.lane = attrs.get("lane=")
    if v.lane is not None and v.lane not in LANES:
        raise SchemaError("%s: unknown lane `%s`" % (where, v.lane))
    v.adoption = "adoption" in attrs
    v.no_handler = "no_handler" in attrs
    reads = attrs.get("reads=")
    if reads is not None and reads != "own":
        raise SchemaError("%s: `reads=%s`: only `reads` or `reads=own`" % (where, reads))
    v.reads = "reads" in attrs or reads == "own"
    v.reads_own = reads == "own"
    v.labelled = "labelled" in attrs
    v.writes_input = "writes_input" in attrs
    v.flush_output = "flush_output" in attrs
    v.large = "large" in attrs
    v.edits_record = "edits_record" in attrs
    v.spawns = attrs.get("spawns=")
    if v.spawns is not None and v.spawns not in SPAWNS:
        raise SchemaError("%s: `spawns=%s`: one of %s" % (where, v.spawns, ", ".join(SPAWNS)))
    v.request_attrs = [a for a in REQUEST_ATTRS if a in attrs]
    if "at=" in attrs:
        v.target = parse_target(attrs["at="], where)
    v.forwarding = attrs.get("forward=", FORWARDING[0])
    if v.forwarding not in FORWARDING:
        raise SchemaError("%s: unknown forwarding `%s`" % (where, v.forwarding))


def check(u):
    """The rules that tie a request's attributes to each other."""
    for v in u.variants:
        target, _, rule = v.target
        spawned = target == "node" and rule == "spawn"
        if spawned != (v.spawns is not None):
            raise SchemaError("%s: %s: a kind served by `at=node:FIELD:spawn` names what it spawns (spawns=), and "
                              "no other does" % (v.where, v.name))
        if v.writes_input and target != "session":
            raise SchemaError("%s: %s: `writes_input` needs `at=session:FIELD`" % (v.where, v.name))
        if v.edits_record and target != "session":
            raise SchemaError("%s: %s: `edits_record` needs `at=session:FIELD`" % (v.where, v.name))
        if v.flush_output and (v.lane or LANES[0]) != "offloop":
            raise SchemaError("%s: %s: `flush_output` applies to the offloop lane" % (v.where, v.name))


# ---------------------------------------------------------------- emitted tables

def switch_of(sn, k, name, result_type, cases, default, out, comment=None):
    """constexpr RESULT sn_NAME(KIND k): a switch of (value, [variant names]) with a default."""
    if comment:
        out += ["// " + line for line in textwrap.wrap(comment, 100)]
    out.append("constexpr %s %s_%s(%s k) {" % (result_type, sn, name, k))
    out.append("    switch (k) {")
    for value, names in cases:
        for n in names:
            out.append("        case %s::%s:" % (k, n))
        out.append("            return %s;" % value)
    out.append("        default:")
    out.append("            return %s;" % default)
    out.append("    }")
    out.append("}")


def flag(u, out, name, test, comment):
    sn, k = snake(u.name), u.kind_enum
    names = [v.name for v in u.variants if test(v)]
    switch_of(sn, k, name, "bool", [("true", names)] if names else [], "false", out, comment)


def emit_lanes(u, out):
    sn, k = snake(u.name), u.kind_enum
    out.append("enum class RequestLane : std::uint8_t { %s };" % ", ".join(LANES))
    cases = [("RequestLane::%s" % lane, [v.name for v in u.variants if v.lane == lane]) for lane in LANES[1:]]
    switch_of(sn, k, "lane", "RequestLane", [c for c in cases if c[1]], "RequestLane::%s" % LANES[0], out)


def emit_flags(u, out):
    flag(u, out, "admitted_in_adoption", lambda v: v.adoption, "Whether it is admitted while the node is being adopted.")
    flag(u, out, "needs_handler", lambda v: not v.no_handler,
         "Whether a module must serve the kind through the handler table (the build checks that one does); the "
         "others the connection answers itself, or nobody does.")
    flag(u, out, "only_reads", lambda v: v.reads,
         "Whether the kind only reads where it is served, so that asking again changes nothing.")
    flag(u, out, "reads_own_records", lambda v: v.reads_own,
         "Whether it only reads what the serving node alone keeps (its tasks, its notes), which no change a peer "
         "sends touches: forwarded, it need not wait for the changes that came before it.")
    flag(u, out, "writes_input", lambda v: v.writes_input,
         "Whether it writes to a session's input: written here and refused, it reads as the session's being "
         "unknown here when the session runs elsewhere.")
    flag(u, out, "flushes_output", lambda v: v.flush_output,
         "Whether the connection sends the session output it holds before it serves the request.")
    flag(u, out, "builds_large", lambda v: v.large,
         "Whether its answer may be large: it is served once room for it is taken, among a few such at once.")
    flag(u, out, "edits_session_record", lambda v: v.edits_record,
         "Whether it edits the stored record of the session it names: a connection serves its edits of one "
         "session in the order it sent them.")


def emit_log_label(u, out):
    sn, k = snake(u.name), u.kind_enum
    cases = [('std::string_view("%s")' % v.tag, [v.name]) for v in u.variants if v.labelled]
    switch_of(sn, k, "log_label", "std::string_view", cases, 'std::string_view("other")', out,
              "What the forwarding log calls the kind: its tag, or \"other\".")


def emit_route(u, out):
    sn, k = snake(u.name), u.kind_enum
    out.append("// Where a request is served, and whether a peer may have this node serve it.")
    out.append("enum class RequestTarget : std::uint8_t { %s };" % ", ".join(TARGETS))
    out.append("enum class NodeRule : std::uint8_t { none, %s };" % ", ".join(NODE_RULES))
    out.append("// How the router reaches the node of the session a session request names.")
    out.append("enum class SessionRule : std::uint8_t { %s };" % ", ".join(SESSION_RULES))
    out.append("enum class Forwarding : std::uint8_t { %s };" % ", ".join(FORWARDING))
    out.append("// What a kind of the spawn rule starts on the node it names.")
    out.append("enum class Spawned : std::uint8_t { none, %s };" % ", ".join(SPAWNS))
    out.append("struct RequestRoute {")
    out.append("    RequestTarget target = RequestTarget::here;")
    out.append("    NodeRule rule = NodeRule::none;")
    out.append("    Forwarding forwarding = Forwarding::served;")
    out.append("    SessionRule session = SessionRule::%s;" % SESSION_RULES[0])
    out.append("    Spawned spawns = Spawned::none;")
    out.append("};")
    cases = []
    for v in u.variants:
        target, _, rule = v.target
        if target == "here" and v.forwarding == FORWARDING[0]:
            continue
        if target == "session":
            value = "{RequestTarget::session, NodeRule::none, Forwarding::%s, SessionRule::%s}" % (
                v.forwarding, rule or SESSION_RULES[0])
        else:
            value = "{RequestTarget::%s, NodeRule::%s, Forwarding::%s, SessionRule::%s, Spawned::%s}" % (
                target, rule or "none", v.forwarding, SESSION_RULES[0], v.spawns or "none")
        cases.append((value, [v.name]))
    switch_of(sn, k, "route", "RequestRoute", cases, "{}", out)


def emit_annotations(u, out):
    """For a union of requests: its routing tables, inline in its header."""
    if not u.requests:
        return
    emit_lanes(u, out)
    emit_flags(u, out)
    emit_log_label(u, out)
    emit_route(u, out)


# ---------------------------------------------------------------- accessors of the routed fields

def route_field(v, types, where):
    """The field that `at=` names, checked against the types a target of its kind takes."""
    target, name, _ = v.target
    for f in v.struct.fields if v.struct else []:
        if f.name == name:
            t = f.type.inner if f.type.kind == "opt" else f.type
            if t.kind != "scalar" or t.name not in types:
                raise SchemaError("%s: `at=` field %s must be %s" % (where, name, " or ".join(types)))
            return f
    raise SchemaError("%s: %s has no field `%s` for `at=%s`" % (where, v.name, name, target))


def emit_accessor_decls(u, out):
    if not u.requests:
        return
    n, sn = u.name, snake(u.name)
    out.append("// The id of the session, project or team a request names (the field its `at=` gives).")
    out.append("std::optional<Uuid> %s_target_id(const %s& m);" % (sn, n))
    out.append("// The node a node-targeted request names, as text; nothing when it names none.")
    out.append("std::optional<std::string> %s_target_node(const %s& m);" % (sn, n))
    out.append("// Clears an optional node field: the copy a serving node runs as its own request.")
    out.append("void clear_%s_target_node(%s& m);" % (sn, n))
    out.append("// The requests that act for a connection (a `connection_id` field): read and set it.")
    out.append("std::optional<std::string> %s_connection(const %s& m);" % (sn, n))
    out.append("void set_%s_connection(%s& m, std::string connection_id);" % (sn, n))


def node_accessor(v, q, nodes, clears):
    name = v.target[1]
    f = route_field(v, ("uuid", "string"), v.where)
    inner = f.type.inner if f.optional else f.type
    value = "p->%s" % name
    if inner.name == "uuid":
        text = "%s->to_string()" % value if f.optional else "%s.to_string()" % value
    else:
        text = "*%s" % value if f.optional else value
    get = ["    case Kind::%s: {" % v.name, "        const auto* p = m.get_if<%s>();" % q]
    if f.optional:
        nodes += get + ["        return %s ? std::optional<std::string>(%s) : std::nullopt;" % (value, text), "    }"]
        clears += ["    case Kind::%s:" % v.name, "        m.get_if<%s>()->%s.reset();" % (q, name), "        break;"]
    else:
        nodes += get + ["        return std::optional<std::string>(%s);" % text, "    }"]


def accessor_cases(u):
    ids, nodes, clears, conns, sets = [], [], [], [], []
    for v in u.variants:
        target, name, _ = v.target
        q = "%s::%s" % (u.ns, v.name)
        if target in ("session", "project", "team"):
            route_field(v, ("uuid",), v.where)
            ids += ["    case Kind::%s:" % v.name, "        return m.get_if<%s>()->%s;" % (q, name)]
        elif target == "node":
            node_accessor(v, q, nodes, clears)
        for f in v.struct.fields if v.struct else []:
            if f.name == "connection_id" and f.optional and f.type.inner.kind == "scalar" and \
                    f.type.inner.name == "string":
                conns += ["    case Kind::%s:" % v.name, "        return m.get_if<%s>()->connection_id;" % q]
                sets += ["    case Kind::%s:" % v.name,
                         "        m.get_if<%s>()->connection_id = std::move(connection_id);" % q, "        break;"]
    return ids, nodes, clears, conns, sets


def emit_rule_visitors(u, out):
    """For each node rule, a call of `f` with the typed payload of a request served by it: the router's
    policy for the rule reads the fields it needs by name, so a kind that declares the rule without them
    does not compile."""
    if not u.requests:
        return
    n, k = u.name, u.kind_enum
    for rule in NODE_RULES:
        kinds = [v for v in u.variants if v.target[0] == "node" and v.target[2] == rule]
        if not kinds:
            continue
        out.append("// Calls `f` with the payload of a request of the `%s` node rule (at=node:FIELD:%s)." % (rule, rule))
        out.append("template <typename F>")
        out.append("decltype(auto) visit_%s_rule_request(const %s& m, F&& f) {" % (rule, n))
        out.append("    switch (m.kind()) {")
        for v in kinds:
            out.append("        case %s::%s:" % (k, v.name))
            out.append("            return std::forward<F>(f)(*m.get_if<%s::%s>());" % (u.ns, v.name))
        out.append("        default:")
        out.append("            break;")
        out.append("    }")
        out.append("    throw std::logic_error(\"not a request of the %s rule\");" % rule)
        out.append("}")


def emit_accessors(u, out):
    if not u.requests:
        return
    n, sn = u.name, snake(u.name)
    ids, nodes, clears, conns, sets = accessor_cases(u)

    def switch(signature, cases, end):
        out.append(signature + " {")
        out.append("    using Kind = %s::Kind;" % n)
        out.append("    switch (m.kind()) {")
        out.extend(cases)
        out.append("    default:")
        out.append("        break;")
        out.append("    }")
        if end:
            out.append(end)
        out.append("}")

    switch("std::optional<Uuid> %s_target_id(const %s& m)" % (sn, n), ids, "    return std::nullopt;")
    switch("std::optional<std::string> %s_target_node(const %s& m)" % (sn, n), nodes, "    return std::nullopt;")
    switch("void clear_%s_target_node(%s& m)" % (sn, n), clears, None)
    switch("std::optional<std::string> %s_connection(const %s& m)" % (sn, n), conns, "    return std::nullopt;")
    switch("void set_%s_connection(%s& m, std::string connection_id)" % (sn, n), sets, None)
