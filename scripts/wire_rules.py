"""The rules of each message kind beside its fields, read by gen_wire.py (see WIRE-SCHEMA.md):

- peer messages: the send class, the turn its server runs in, the module that serves it, the
  replicated change it carries and the kinds its server answers with (`class=`, `turn=`, `server=`,
  `replicates=`, `replies=`; `changes=` on the union);
- replicated changes: the record of the replicated state each changes and, for the records kept by
  the later-`updated_at` rule, its part in that rule (`record=`, `keyed=`, `stamped`; `state=` and
  `marks=` on the union);
- requests: their replies, their error reply, what a session token may send of them and the caps of
  the texts they make the daemon keep (`replies=`, `error=`, `token=`, `caps=`; `answers=` on the
  union), and what a session token may read of a server message (`token=`).

Every table is emitted as data or as an exhaustive switch, so no kind is left to a `default:`.
"""
import re

UNION_ATTRS = ("changes=", "state=", "marks=", "answers=")
VARIANT_ATTRS = ("class=", "turn=", "server=", "replicates=", "record=", "keyed=", "stamped", "replies=",
                 "error=", "token=", "caps=", "max=", "summary=", "pushed", "after_auth", "frame=")
PEER_ATTRS = ("class=", "turn=", "server=")
SEND_CLASSES = ("awaitable", "critical", "lossy")
TURNS = ("now", "lane", "after_lane")
KEYED = ("upsert", "create", "removal")
TEXT_CAPS = ("none", "message", "note", "prompt", "path", "name", "file_name")
# token= conditions: any; session:PATH, team:PATH, chat:PATH (the id at PATH is the token's own);
# member (the token is a team member's); unset:FIELD (the request leaves FIELD out); agent:FIELD
# (a TeamAgent? that names an agent by its kind and model only); own_sessions:FIELD (a list of
# records by `id`: the token is shown only its own session among them).
TOKEN_IDS = ("session", "team", "chat")


class SchemaError(Exception):
    pass


def snake(name):
    return re.sub(r"(?<!^)([A-Z])", r"_\1", name).lower()


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def words(value):
    return [w for w in value.split(",") if w]


def _field(struct, name):
    for f in struct.fields if struct else []:
        if f.name == name:
            return f
    return None


def _plain(t):
    """The type under an optional."""
    return t.inner if t.kind == "opt" else t


def _is(t, scalar):
    t = _plain(t)
    return t.kind == "scalar" and t.name == scalar


class Rules:
    """Checks the rules of every union and keeps what the emitters need."""

    def __init__(self, g):
        self.g = g
        self.peer = []      # unions of peer messages
        self.changes = []   # unions of replicated changes
        self.requests = []  # unions of requests with declared replies
        self.scoped = []    # unions with token= on their variants
        for d in g.decls.values():
            if d.kind != "union":
                continue
            used = {a for v in d.variants for a in v.attrs} | set(d.attrs)
            peer = bool(used & {"class=", "turn=", "server=", "replicates=", "changes="})
            if peer:
                self.check_peer(d)
            if used & {"record=", "keyed=", "stamped", "state=", "marks="}:
                self.check_changes(d)
            # A peer message's replies are kinds of its own union (check_peer reads them).
            if not peer and used & {"replies=", "error=", "caps=", "answers="}:
                self.check_requests(d)
            if "token=" in used:
                self.check_tokens(d)
        self.check_messages()

    def union(self, u, attr):
        name = u.attrs.get(attr)
        d = self.g.decls.get(name)
        if d is None or d.kind != "union":
            raise SchemaError("%s: `%s%s` names no union" % (u.where, attr, name))
        return d

    # ----- peer messages
    def check_peer(self, u):
        changes = self.union(u, "changes=") if "changes=" in u.attrs else None
        claimed = {}
        for v in u.variants:
            missing = [a for a in PEER_ATTRS if a not in v.attrs]
            if missing:
                raise SchemaError("%s: %s: a peer message declares class=, turn= and server= (no %s)"
                                  % (v.where, v.name, ", ".join(missing)))
            if v.attrs["class="] not in SEND_CLASSES:
                raise SchemaError("%s: unknown send class `%s`" % (v.where, v.attrs["class="]))
            if v.attrs["turn="] not in TURNS:
                raise SchemaError("%s: unknown turn `%s`" % (v.where, v.attrs["turn="]))
            if not re.fullmatch(r"[a-z][a-z_]*", v.attrs["server="]):
                raise SchemaError("%s: server=%s is no module name" % (v.where, v.attrs["server="]))
            v.peer_replies = words(v.attrs.get("replies=", ""))
            for r in v.peer_replies:
                if not any(x.name == r for x in u.variants):
                    raise SchemaError("%s: reply %s is no variant of %s" % (v.where, r, u.name))
            if "replicates=" not in v.attrs:
                continue
            if changes is None:
                raise SchemaError("%s: `replicates=` needs `changes=UNION` on the union" % v.where)
            for name in words(v.attrs["replicates="]):
                c = next((c for c in changes.variants if c.name == name), None)
                if c is None:
                    raise SchemaError("%s: %s is no variant of %s" % (v.where, name, changes.name))
                if name in claimed:
                    raise SchemaError("%s: %s is replicated by both %s and %s" % (v.where, name, claimed[name], v.name))
                claimed[name] = v.name
                mine = [(f.name, f.type.cpp(self.g.decls)) for f in v.struct.fields]
                theirs = [(f.name, f.type.cpp(self.g.decls)) for f in c.struct.fields]
                if mine != theirs:
                    raise SchemaError("%s: %s and %s::%s carry different fields" % (v.where, v.name, changes.name, name))
        if changes is not None:
            for c in changes.variants:
                if c.name not in claimed:
                    raise SchemaError("%s: %s::%s is replicated by no %s (replicates=)"
                                      % (c.where, changes.name, c.name, u.name))
        u.changes = changes
        self.peer.append(u)

    # ----- replicated changes
    def check_changes(self, u):
        state = self.g.decls.get(u.attrs.get("state="))
        if state is None or state.kind != "record":
            raise SchemaError("%s: a union of replicated changes names its state record (state=)" % u.where)
        marks = self.g.decls.get(u.attrs["marks="]) if "marks=" in u.attrs else None
        maps = [f for f in state.struct.fields if f.type.kind == "uuidmap" and f.type.inner.kind == "named"]
        records = {}  # field -> {"upsert": v, "removal": v, "create": [v]}
        for v in u.variants:
            name = v.attrs.get("record=")
            if name is None:
                raise SchemaError("%s: %s: a replicated change declares record= (the map of %s it changes)"
                                  % (v.where, v.name, state.name))
            field = next((f for f in maps if f.name == name), None)
            if field is None:
                raise SchemaError("%s: record=%s is no map of records in %s" % (v.where, name, state.name))
            keyed = v.attrs.get("keyed=")
            entry = records.setdefault(name, {"field": field, "variants": [], "keyed": []})
            entry["variants"].append(v)
            if keyed is None:
                if "stamped" in v.attrs:
                    raise SchemaError("%s: `stamped` applies only to keyed=upsert or keyed=create" % v.where)
                continue
            if keyed not in KEYED:
                raise SchemaError("%s: unknown keyed=%s" % (v.where, keyed))
            if "stamped" in v.attrs and keyed == "removal":
                raise SchemaError("%s: `stamped` applies only to keyed=upsert or keyed=create" % v.where)
            entry["keyed"].append((keyed, v))
            record_type = field.type.inner.name
            if keyed in ("upsert", "create"):
                held = [f for f in v.struct.fields if f.type.kind == "named" and f.type.name == record_type]
                if len(v.struct.fields) != 1 or not held:
                    raise SchemaError("%s: keyed=%s carries one %s" % (v.where, keyed, record_type))
                v.keyed_field = held[0].name
            else:
                fs = v.struct.fields
                if len(fs) != 2 or not _is(fs[0].type, "uuid") or fs[0].type.kind == "opt" or fs[1].name != "removed_at" \
                        or fs[1].type.kind != "opt" or not _is(fs[1].type, "time"):
                    raise SchemaError("%s: keyed=removal carries the id and `removed_at: time?`" % v.where)
                v.keyed_field = fs[0].name
        keyed_records = []
        for name, entry in records.items():
            if not entry["keyed"]:
                continue
            if len(entry["keyed"]) != len(entry["variants"]):
                raise SchemaError("%s: every change of record=%s declares keyed=" % (entry["variants"][0].where, name))
            roles = [k for k, _ in entry["keyed"]]
            if roles.count("upsert") != 1 or roles.count("removal") != 1:
                raise SchemaError("%s: record=%s has one keyed=upsert and one keyed=removal"
                                  % (entry["variants"][0].where, name))
            if not any(f.name == "removed_" + name and f.type.kind == "uuidmap" and _is(f.type.inner, "time")
                       for f in state.struct.fields):
                raise SchemaError("%s: %s keeps no removal marks of %s (removed_%s: uuidmap<time>)"
                                  % (state.where, state.name, name, name))
            if marks is not None and not _field(marks.struct, name):
                raise SchemaError("%s: %s keeps no marks of %s" % (marks.where, marks.name, name))
            keyed_records.append(name)
        u.state, u.marks = state, marks
        # Records in the state's field order.
        u.records = [f.name for f in maps if f.name in records]
        u.keyed_records = [f.name for f in maps if f.name in keyed_records]
        u.record_entries = records
        self.changes.append(u)

    # ----- requests
    def check_requests(self, u):
        answers = self.union(u, "answers=")
        names = {v.name for v in answers.variants}
        if "Error" not in names:
            raise SchemaError("%s: %s has no Error variant for the requests' failures" % (answers.where, answers.name))
        for v in u.variants:
            if "replies=" not in v.attrs:
                raise SchemaError("%s: %s: a request declares its replies (replies=, or replies=none)" % (v.where, v.name))
            replies = words(v.attrs["replies="])
            if replies == ["none"]:
                replies = []
            for r in replies:
                if r not in names:
                    raise SchemaError("%s: reply %s is no variant of %s" % (v.where, r, answers.name))
            v.replies = replies
            v.error = self.error_rule(v, answers)
            v.caps = self.caps_rule(v)
            v.size_cap = self.size_cap_rule(v)
        u.answers = answers
        self.requests.append(u)

    def error_rule(self, v, answers):
        text = v.attrs.get("error=", "Error")
        m = re.fullmatch(r"([A-Z][A-Za-z0-9]*)(?:\((.*)\))?", text)
        if not m:
            raise SchemaError("%s: error=%s is not VARIANT or VARIANT(field=source,...)" % (v.where, text))
        target = next((a for a in answers.variants if a.name == m.group(1)), None)
        if target is None or target.form not in ("fields", "empty"):
            raise SchemaError("%s: error variant %s is no variant of %s with fields" % (v.where, m.group(1), answers.name))
        bound = {}
        for b in words(m.group(2) or ""):
            key, eq, src = b.partition("=")
            if not eq or not _field(target.struct, key):
                raise SchemaError("%s: %s has no field `%s`" % (v.where, target.name, key))
            bound[key] = src
        fill = []  # (error field, source kind, source)
        for f in target.struct.fields:
            src = bound.get(f.name)
            if src is None:
                if f.name == "message":
                    src = "text"
                elif f.name == "node_id":
                    src = "node"
                elif _field(v.struct, f.name):
                    src = f.name
                else:
                    continue  # keeps its default
            fill.append((f, src))
        for f, src in fill:
            if src in ("text", "node"):
                if not _is(f.type, "string"):
                    raise SchemaError("%s: error=%s: `%s` takes no %s" % (v.where, target.name, f.name, src))
            elif src in ("true", "false"):
                if not _is(f.type, "bool"):
                    raise SchemaError("%s: error=%s: `%s` is no bool" % (v.where, target.name, f.name))
            elif len(src) >= 2 and src[0] == src[-1] == "'":
                if not _is(f.type, "string"):
                    raise SchemaError("%s: error=%s: `%s` is no text" % (v.where, target.name, f.name))
            elif _field(v.struct, src):
                rf = _field(v.struct, src)
                if rf.type.cpp(self.g.decls) not in (f.type.cpp(self.g.decls), _plain(f.type).cpp(self.g.decls)) and \
                        _plain(rf.type).cpp(self.g.decls) != f.type.cpp(self.g.decls):
                    raise SchemaError("%s: error=%s: `%s` cannot take the request's `%s`" % (v.where, target.name, f.name, src))
            else:
                t = _plain(f.type)
                d = self.g.decls.get(t.name) if t.kind == "named" else None
                if d is None or d.kind != "enum" or src not in [n for n, _ in d.values]:
                    raise SchemaError("%s: error=%s: `%s` is no field of %s nor a value of `%s`"
                                      % (v.where, target.name, src, v.name, f.name))
        return target, fill

    def caps_rule(self, v):
        if "caps=" not in v.attrs:
            return None
        caps = []
        for entry in words(v.attrs["caps="]):
            path, colon, cap = entry.partition(":")
            if not colon or cap not in TEXT_CAPS:
                raise SchemaError("%s: caps= entry `%s` is FIELD:CAP with a cap of %s" % (v.where, entry, ", ".join(TEXT_CAPS)))
            head, _, member = path.partition(".")
            f = _field(v.struct, head)
            if f is None:
                raise SchemaError("%s: %s has no field `%s` for caps=" % (v.where, v.name, head))
            t = _plain(f.type)
            if member:
                u = self.g.decls.get(t.name) if t.kind == "named" else None
                if u is None or u.kind != "union" or not any(_field(x.struct, member) for x in u.variants):
                    raise SchemaError("%s: caps=%s: no variant of `%s` has `%s`" % (v.where, path, head, member))
                for x in u.variants:
                    mf = _field(x.struct, member)
                    if mf is not None and not _is(mf.type, "string"):
                        raise SchemaError("%s: caps=%s: `%s` is no text" % (v.where, path, member))
            elif not (_is(f.type, "string") or _is(f.type, "bytes")):
                raise SchemaError("%s: caps=%s: `%s` is no text" % (v.where, path, head))
            caps.append((path, f, member, cap))
        return caps

    def size_cap_rule(self, v):
        """max=FIELD:BYTES: the most bytes the kind's FIELD (string or bytes) may carry."""
        if "max=" not in v.attrs:
            return None
        name, colon, size = v.attrs["max="].partition(":")
        f = _field(v.struct, name)
        if not colon or f is None or not (_is(f.type, "string") or _is(f.type, "bytes")) or f.type.kind == "opt":
            raise SchemaError("%s: max= is FIELD:BYTES with FIELD a string or bytes field of %s" % (v.where, v.name))
        if not size.isdigit() or int(size) == 0:
            raise SchemaError("%s: max=%s: BYTES is a number above 0" % (v.where, v.attrs["max="]))
        return (name, int(size), _is(f.type, "bytes"))

    # ----- what each message says of itself
    def check_messages(self):
        """Every request, reply, push and peer message says in one line what it does (summary=);
        the pushes and the binary frames are marked on the messages that travel so."""
        spoken = [u for u in self.requests] + [u.answers for u in self.requests] + self.peer
        for d in self.g.decls.values():
            if d.kind != "union":
                continue
            for v in d.variants:
                v.summary = v.attrs.get("summary=")
                v.pushed = "pushed" in v.attrs or "after_auth" in v.attrs
                v.after_auth = "after_auth" in v.attrs
                v.frame = self.frame_rule(v) if "frame=" in v.attrs else None
                if d in spoken and not (v.summary or "").strip():
                    raise SchemaError('%s: %s: a message says in one line what it does (summary="...")'
                                      % (v.where, v.name))
                if (v.pushed or v.frame is not None) and d not in spoken:
                    raise SchemaError("%s: %s: `pushed`, `after_auth` and `frame=` mark messages sent to a client "
                                      "or a peer" % (v.where, v.name))

    def frame_rule(self, v):
        """frame=0xNN: the message travels as a binary frame of that type byte: the 16 bytes of its
        uuid field, its u64 field big-endian, then the bytes of its string field."""
        value = v.attrs["frame="]
        kinds = [(f.type.kind, getattr(f.type, "name", None)) for f in (v.struct.fields if v.struct else [])]
        if not re.fullmatch(r"0x[0-9a-fA-F]{2}", value) or kinds != [("scalar", "uuid"), ("scalar", "u64"),
                                                                      ("scalar", "string")]:
            raise SchemaError("%s: %s: frame=0xNN marks a message of a uuid, a u64 and a string field, in that order"
                              % (v.where, v.name))
        return int(value, 16)

    # ----- session tokens
    def check_tokens(self, u):
        for v in u.variants:
            if "token=" not in v.attrs:
                v.token = None
                continue
            conds = []
            for c in words(v.attrs["token="]):
                what, _, arg = c.partition(":")
                if what in ("any", "member") and not arg:
                    conds.append((what, None, None))
                    continue
                if what in TOKEN_IDS:
                    f = self.path_field(v, arg)
                    if not _is(f.type, "uuid"):
                        raise SchemaError("%s: token=%s: `%s` is no id" % (v.where, c, arg))
                    conds.append((what, arg, f))
                elif what == "unset":
                    f = _field(v.struct, arg)
                    if f is None or f.type.kind != "opt":
                        raise SchemaError("%s: token=%s: `%s` is no optional field" % (v.where, c, arg))
                    conds.append((what, arg, f))
                elif what == "agent":
                    f = _field(v.struct, arg)
                    if f is None or f.type.kind != "opt" or f.type.inner.kind != "named" \
                            or f.type.inner.name != "TeamAgent":
                        raise SchemaError("%s: token=%s: `%s` is no TeamAgent?" % (v.where, c, arg))
                    conds.append((what, arg, f))
                elif what == "own_sessions":
                    f = _field(v.struct, arg)
                    d = self.g.decls.get(f.type.inner.name) if f is not None and f.type.kind == "list" \
                        and f.type.inner.kind == "named" else None
                    if d is None or d.kind != "record" or not _is(getattr(_field(d.struct, "id"), "type", None), "uuid"):
                        raise SchemaError("%s: token=%s: `%s` is no list of records with a uuid `id`" % (v.where, c, arg))
                    conds.append((what, arg, f))
                else:
                    raise SchemaError("%s: unknown token condition `%s`" % (v.where, c))
            v.token = conds
        self.scoped.append(u)

    def path_field(self, v, path):
        """The field at a dotted path through records (session.id)."""
        parts = path.split(".")
        struct = v.struct
        f = None
        for i, p in enumerate(parts):
            f = _field(struct, p)
            if f is None:
                raise SchemaError("%s: %s has no field `%s`" % (v.where, v.name, ".".join(parts[:i + 1])))
            t = f.type
            if i + 1 < len(parts):
                d = self.g.decls.get(t.name) if t.kind == "named" else None
                if d is None or d.kind != "record":
                    raise SchemaError("%s: `%s` is no record" % (v.where, p))
                struct = d.struct
        return f


# ---------------------------------------------------------------- peer messages

def emit_peer_tables(g, u, out):
    """Inline in the union's header: its send classes, turns and servers, one entry per kind."""
    sn, k, n = snake(u.name), u.kind_enum, len(u.variants)
    out.append("// What a send of each kind does when the peer's queue has no room, when the link's reader")
    out.append("// runs its server (at once, in the link's lane, or once the lane ran dry) and which module serves it.")
    out.append("enum class PeerSendClass : std::uint8_t { %s };" % ", ".join(SEND_CLASSES))
    out.append("enum class PeerTurn : std::uint8_t { %s };" % ", ".join(TURNS))
    out.append("inline constexpr PeerSendClass %s_send_classes[%d] = {%s};"
               % (sn, n, ", ".join("PeerSendClass::" + v.attrs["class="] for v in u.variants)))
    out.append("inline constexpr PeerTurn %s_turns[%d] = {%s};"
               % (sn, n, ", ".join("PeerTurn::" + v.attrs["turn="] for v in u.variants)))
    out.append("inline constexpr std::string_view %s_servers[%d] = {%s};"
               % (sn, n, ", ".join(cstr(v.attrs["server="]) for v in u.variants)))
    for what, ret in (("send_class", "PeerSendClass"), ("turn", "PeerTurn"), ("server", "std::string_view")):
        table = "%s_%s" % (sn, "send_classes" if what == "send_class" else what + "s")
        out.append("constexpr %s %s_%s(%s k) { return %s[static_cast<std::size_t>(k)]; }" % (ret, sn, what, k, table))
    flat, starts = [], [0]
    for v in u.variants:
        flat += v.peer_replies
        starts.append(len(flat))
    out.append("// The kinds the server of each kind answers its sender with (replies=), in the schema's order.")
    out.append("inline constexpr %s %s_reply_kinds[%d] = {%s};"
               % (k, sn, max(len(flat), 1), ", ".join("%s::%s" % (k, r) for r in flat) or "%s{}" % k))
    out.append("inline constexpr std::uint16_t %s_reply_starts[%d] = {%s};"
               % (sn, n + 1, ", ".join(str(x) for x in starts)))
    out.append("// Whether the server of `request` may answer its sender with `reply`.")
    out.append("constexpr bool %s_answers_with(%s request, %s reply) {" % (sn, k, k))
    out.append("    const auto i = static_cast<std::size_t>(request);")
    out.append("    for (std::size_t r = %s_reply_starts[i]; r < %s_reply_starts[i + 1]; ++r)" % (sn, sn))
    out.append("        if (%s_reply_kinds[r] == reply) return true;" % sn)
    out.append("    return false;")
    out.append("}")
    if u.changes is not None:
        c = u.changes
        out.append("inline constexpr bool %s_replicates_table[%d] = {%s};"
                   % (sn, n, ", ".join("true" if "replicates=" in v.attrs else "false" for v in u.variants)))
        out.append("// Whether the kind is a replication message, which carries a change of %s." % c.name)
        out.append("constexpr bool %s_replicates(%s k) { return %s_replicates_table[static_cast<std::size_t>(k)]; }"
                   % (sn, k, sn))


def emit_peer_decls(g, u, out):
    """After the union classes: each kind's payload type, and the conversions between replication
    messages and changes."""
    k = u.kind_enum
    out.append("// The payload of each kind, as its server is given it and a typed send takes it (NoPayload for")
    out.append("// a kind that carries none).")
    out.append("struct NoPayload {};")
    out.append("template <%s K> struct %sPayloadOf;" % (k, u.name))
    for v in u.variants:
        t = "%s::%s" % (u.ns, v.name) if v.form in ("fields", "empty") else "NoPayload"
        out.append("template <> struct %sPayloadOf<%s::%s> { using type = %s; };" % (u.name, k, v.name, t))
    out.append("template <%s K> using %sPayload = typename %sPayloadOf<K>::type;" % (k, u.name, u.name))
    if u.changes is None:
        return
    c, sn = u.changes, snake(u.name)
    out.append("// The change a replication message carries (none for the other kinds), and the replication")
    out.append("// message of a change.")
    out.append("std::optional<%s> %s_change(const %s& m);" % (c.name, sn, u.name))
    out.append("%s %s_message(const %s& m);" % (u.name, snake(c.name), c.name))


def peer_conversion_items(g, u):
    """The two conversions between replication messages and changes, for the union's sources."""
    c = u.changes
    sn, cn = snake(u.name), snake(c.name)
    inbound, outbound = [], {}
    for v in u.variants:
        names = words(v.attrs.get("replicates=", ""))
        if names:
            inbound.append((v, names[0]))
            for name in names:
                outbound[name] = v

    def convert(src_ns, src, dst_ns, dst, dst_union, fields):
        lines = ["    case %s::%s: {" % (("%sKind" % (u.name if src_ns == u.ns else c.name)), src)]
        lines.append("        const auto& v = *m.get_if<%s::%s>();" % (src_ns, src))
        lines.append("        %s::%s out;" % (dst_ns, dst))
        for f in fields:
            lines.append("        out.%s = v.%s;" % (f.name, f.name))
        lines.append("        return %s(std::move(out));" % dst_union)
        lines.append("    }")
        return lines

    lines = ["// %s <-> %s" % (u.name, c.name)]
    lines.append("std::optional<%s> %s_change(const %s& m) {" % (c.name, sn, u.name))
    lines.append("    switch (m.kind()) {")
    carrying = {v.name for v, _ in inbound}
    for v, name in inbound:
        lines += convert(u.ns, v.name, c.ns, name, c.name, v.struct.fields)
    rest = [v.name for v in u.variants if v.name not in carrying]
    if rest:
        lines.append("    %s return std::nullopt;" % " ".join("case %s::%s:" % (u.kind_enum, r) for r in rest))
    lines.append("    }")
    lines.append("    return std::nullopt;")
    lines.append("}")
    lines.append("%s %s_message(const %s& m) {" % (u.name, cn, c.name))
    lines.append("    switch (m.kind()) {")
    for cv in c.variants:
        v = outbound[cv.name]
        lines += convert(c.ns, cv.name, u.ns, v.name, u.name, cv.struct.fields)
    lines.append("    }")
    lines.append('    throw json::EncodeError("%s: unknown kind");' % c.name)
    lines.append("}")
    return [lines]


# ---------------------------------------------------------------- replicated changes

def emit_change_tables(g, u, out):
    """Inline in the union's header: the record each change changes, and the traits of the records
    kept by the later-`updated_at` rule."""
    sn, k = snake(u.name), u.kind_enum
    rec = u.name + "Record"
    state = "::velk::wire::" + u.state.name
    out.append("// The records of %s that changes change, in its order." % u.state.name)
    out.append("enum class %s : std::uint8_t { %s };" % (rec, ", ".join(u.records)))
    out.append("constexpr std::size_t %s_record_count = %d;" % (sn, len(u.records)))
    out.append("inline constexpr %s %s_records[%d] = {%s};"
               % (rec, sn, len(u.variants), ", ".join("%s::%s" % (rec, v.attrs["record="]) for v in u.variants)))
    out.append("constexpr %s %s_record(%s k) { return %s_records[static_cast<std::size_t>(k)]; }" % (rec, sn, k, sn))
    out.append("std::string_view %s_record_name(%s r);" % (sn, rec))


def emit_keyed_traits(g, u, out):
    """After the payload structs: KeyedRecord<R> for each record kept by the later-`updated_at` rule
    with removal marks, and each_keyed_record, which visits them in order."""
    rec = u.name + "Record"
    state = "::velk::wire::" + u.state.name
    k = u.kind_enum
    out.append("// A record kept by the later-updated_at rule with removal marks: its maps in %s%s," %
               (u.state.name, " and " + u.marks.name if u.marks else ""))
    out.append("// its changes and their parts. `Upsert` is the change a copy of the record settles as.")
    out.append("template <%s R> struct KeyedRecord;" % rec)
    for name in u.keyed_records:
        entry = u.record_entries[name]
        up = next(v for kk, v in entry["keyed"] if kk == "upsert")
        down = next(v for kk, v in entry["keyed"] if kk == "removal")
        upserts = [v for kk, v in entry["keyed"] if kk in ("upsert", "create")]
        record_type = "::velk::wire::" + entry["field"].type.inner.name
        out.append("template <> struct KeyedRecord<%s::%s> {" % (rec, name))
        out.append("    using Record = %s;" % record_type)
        out.append("    using Upsert = %s::%s;" % (u.ns, up.name))
        out.append("    using Removal = %s::%s;" % (u.ns, down.name))
        out.append("    static constexpr auto records = &%s::%s;" % (state, name))
        out.append("    static constexpr auto marks = &%s::removed_%s;" % (state, name))
        if u.marks:
            out.append("    static constexpr auto stored_marks = &::velk::wire::%s::%s;" % (u.marks.name, name))
        out.append("    static constexpr std::string_view name = %s;" % cstr(name))
        out.append("    // The record a change of it carries; null for a removal (or another record's change).")
        for const in ("const ", ""):
            out.append("    static %sRecord* upserted(%s%s& m) {" % (const, const, u.name))
            out.append("        switch (m.kind()) {")
            for v in upserts:
                out.append("            case %s::%s: return &m.get_if<%s::%s>()->%s;" % (k, v.name, u.ns, v.name, v.keyed_field))
            others = [v.name for v in u.variants if v not in upserts]
            out.append("            %s return nullptr;" % " ".join("case %s::%s:" % (k, o) for o in others))
            out.append("        }")
            out.append("        return nullptr;")
            out.append("    }")
        out.append("    static %sRemoval* removal(%s& m) { return m.get_if<Removal>(); }" % ("", u.name))
        out.append("    static const Removal* removal(const %s& m) { return m.get_if<Removal>(); }" % u.name)
        out.append("    static constexpr auto upsert_record = &Upsert::%s;" % up.keyed_field)
        out.append("    static constexpr auto removal_id = &Removal::%s;" % down.keyed_field)
        out.append("    static const Uuid& id(const Removal& r) { return r.%s; }" % down.keyed_field)
        stamped = [v for v in upserts if "stamped" in v.attrs]
        if stamped and len(stamped) != len(upserts):
            raise SchemaError("%s: every upsert of record=%s is stamped, or none" % (up.where, name))
        out.append("    // Whether this node stamps the `updated_at` of a change it makes before it gossips it.")
        out.append("    static constexpr bool stamped = %s;" % ("true" if stamped else "false"))
        out.append("};")
    out.append("// Calls visit.template operator()<R>() for each record R kept by the later-updated_at rule.")
    out.append("template <typename Visit> constexpr void each_keyed_record(Visit&& visit) {")
    for name in u.keyed_records:
        out.append("    visit.template operator()<%s::%s>();" % (rec, name))
    out.append("}")


def change_source_items(g, u):
    rec = u.name + "Record"
    sn = snake(u.name)
    lines = ["// %s records" % u.name]
    lines.append("std::string_view %s_record_name(%s r) {" % (sn, rec))
    lines.append("    constexpr std::string_view names[] = {%s};" % ", ".join(cstr(r) for r in u.records))
    lines.append("    return names[static_cast<std::size_t>(r)];")
    lines.append("}")
    return [lines]
