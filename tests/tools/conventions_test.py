"""The conventions check: the tree passes it, and each refused form is refused beside its accepted one."""
import concurrent.futures
import importlib.util
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "scripts"))
spec = importlib.util.spec_from_file_location("conventions", TOP / "scripts" / "check_conventions.py")
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)


def findings(code, name="shape.hpp"):
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / name
        path.write_text(code)
        return [rule for _, rule, _ in check.check(path)]


def offences_in(files, known=None):
    """What a run over a small tree of `files` (name -> text) reports, with `known` as the known lists."""
    with tempfile.TemporaryDirectory() as d:
        for name, text in files.items():
            (Path(d) / name).write_text(text)
        return check.run([d], Path(d), known or {})


class Conventions(unittest.TestCase):
    def test_the_tree_keeps_them(self):
        offences, stale = check.run([str(TOP / "src"), str(TOP / "scripts")], TOP)
        self.assertEqual(offences, [])
        self.assertEqual(stale, [])

    def test_a_coroutine_nobody_owns_is_refused(self):
        cases = [
            ("asio::co_spawn(ex, loop(), asio::detached);", ["detached"]),
            ("boost::asio::co_spawn(ex, loop(), boost::asio::detached);", ["detached"]),
            ("co_spawn(ex, loop(), detached);", ["detached"]),
            ("asio::co_spawn(ex, loop(), [](std::exception_ptr) {});", ["detached"]),
            ("asio::co_spawn(ex, f(a, g(b, c)), [state](std::exception_ptr e) { log(e); });", ["detached"]),
            ("asio::co_spawn(s, loop(), asio::bind_cancellation_slot(sig.slot(), [sig](std::exception_ptr) {}));",
             ["detached"]),
            ("auto done = [](std::exception_ptr) {};\nasio::co_spawn(ex, loop(), done);", ["detached"]),
            ("const auto report = [state](std::exception_ptr e) { log(e); };\n"
             "asio::co_spawn(ex, loop(), asio::bind_cancellation_slot(sig.slot(), report));", ["detached"]),
            ("std::function<void(std::exception_ptr)> end{[](std::exception_ptr) {}};\nco_spawn(ex, loop(), end);",
             ["detached"]),
            ("auto token = asio::detached;", ["detached"]),
            # Owned, or awaited by whoever started it.
            ("tasks.spawn(ex, loop());", []),
            ("tasks_.spawn(ex, serve(std::move(socket)), TaskScope::Work::request);", []),
            ("co_await asio::co_spawn(strand, work(), asio::use_awaitable);", []),
            ("auto done = asio::co_spawn(io, run(), asio::use_future);", []),
            ("asio::co_spawn(where, std::move(task), asio::bind_cancellation_slot(entry->signal.slot(), Finish{entry}));",
             []),
            ("Finish finish{entry};\nasio::co_spawn(where, std::move(task), finish);", []),
            ("// once started with asio::detached, now owned", []),
            ('log("asio::co_spawn(ex, t, asio::detached)");', []),
            ("#include <boost/asio/detached.hpp>", []),
        ]
        for code, expected in cases:
            with self.subTest(code=code):
                self.assertEqual(findings(code + "\n", "shape.cpp"), expected)

    def test_a_public_mutex_member_is_refused(self):
        cases = [
            ("struct Cell {\n    std::mutex mutex;\n    int value;\n};", ["mutex"]),
            ("struct Cell {\n    mutable std::mutex mutex;\n};", ["mutex"]),
            ("class Cell {\npublic:\n    std::shared_mutex lock;\n};", ["mutex"]),
            ("class Outer {\npublic:\n    struct Inner {\n        std::mutex m;\n    };\n};", ["mutex"]),
            ("using Lock = std::mutex;\nstruct Cell {\n    Lock lock;\n};", ["mutex"]),
            ("typedef std::shared_mutex Guard;\nclass Cell {\npublic:\n    mutable Guard guard;\n};", ["mutex"]),
            # Private to its object.
            ("class Cell {\n    std::mutex mutex_;\n};", []),
            ("class Cell {\npublic:\n    void set(int);\n\nprivate:\n    mutable std::mutex mutex_;\n};", []),
            ("struct Cell {\nprivate:\n    std::mutex mutex_;\n};", []),
            ("class Outer {\n    struct Inner {\n        std::mutex m;\n    };\n};", []),
            ("class Cell {\npublic:\n    std::lock_guard<std::mutex> hold();\n};", []),
            ("void f() {\n    std::mutex local;\n}", []),
            ("enum class Kind { mutex };", []),
            ("using Lock = std::mutex;\nclass Cell {\n    Lock lock_;\n};", []),
            ("using Lock = std::lock_guard<std::mutex>;\nstruct Cell {\n    Lock hold;\n};", []),
        ]
        for code, expected in cases:
            with self.subTest(code=code):
                self.assertEqual(findings(code + "\n"), expected)

    def test_includes_out_of_order_are_refused(self):
        cases = [
            ('#include <vector>\n#include <map>\n', ["includes"]),
            ('#include "b/x.hpp"\n#include "a/y.hpp"\n', ["includes"]),
            # Sorted within each block; a blank line or a directive ends a block.
            ('#include <map>\n#include <vector>\n\n#include "a/y.hpp"\n#include "b/x.hpp"\n', []),
            ('#include <vector>\n\n#include <map>\n', []),
            ('#include <vector>\n#ifdef X\n#include <map>\n#endif\n', []),
            # The file's own header leads.
            ('#include "dir/shape.hpp"\n#include "a/y.hpp"\n#include "b/x.hpp"\n', []),
            ('#include "dir/other.hpp"\n#include "a/y.hpp"\n', ["includes"]),
        ]
        for code, expected in cases:
            with self.subTest(code=code):
                self.assertEqual(findings(code, "shape.cpp"), expected)

    def test_the_tree_is_formatted(self):
        """Every source keeps to .clang-format (its includes sorted among them)."""
        clang_format = shutil.which("clang-format")
        self.assertIsNotNone(clang_format, "clang-format is not installed (scripts/install-deps.sh)")
        files = sorted(str(p) for d in ("src", "tests", "bench") for p in (TOP / d).rglob("*")
                       if p.suffix in (".cpp", ".hpp", ".h", ".cc"))

        def unformatted_in(chunk):
            run = subprocess.run([clang_format, "--dry-run", "--Werror", *chunk], cwd=TOP, capture_output=True,
                                 text=True)
            return {line.split(":")[0] for line in run.stderr.splitlines() if ": error:" in line}

        chunks = [files[i:i + 50] for i in range(0, len(files), 50)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            unformatted = sorted(set().union(*pool.map(unformatted_in, chunks)))
        self.assertEqual(unformatted, [], "run clang-format -i on these")

    def test_a_mutex_alias_of_another_header_is_seen_through(self):
        offences, _ = offences_in({"locks.hpp": "namespace velk {\nusing Lock = std::recursive_mutex;\n}\n",
                                   "cell.hpp": "struct Cell {\n    velk::Lock lock;\n};\n",
                                   "private.hpp": "class Cell {\n    Lock lock_;\n};\n"})
        self.assertEqual(len(offences), 1, offences)
        self.assertIn("cell.hpp:2:", offences[0])

    def test_a_python_function_over_the_limit_is_refused(self):
        body = "".join(f"    x += {i}\n" for i in range(check.LONG_LIMIT - 2))
        offences, _ = offences_in({"fits.py": "def fits(x):\n" + body + "    return x\n",
                                   "long.py": "def runs_over(x):\n" + body + "    x += 1\n    return x\n"})
        self.assertEqual(len(offences), 1, offences)
        self.assertIn("long.py:1: runs_over, 101 lines", offences[0])

    def test_a_source_file_may_keep_its_own_types_locks(self):
        self.assertEqual(findings("struct Shared {\n    std::mutex mutex;\n};\n", "shape.cpp"), [])

    def test_a_function_over_the_limit_is_refused(self):
        body = "".join(f"    x += {i};\n" for i in range(check.LONG_LIMIT - 3))
        offences, _ = offences_in({
            "short.cpp": "int fits(int x) {\n" + body + "    return x;\n}\n",
            "long.cpp": "int runs_over(int x) {\n" + body + "    x += 1;\n    return x;\n}\n",
        })
        self.assertEqual(len(offences), 1, offences)
        self.assertIn("long.cpp:1: runs_over, 101 lines", offences[0])

    def test_a_known_entry_that_no_longer_offends_is_stale(self):
        known = {"mutex": {"gone.hpp:Cell", "kept.hpp:Cell"}}
        offences, stale = offences_in({"gone.hpp": "class Cell {\n    std::mutex mutex_;\n};\n",
                                       "kept.hpp": "struct Cell {\n    std::mutex mutex;\n};\n"}, known)
        self.assertEqual(offences, [])
        self.assertEqual(len(stale), 1)
        self.assertIn("gone.hpp:Cell", stale[0])


if __name__ == "__main__":
    unittest.main()
