"""Tables of the wire generator itself: what a schema is refused for, and what its attributes emit.

Run by ctest; by hand: python3 -m unittest discover -s tests/wire -p '*_test.py'
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(TOP, "scripts"))
import gen_wire  # noqa: E402


def write_schemas(folder, files):
    paths = []
    for name, text in files.items():
        path = os.path.join(folder, name + ".wire")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        paths.append(path)
    return paths


def generate(files):
    """{output name: text} for {schema file stem: schema text}."""
    if isinstance(files, str):
        files = {"sample": files}
    with tempfile.TemporaryDirectory() as folder:
        return gen_wire.generate_all(write_schemas(folder, files))


CHANGES = """
record Thing
  id: uuid
  updated_at: time
record S
  things: uuidmap<Thing>
  removed_things: uuidmap<time>
union C external state=S
  variant ThingSaved record=things keyed=upsert stamped
    thing: Thing
  variant ThingRemoved record=things keyed=removal
    id: uuid
    removed_at: time? default omit
"""
PEERS = """
union P tag=type changes=C
  variant Hello class=critical turn=now server=node summary="Hello what it does"
    name: string
  variant Saved class=critical turn=now server=node replicates=ThingSaved summary="Saved what it does"
    thing: Thing
  variant Removed class=critical turn=lane server=things replicates=ThingRemoved summary="Removed what it does"
    id: uuid
    removed_at: time? default omit
"""


ANSWERS = """
record Held
  id: uuid
union ServerMessage tag=type
  variant Done token=session:id summary="Done what it does"
    id: uuid
  variant Listed token=own_sessions:held summary="Listed what it does"
    held: [Held]
  variant Error summary="Error what it does"
    message: string
  variant ThingError summary="ThingError what it does"
    id: uuid
    path: string
    node_id: string
    message: string
"""
ASKS = """
union ClientMessage tag=type answers=ServerMessage
  variant Make lane=request replies=Done error=ThingError(path=name) token=session:id,unset:tags caps=name:name,data:none summary="Make what it does"
    id: uuid
    name: string
    data: bytes
    tags: [string]? default
  variant Ping unit lane=connection replies=none token=any summary="Ping what it does"
"""


def requests(asks=ASKS, answers=ANSWERS):
    return {"client_message": asks, "server_message": answers}


class RefusedSchemas(unittest.TestCase):
    CASES = [
        # (what, schema (one file, or {file: text}), the error's text after "FILE:LINE: ")
        ("unknown declaration", "struct A\n  x: u8\n", "unknown declaration `struct`"),
        ("member before any declaration", "  x: u8\n", "member outside a declaration"),
        ("misspelt declaration attribute", "record A pendng\n  x: u8\n", "unknown attribute `pendng`"),
        ("absence told of a field that must be there", "record A\n  x: u8 absent=\"none\"\n",
         "`absent=` on a field that may not be left out"),
        ("misspelt variant attribute", "union U tag=t\n  variant A adoptoin\n    x: u8\n",
         "unknown attribute `adoptoin`"),
        ("misspelt field attribute", "record A\n  x: u8? omitt\n", "unknown attribute `omitt`"),
        ("unknown scalar", "record A\n  x: strnig\n", "unknown type `strnig`"),
        ("unknown named type", "record A\n  x: [Missing]\n", "unknown type Missing"),
        ("declared twice", {"a": "record A\n  x: u8\n", "b": "record A\n  y: u8\n"}, "A declared twice"),
        ("contains itself by value", "record A\n  a: A?\n", "A contains itself by value"),
        ("two fields share a key", "record A\n  x: u8 alias=y\n  y: u8\n", "a member name is accepted for two fields"),
        ("default not of the type", "enum E\n  One\nrecord A\n  e: E default=two\n", "cannot use default=two here"),
        ("union without a tag", "union U\n  variant A unit\n", "union needs tag=<key> or external"),
        ("fallback not a variant", "union U tag=t fallback=Z\n  variant A unit\n", "fallback Z is not a variant"),
        ("tag read as a field", "union U tag=t\n  variant A\n    t: string\n", "`t` is read as the tag, never as a field"),
        ("fields of a unit variant", "union U tag=t\n  variant A unit\n    x: u8\n", "fields not allowed here"),
        ("tag given twice", 'union U tag=t\n  variant A unit\n  variant B unit read_alias="a"\n',
         "a name is accepted twice"),
        ("wire name given twice", 'enum E\n  One "x"\n  Two "x"\n', "a name is accepted twice"),
        ("unknown lane", "union U tag=t\n  variant A unit lane=fast\n", "unknown lane `fast`"),
        ("unknown target", "union U tag=t\n  variant A unit lane=input at=pane:x\n", "unknown target `pane`"),
        ("node target without a rule", "union U tag=t\n  variant A lane=input at=node:n\n    n: uuid\n",
         "`at=node:FIELD:RULE` with a rule of"),
        ("unknown forwarding", "union U tag=t\n  variant A unit lane=input forward=always\n",
         "unknown forwarding `always`"),
        ("target field missing", "union U tag=t\n  variant A lane=input at=session:sid\n    x: u8\n",
         "A has no field `sid` for `at=session`"),
        ("target field not an id", "union U tag=t\n  variant A lane=input at=team:team_id\n    team_id: string\n",
         "`at=` field team_id must be uuid"),
        ("request attribute outside requests", "union U tag=t\n  variant A unit forward=never\n",
         "A: `forward=` applies only to a union of requests"),
        ("handler flag outside requests", "union U tag=t\n  variant A unit no_handler\n",
         "A: `no_handler` applies only to a union of requests"),
        ("read flag outside requests", "union U tag=t\n  variant A unit reads\n",
         "A: `reads` applies only to a union of requests"),
        ("target outside requests", "union U tag=t\n  variant A at=session:s\n    s: uuid\n",
         "A: `at=` applies only to a union of requests"),
        # Peer messages and the changes they replicate.
        ("peer kind without its rules",
         "union P tag=type\n  variant A unit class=lossy turn=now server=node\n  variant B unit class=lossy\n",
         "B: a peer message declares class=, turn= and server= (no turn=, server=)"),
        ("unknown send class", "union P tag=type\n  variant A unit class=never turn=now server=node\n",
         "unknown send class `never`"),
        ("unknown turn", "union P tag=type\n  variant A unit class=lossy turn=soon server=node\n", "unknown turn `soon`"),
        ("replicates without changes", "union P tag=type\n  variant A unit class=lossy turn=now server=node replicates=X\n",
         "`replicates=` needs `changes=UNION` on the union"),
        ("change replicated by nobody", {"p": CHANGES + PEERS.replace(" replicates=ThingRemoved", "")},
         "C::ThingRemoved is replicated by no P (replicates=)"),
        ("change replicated twice", {"p": CHANGES + PEERS.replace("replicates=ThingRemoved", "replicates=ThingSaved")},
         "ThingSaved is replicated by both Saved and Removed"),
        ("replication with other fields", {"p": CHANGES + PEERS.replace("    id: uuid\n    removed_at", "    key: uuid\n    removed_at")},
         "Removed and C::ThingRemoved carry different fields"),
        ("change without its record", {"p": CHANGES.replace(" record=things keyed=removal", "") + PEERS},
         "ThingRemoved: a replicated change declares record="),
        ("change of no map", {"p": CHANGES.replace("record=things keyed=removal", "record=stuff keyed=removal") + PEERS},
         "record=stuff is no map of records in S"),
        ("keyed record without its upsert", {"p": CHANGES.replace("keyed=upsert", "keyed=create") + PEERS},
         "record=things has one keyed=upsert and one keyed=removal"),
        ("keyed record without marks", {"p": CHANGES.replace("  removed_things: uuidmap<time>\n", "") + PEERS},
         "S keeps no removal marks of things"),
        ("removal without its time", {"p": CHANGES.replace("    removed_at: time? default omit\n", "", 1) + PEERS},
         "keyed=removal carries the id and `removed_at: time?`"),
        # Requests: their replies, error replies, session-token rules and caps.
        ("request without replies", requests(ASKS.replace(" replies=none", "")),
         "Ping: a request declares its replies (replies=, or replies=none)"),
        ("reply of no server message", requests(ASKS.replace("replies=Done", "replies=Gone")),
         "reply Gone is no variant of ServerMessage"),
        ("error reply of no server message", requests(ASKS.replace("error=ThingError(path=name)", "error=Oops")),
         "error variant Oops is no variant of ServerMessage with fields"),
        ("error reply filled from no field", requests(ASKS.replace("(path=name)", "(path=title)")),
         "error=ThingError: `title` is no field of Make nor a value of `path`"),
        ("error reply of another type", requests(ASKS.replace("(path=name)", "(path=id)")),
         "error=ThingError: `path` cannot take the request's `id`"),
        ("unknown token condition", requests(ASKS.replace("token=any", "token=anyone")),
         "unknown token condition `anyone`"),
        ("token id of no id", requests(ASKS.replace("token=session:id", "token=session:name")),
         "token=session:name: `name` is no id"),
        ("cap of an unknown use", requests(ASKS.replace("name:name", "name:title")),
         "caps= entry `name:title` is FIELD:CAP with a cap of"),
        ("cap of no text", requests(ASKS.replace("name:name", "id:name")), "caps=id: `id` is no text"),
        ("own sessions of no list", requests(answers=ANSWERS.replace("own_sessions:held", "own_sessions:id")),
         "token=own_sessions:id: `id` is no list of records with a uuid `id`"),
        # What each message says of itself.
        ("request without its summary", requests(ASKS.replace(' summary="Ping what it does"', "")),
         'Ping: a message says in one line what it does (summary="...")'),
        ("reply without its summary", requests(answers=ANSWERS.replace(' summary="Listed what it does"', "")),
         'Listed: a message says in one line what it does (summary="...")'),
        ("peer message without its summary", {"p": CHANGES + PEERS.replace(' summary="Hello what it does"', "")},
         'Hello: a message says in one line what it does (summary="...")'),
        ("push outside the messages", "union U tag=t\n  variant A unit pushed\n",
         "A: `pushed`, `after_auth` and `frame=` mark messages sent to a client or a peer"),
        ("frame of other fields", requests(answers=ANSWERS.replace("variant Done token=session:id",
                                                                   "variant Done token=session:id frame=0x01")),
         "Done: frame=0xNN marks a message of a uuid, a u64 and a string field, in that order"),
        # The routing rules of requests.
        ("spawn rule without what it spawns", requests(ASKS.replace("variant Make lane=request",
                                                                    "variant Make lane=request at=node:id:spawn")),
         "Make: a kind served by `at=node:FIELD:spawn` names what it spawns (spawns=), and no other does"),
        ("input written outside a session", requests(ASKS.replace("variant Make lane=request",
                                                                  "variant Make lane=request writes_input")),
         "Make: `writes_input` needs `at=session:FIELD`"),
        ("record edited outside a session", requests(ASKS.replace("variant Make lane=request",
                                                                  "variant Make lane=request edits_record")),
         "Make: `edits_record` needs `at=session:FIELD`"),
        ("output flushed outside the offloop lane", requests(ASKS.replace("variant Make lane=request",
                                                                          "variant Make lane=request flush_output")),
         "Make: `flush_output` applies to the offloop lane"),
        ("reads of another kind", requests(ASKS.replace("variant Make lane=request", "variant Make lane=request reads=mine")),
         "`reads=mine`: only `reads` or `reads=own`"),
        ("size cap of no text", requests(ASKS.replace("replies=Done", "replies=Done max=id:10")),
         "max= is FIELD:BYTES with FIELD a string or bytes field of Make"),
        ("size cap of no size", requests(ASKS.replace("replies=Done", "replies=Done max=data:lots")),
         "max=data:lots: BYTES is a number above 0"),
        ("record of an envelope type",
         {"client_message": "union ClientMessage tag=type\n  variant Ping unit\n",
          "log": "record Log\n  last: ClientMessage\n"},
         "Log refers to an envelope type"),
    ]

    def test_refused(self):
        for what, schema, message in self.CASES:
            with self.subTest(what):
                with self.assertRaises(gen_wire.SchemaError) as caught:
                    generate(schema)
                self.assertIn(message, str(caught.exception))
                self.assertRegex(str(caught.exception), r"^\w+\.wire:\d+: ")


REQUESTS = """
union ClientMessage tag=type fallback=Unknown
  variant Auth lane=connection adoption forward=never no_handler
    token: string masked
  variant Attach lane=stream at=session:session_id forward=never labelled
    session_id: uuid
  variant Spawn lane=own_task at=node:node_id:spawn spawns=session
    node_id: uuid? default
    connection_id: string? omit
  variant Status unit adoption forward=client_starts reads
  variant Unknown unit forward=never no_handler
"""

RECORDS = """
enum Provider
  Claude
  OpenAi "openai"
record Sample
  id: uuid
  note: string? omit
  busy: bool omit_false
  tags: [string] omit_empty
  count: u32 default alias=total
  provider: Provider default=claude
  secret: string masked
"""


class EmittedLines(unittest.TestCase):
    CASES = [
        # (schema, output file, lines it holds)
        (REQUESTS, "client_message.hpp", [
            "constexpr std::size_t client_message_kind_count = 5;",
            "constexpr RequestLane client_message_lane(ClientMessageKind k) {",
            "            return RequestLane::connection;",
            "            return RequestLane::own_task;",
            "constexpr bool client_message_admitted_in_adoption(ClientMessageKind k) {",
            "constexpr bool client_message_needs_handler(ClientMessageKind k) {",
            "constexpr bool client_message_only_reads(ClientMessageKind k) {",
            "        case ClientMessageKind::Status:",
            "            return {RequestTarget::session, NodeRule::none, Forwarding::never, SessionRule::owner_first};",
            "            return {RequestTarget::node, NodeRule::spawn, Forwarding::served, SessionRule::owner_first, "
            "Spawned::session};",
            "            return {RequestTarget::here, NodeRule::none, Forwarding::client_starts, SessionRule::owner_first, "
            "Spawned::none};",
            '            return std::string_view("other");',
            '            return std::string_view("attach");',
            "std::optional<ClientMessageKind> client_message_kind_of_tag(std::string_view tag);",
        ]),
        (requests(ASKS.replace("replies=Done", "replies=Done max=data:1024")), "request_rules.hpp", [
            "constexpr std::optional<SizeCap> client_message_size_cap(ClientMessageKind k) {",
            '        return SizeCap{"data", 1024, true};',
        ]),
        (requests(answers=ANSWERS + '  variant Out pushed frame=0x01 summary="Output"\n    session_id: uuid\n'
                                    '    seq: u64\n    data: string\n'), "server_message.hpp", [
            "    static constexpr std::uint8_t frame_type = 0x01;",
        ]),
        (REQUESTS, "client_message.cpp", [
            "        return m.get_if<client_message::Attach>()->session_id;",
            "        return p->node_id ? std::optional<std::string>(p->node_id->to_string()) : std::nullopt;",
            "        m.get_if<client_message::Spawn>()->node_id.reset();",
            "        return m.get_if<client_message::Spawn>()->connection_id;",
            'const codec::TagSet client_message_tags{"ClientMessage", "type", client_message_tag_names, 5, 5, 4, '
            "client_message_find};",
        ]),
        (CHANGES + PEERS, "sample.hpp", [
            "inline constexpr PeerSendClass p_send_classes[3] = {PeerSendClass::critical, PeerSendClass::critical, "
            "PeerSendClass::critical};",
            "inline constexpr PeerTurn p_turns[3] = {PeerTurn::now, PeerTurn::now, PeerTurn::lane};",
            'inline constexpr std::string_view p_servers[3] = {"node", "node", "things"};',
            "inline constexpr bool p_replicates_table[3] = {false, true, true};",
            "enum class CRecord : std::uint8_t { things };",
            "template <> struct KeyedRecord<CRecord::things> {",
            "    static constexpr auto marks = &::velk::wire::S::removed_things;",
            "    static constexpr bool stamped = true;",
            "    visit.template operator()<CRecord::things>();",
        ]),
        (CHANGES + PEERS, "sample.cpp", [
            "    case PKind::Hello: return std::nullopt;",
            "    case CKind::ThingRemoved: {",
            "        out.removed_at = v.removed_at;",
        ]),
        (requests(), "request_rules.hpp", [
            "inline constexpr ServerMessageKind reply_kinds[] = {ServerMessageKind::Done};",
            "inline constexpr std::uint16_t reply_starts[] = {0, 1, 1};",
            "inline constexpr ServerMessageKind error_kinds[] = {ServerMessageKind::ThingError, ServerMessageKind::Error};",
        ]),
        (requests(), "request_rules.cpp", [
            "        e.id = r.id;",
            "        e.path = r.name;",
            '        e.node_id = node.value_or("");',
            "        e.message = std::move(text);",
            '        out.texts[0] = {"name", r.name.size(), TextCap::name};',
            '        out.texts[1] = {"data", r.data.size(), TextCap::none};',
            "        out.names_session = true;",
            "        out.session = p.id;",
            "        out.chosen = out.chosen && (!p.tags || p.tags->empty());",
            "        out.own_sessions = true;",
            "        std::erase_if(list, [&session](const auto& e) { return e.id != session; });",
        ]),
        (RECORDS, "sample.hpp", [
            "enum class Provider : std::uint16_t { Claude, OpenAi };",
            "    ::velk::wire::Provider provider = ::velk::wire::Provider::Claude;",
        ]),
        (RECORDS, "sample.cpp", [
            'constexpr std::string_view Provider_names[] = {"claude", "openai"};',
            '    if (!seen[0]) codec::missing_field("id");',
            '    if (!seen[6]) codec::missing_field("secret");',
            '        if (codec::key_is(key, "count") || codec::key_is(key, "total")) {',
            "    if (v.note.has_value()) {",
            "    if (v.busy) {",
            "    if (!v.tags.empty()) {",
            '    out += "***";',
            # The position of `secret` is named, past the defaulted fields left out before it.
            '        if (p.elem_count > 6) read(p.elems[6], out.secret); else codec::invalid_length(6, '
            '"struct Sample with 7 elements");',
            "        if (p.elem_count > 4) read(p.elems[4], out.count);",
        ]),
    ]

    def test_emitted(self):
        for schema, name, expected in self.CASES:
            if isinstance(schema, str) and "ClientMessage" in schema:
                schema = {"client_message": schema}
            out = generate(schema)
            lines = out[name].split("\n")
            for line in expected:
                with self.subTest(file=name, line=line):
                    self.assertIn(line, lines)

    def test_optional_fields_left_alone(self):
        # Optional or defaulted: no missing-field check, whichever form reads them.
        text = generate(RECORDS)["sample.cpp"]
        for field in ("note", "busy", "tags", "count", "provider"):
            with self.subTest(field):
                self.assertNotIn('codec::missing_field("%s")' % field, text)

    def test_no_request_functions_elsewhere(self):
        header = generate("union Event tag=type\n  variant Started unit\n")["sample.hpp"]
        for absent in ("RequestLane", "RequestRoute", "needs_handler", "kind_count"):
            with self.subTest(absent):
                self.assertNotIn(absent, header)


class OutputFiles(unittest.TestCase):
    def test_rewrites_only_what_changed_and_removes_what_is_gone(self):
        with tempfile.TemporaryDirectory() as folder:
            schema = write_schemas(folder, {"sample": RECORDS})
            out = os.path.join(folder, "out")
            gen_wire.generate(schema, out)
            header = os.path.join(out, "sample.hpp")
            os.utime(header, (1, 1))
            stale = os.path.join(out, "gone_0.cpp")
            kept = os.path.join(out, "notes.txt")
            for path in (stale, kept):
                with open(path, "w", encoding="utf-8") as f:
                    f.write("x")
            gen_wire.generate(schema, out)
            self.assertEqual(os.stat(header).st_mtime, 1)
            self.assertFalse(os.path.exists(stale))
            self.assertTrue(os.path.exists(kept))

    def test_the_written_code_keeps_to_the_trees_layout(self):
        """What the build compiles is laid out by clang-format with the tree's style: no line of it
        runs past the column limit, and a check of the layout finds nothing to change."""
        clang_format = shutil.which("clang-format")
        self.assertIsNotNone(clang_format, "clang-format is not installed (scripts/install-deps.sh)")
        schemas = sorted(glob.glob(os.path.join(TOP, "src", "wire", "schema", "*.wire")))
        style = "--style=file:" + os.path.join(TOP, ".clang-format")
        with tempfile.TemporaryDirectory() as folder:
            gen_wire.generate(schemas, folder)
            written = sorted(glob.glob(os.path.join(folder, "**", "*.?pp"), recursive=True))
            check = subprocess.run([clang_format, style, "--dry-run", "--Werror", *written], capture_output=True,
                                   text=True)
            self.assertEqual(check.returncode, 0, check.stderr[:2000])
            for path in written:
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        self.assertLessEqual(len(line.rstrip("\n")), 120, "%s:%d" % (os.path.basename(path), number))

    def test_large_sources_are_cut_into_parts(self):
        fields = "".join("  f%d: u32\n" % i for i in range(40))
        schema = "".join("record R%d\n%s" % (n, fields) for n in range(30))
        names = generate(schema)
        parts = ["sample_%d.cpp" % i for i in range(len(names)) if "sample_%d.cpp" % i in names]
        self.assertGreater(len(parts), 1)
        self.assertNotIn("sample.cpp", names)
        self.assertEqual(len(parts), sum(n.endswith(".cpp") and n.startswith("sample") for n in names))
        sizes = [names[p].count("\n") for p in parts]
        self.assertLess(max(sizes), 2 * gen_wire.PART_LINES)


if __name__ == "__main__":
    unittest.main()
