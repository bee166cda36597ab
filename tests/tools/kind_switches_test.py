"""The kind switch check: the tree has no `default:` in a switch over a schema union's kinds, and
each way of writing one is found."""
import importlib.util
import sys
import tempfile
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
TOP = Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("kind_switches", TOP / "scripts" / "check_kind_switches.py")
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)
KINDS = check.kind_enums()


def findings(code):
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "switch.cpp"
        path.write_text(code)
        return check.check(path, KINDS)[0]


def tree_findings(files):
    """(file name, line, union) of the offences in a tree of {file name: text}."""
    with tempfile.TemporaryDirectory() as d:
        for name, text in files.items():
            (Path(d) / name).write_text(text)
        found, _ = check.scan([d], KINDS)
        return [(path.name, line, union) for path, line, union in found]


class KindSwitches(unittest.TestCase):
    def test_the_tree_has_none(self):
        found = ["%s:%d: a `default:` in a switch over %s kinds" % (path.relative_to(TOP), line, union)
                 for path, line, union in check.scan([TOP / "src"], KINDS)[0]]
        self.assertEqual(found, [], "list every kind; the rules of a kind belong in its schema")

    def test_aliases_in_other_files_are_seen_through(self):
        switch = " switch (k) {\n case %s::%s: return 1;\n default: return 0;\n }\n"
        cases = [
            ("a class's alias", "table.hpp",
             "class HandlerTable {\npublic:\n using Kind = wire::ClientMessage::Kind;\n};\n",
             "int f(HandlerTable::Kind k) {\n" + switch % ("HandlerTable::Kind", "Auth") + "}\n", "ClientMessage"),
            ("a generated rule's alias", "lanes.hpp", "namespace velk::rpc {\nusing Lane = wire::RequestLane;\n}\n",
             "int f(rpc::Lane k) {\n" + switch % ("rpc::Lane", "stream") + "}\n", "RequestLane"),
            ("a generated rule by its name", "none.hpp", "",
             "int f(wire::NodeRule k) {\n" + switch % ("wire::NodeRule", "task") + "}\n", "NodeRule"),
        ]
        for what, header, declares, code, union in cases:
            with self.subTest(what):
                self.assertEqual(tree_findings({header: declares, "user.cpp": code}), [("user.cpp", 2, union)])

    def test_a_default_over_kinds_is_found(self):
        cases = [
            ("by its enum", "int f(wire::ClientMessageKind k) {\n switch (k) {\n case wire::ClientMessageKind::Auth: return 1;\n"
                            " default: return 0;\n }\n}\n", "ClientMessage"),
            ("by an alias", "using K = wire::PeerMessage::Kind;\nint f(K k) {\n switch (k) {\n case K::PeerHello: return 1;\n"
                            " default: return 0;\n }\n}\n", "PeerMessage"),
            ("by the class's Kind", "int f(const wire::ServerMessage& m) {\n switch (m.kind()) {\n"
                                    " case wire::ServerMessage::Kind::Error: return 1;\n default: break;\n }\n return 0;\n}\n",
             "ServerMessage"),
        ]
        for what, code, union in cases:
            with self.subTest(what):
                self.assertEqual(findings(code), [(2 if what != "by an alias" else 3, union)])

    def test_what_is_left_alone(self):
        cases = [
            ("every kind listed", "int f(wire::TeamAgentKind k) {\n switch (k) {\n case wire::TeamAgentKind::Claude: return 1;\n"
                                  " case wire::TeamAgentKind::Custom: return 0;\n }\n return 0;\n}\n"),
            ("another enum", "int f(json::Kind k) {\n switch (k) {\n case json::Kind::Null: return 1;\n default: return 0;\n }\n}\n"),
            ("a default in a comment", "int f(wire::ClientMessageKind k) {\n switch (k) {\n"
                                       " case wire::ClientMessageKind::Auth: return 1; // default: none\n }\n return 0;\n}\n"),
            ("a nested switch's default", "int f(wire::ClientMessageKind k, json::Kind j) {\n switch (k) {\n"
                                          " case wire::ClientMessageKind::Auth:\n  switch (j) {\n   case json::Kind::Null: return 2;\n"
                                          "   default: return 3;\n  }\n }\n return 0;\n}\n"),
        ]
        for what, code in cases:
            with self.subTest(what):
                self.assertEqual(findings(code), [])


if __name__ == "__main__":
    unittest.main()
