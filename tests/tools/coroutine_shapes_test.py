"""The coroutine shape check: the tree passes it, each refused shape is refused, and so is a free
coroutine taking a reference."""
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


def file_findings(text, name="shape.cpp"):
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / name
        path.write_text(text)
        return [(line, rule) for line, rule in check.check(path)]


class CoroutineShapes(unittest.TestCase):
    def test_the_tree_has_none(self):
        aliases = check.tree_aliases([TOP / root for root in ("src", "tests", "bench")])
        for root in ("src", "tests", "bench"):
            for path in sorted((TOP / root).rglob("*")):
                if path.suffix in (".cpp", ".hpp"):
                    with self.subTest(path=str(path.relative_to(TOP))):
                        self.assertEqual(check.check(path, aliases), [])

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
            ("temporary", "co_await link->ask<K>(peer, {std::move(url), token}, std::move(rules));",
             "Payload request{std::move(url), token};\nco_await link->ask<K>(peer, std::move(request), {});"),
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

    def test_a_free_coroutine_taking_a_reference_is_refused(self):
        refused = [
            ("first", "asio::awaitable<void> f(Thing& t) {\nco_return;\n}\n", 1),
            ("first const", "namespace velk {\nasio::awaitable<int> f(const Thing& t) {\nco_return 1;\n}\n}\n", 2),
            ("later forwarding", "asio::awaitable<void> f(int n, std::string&& s) {\nco_return;\n}\n", 1),
            ("multi-line", "namespace velk::a {\nboost::asio::awaitable<int>\nsend(Lasting<Link> link,\n"
                           "     const std::map<int, std::string>& m) {\nco_return 1;\n}\n}\n", 3),
            ("after a class", "struct S {\nint n;\n};\nasio::awaitable<void> f(Thing& t);\n", 4),
            ("in an anonymous namespace", "namespace {\nasio::awaitable<void> f(Thing& t);\n}\n", 2),
            ("qualified by a namespace", "asio::awaitable<void> detail::f(Thing& t) {\nco_return;\n}\n", 1),
            ("trailing result", "auto f(Thing& t) -> asio::awaitable<void>;\n", 1),
        ]
        for what, code, line in refused:
            with self.subTest(what):
                self.assertEqual(file_findings(code), [(line, "reference")])
        with self.subTest("declared in a header"):
            code = "#pragma once\nnamespace velk {\nboost::asio::awaitable<void> dial(Socket& s, Dial to);\n}\n"
            self.assertEqual(file_findings(code, "dial.hpp"), [(3, "reference")])

    def test_a_static_member_or_an_aliased_coroutine_taking_a_reference_is_refused(self):
        alias = "template <int K>\nusing Answering = boost::asio::awaitable<Answer<K>>;\n"
        refused = [
            ("static member", "class Foo {\npublic:\nstatic asio::awaitable<void> run(Thing& t);\n};\n", 3),
            ("static member defined in class", "struct Foo {\nstatic inline boost::asio::awaitable<int> run(\n"
                                               "const Thing& t) {\nco_return 1;\n}\n};\n", 2),
            ("static member with a trailing result", "struct Foo {\nstatic auto run(Thing& t) -> "
                                                     "asio::awaitable<void>;\n};\n", 2),
            ("alias result", alias + "Answering<1> serve(Request& r);\n", 3),
            ("alias qualified", alias + "namespace velk {\nrpc::Answering<2> serve(const Request& r) {\n"
                                        "co_return {};\n}\n}\n", 4),
            ("alias of an alias", alias + "using Plain = Answering<3>;\nPlain serve(Request& r);\n", 4),
            ("alias as a trailing result", alias + "auto serve(Request& r) -> rpc::Answering<4>;\n", 3),
            ("static member with an alias result", alias + "struct Foo {\nstatic Answering<5> serve(Request& r);\n};\n",
             4),
        ]
        for what, code, line in refused:
            with self.subTest(what):
                self.assertEqual(file_findings(code), [(line, "reference")])
        with self.subTest("alias declared in another file"):
            with tempfile.TemporaryDirectory() as d:
                (Path(d) / "table.hpp").write_text(alias)
                (Path(d) / "serve.cpp").write_text("Answering<1> serve(Request& r);\n")
                aliases = check.tree_aliases([d])
                self.assertEqual(check.check(Path(d) / "serve.cpp", aliases), [(1, "reference")])
        kept = [
            ("static member by value", "struct Foo {\nstatic asio::awaitable<void> run(std::shared_ptr<Foo> self);\n};\n"),
            ("static member not a coroutine", "struct Foo {\nstatic int run(Thing& t);\n};\n"),
            ("alias by value", alias + "Answering<1> serve(Request r);\n"),
            ("alias member", alias + "struct Foo {\nAnswering<1> serve(Request& r);\n};\n"),
        ]
        for what, code in kept:
            with self.subTest(what):
                self.assertEqual(file_findings(code), [])

    def test_members_values_and_owners_are_left_to_the_compiler(self):
        kept = [
            ("member in class", "class Foo {\npublic:\nasio::awaitable<void> bar(Thing& t);\n"
                                "asio::awaitable<void> baz(const Thing& t) {\nco_return;\n}\n};\n"),
            ("member in a class in a namespace", "namespace velk {\nstruct Foo {\n"
                                                 "asio::awaitable<void> bar(Thing& t);\n};\n}\n"),
            ("member out of class", "asio::awaitable<void> Foo::bar(Thing& t) {\nco_return;\n}\n"),
            ("member of a nested class", "asio::awaitable<void> velk::Foo::Part::bar(Thing& t) {\nco_return;\n}\n"),
            ("lasting", "asio::awaitable<void> f(Lasting<Registry> r, std::string s, Uuid id);\n"),
            ("lasting const", "asio::awaitable<void> f(Lasting<const Registry> r);\n"),
            ("references inside a value's type", "asio::awaitable<void> f(std::function<void(const Thing&)> fn, "
                                                 "std::pair<int&, int> p);\n"),
            ("not a coroutine", "void f(Thing& t);\nstd::vector<asio::awaitable<void>> g(Thing& t);\n"),
            ("callback type", "using Fn = std::function<asio::awaitable<void>(Thing&)>;\n"),
            ("lambda", "auto f = [](Thing& t) -> asio::awaitable<void> {\nco_return;\n};\n"),
            ("local lambda", "asio::awaitable<void> f(Thing t) {\n"
                             "auto g = [&](Thing& u) -> asio::awaitable<void> {\nco_return;\n};\n"
                             "co_await g(t);\n}\n"),
            ("comment", "// asio::awaitable<void> f(Thing& t);\n"),
        ]
        for what, code in kept:
            with self.subTest(what):
                self.assertEqual(file_findings(code), [])

    def test_asio_awaitable_is_included_through_the_rule_header_only(self):
        self.assertEqual(file_findings("#include <string>\n#include <boost/asio/awaitable.hpp>\n"), [(2, "include")])
        self.assertEqual(file_findings('#include "boost/asio/awaitable.hpp"\n'), [(1, "include")])
        self.assertEqual(file_findings("// #include <boost/asio/awaitable.hpp>\n#include \"util/awaitable.hpp\"\n"),
                         [])
        rule_header = TOP / "src" / "util" / "awaitable.hpp"
        self.assertIn("boost/asio/awaitable.hpp", rule_header.read_text())
        self.assertEqual(check.check(rule_header), [])

    def test_comments_and_texts_are_not_code(self):
        self.assertEqual(findings('// for (auto& x : co_await list())\nauto s = "flag ? co_await x : y";'), [])


if __name__ == "__main__":
    unittest.main()
