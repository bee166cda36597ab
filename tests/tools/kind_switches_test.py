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
KINDS = {name + "Kind": name for name in check.unions()}


def findings(code):
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "switch.cpp"
        path.write_text(code)
        return check.check(path, KINDS)[0]


class KindSwitches(unittest.TestCase):
    def test_the_tree_has_none(self):
        found = ["%s:%d: a `default:` in a switch over %s kinds" % (path.relative_to(TOP), line, union)
                 for path in sorted((TOP / "src").rglob("*")) if path.suffix in (".cpp", ".hpp")
                 for line, union in check.check(path, KINDS)[0]]
        self.assertEqual(found, [], "list every kind; the rules of a kind belong in its schema")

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
