"""The coroutine shape check: the tree passes it, and each refused shape is refused."""
import importlib.util
import tempfile
import unittest
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("check", TOP / "scripts" / "check_coroutine_shapes.py")
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)


def findings(code):
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "shape.cpp"
        path.write_text("asio::awaitable<void> f(Thing t) {\n" + code + "\n}\n")
        return [rule for _, rule in check.check(path)]


class CoroutineShapes(unittest.TestCase):
    def test_the_tree_has_none(self):
        for root in ("src", "tests", "bench"):
            for path in sorted((TOP / root).rglob("*")):
                if path.suffix in (".cpp", ".hpp"):
                    self.assertEqual(check.check(path), [], str(path))

    def test_each_refused_shape_and_its_named_form(self):
        cases = [
            ("range", "for (auto& x : co_await list()) use(x);",
             "auto xs = co_await list();\nfor (auto& x : xs) use(x);"),
            ("conditional", "auto v = flag ? co_await one() : 2;",
             "int v = 2;\nif (flag) v = co_await one();"),
            ("lambda", "co_await run_blocking([s = std::move(t)] { return s.size(); });",
             "auto job = [s = std::move(t)] { return s.size(); };\nco_await run_blocking(std::move(job));"),
            ("lambda", "co_await run_blocking([=] { return t.size(); });",
             "co_await run_blocking([&t] { return t.size(); });"),
            ("temporary", "co_await send(Message{1, 2});",
             "Message m{1, 2};\nco_await send(std::move(m));"),
            ("temporary", "co_await send(wire::PeerMessage(pm::Hello{id}));",
             "wire::PeerMessage hello(pm::Hello{id});\nco_await send(std::move(hello));"),
            ("temporary", "co_await send(peer, wire::ServerMessage(result(state, m)), \"AuthResult\");",
             "wire::ServerMessage answer(result(state, m));\nco_await send(peer, std::move(answer), \"AuthResult\");"),
            ("temporary", "co_await ws.write(encode(Message<Auth>(auth)));",
             "const std::string text = encode(Message<Auth>(auth));\nco_await ws.write(text);"),
            ("switch", "switch (k) {\ncase 1: {\nauto r = co_await one();\nbreak;\n}\n}",
             "if (k == 1) {\nauto r = co_await one();\n}"),
            ("condition", "if (co_await t.join_for(limit)) co_return;\nwarn();",
             "const bool ended = co_await t.join_for(limit);\nif (ended) co_return;\nwarn();"),
            ("condition", "if (ready) {\nwhile (!co_await t.flush()) retry();\n}\nco_await t.close();",
             "if (ready) {\nbool sent = co_await t.flush();\nwhile (!sent) {\nretry();\nsent = co_await t.flush();\n}\n}"),
            ("condition", "switch (co_await next()) {\ncase 1: use(); break;\n}",
             "const int k = co_await next();\nswitch (k) {\ncase 1: use(); break;\n}"),
            ("braced", "Later later{co_await this_coro::executor, t};",
             "const auto executor = co_await this_coro::executor;\nLater later{executor, t};"),
            ("braced", "pair = {co_await one(), 2};",
             "auto first = co_await one();\npair = {first, 2};"),
            ("condition", "use(t);\nco_await t.open();\nif (!co_await t.flush()) co_return;",
             "co_await t.open();\nif (bool sent = co_await t.flush(); !sent) co_return;"),
        ]
        for rule, refused, named in cases:
            with self.subTest(rule=rule, code=refused):
                self.assertEqual(findings(refused), [rule])
                self.assertEqual(findings(named), [])

    def test_a_condition_awaited_beside_a_local_or_in_a_lambda_is_kept(self):
        kept = [
            "auto n = t.size();\nif (co_await t.join()) co_return;",
            "if (co_await t.join()) co_return;\nstd::string text;",
            "if (ready) {\nint n = 0;\n}\nif (co_await t.join()) co_return;",
            "struct Seen {\nint n;\n};\nif (co_await t.join()) co_return;",
            "for (auto& x : t.items()) use(x);\nwhile (co_await t.next()) use();",
            "co_await run([&]() -> asio::awaitable<void> {\nif (co_await t.join()) co_return;\n});",
        ]
        for code in kept:
            with self.subTest(code=code):
                self.assertEqual(findings(code), [])

    def test_comments_and_texts_are_not_code(self):
        self.assertEqual(findings('// for (auto& x : co_await list())\nauto s = "flag ? co_await x : y";'), [])


if __name__ == "__main__":
    unittest.main()
