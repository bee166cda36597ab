"""The reach check: the tree passes it, and a file that names the context outside the app fails it."""
import importlib.util
import tempfile
import unittest
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("reach", TOP / "scripts" / "check_reach.py")
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

NAMES_IT = "#include \"daemon/core/daemon_context.hpp\"\nvoid serve(velk::DaemonContext& daemon);\n"
NAMES_NEEDS = "#include \"daemon/sessions/session_needs.hpp\"\nvoid serve(velk::sessions::SessionNeeds needs);\n"


def run_over(files, known=frozenset()):
    """What a run over a small tree of `files` (path under the top -> text) reports."""
    with tempfile.TemporaryDirectory() as d:
        for name, text in files.items():
            path = Path(d) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return check.run([str(Path(d) / "src")], Path(d).resolve(), set(known))


class Reach(unittest.TestCase):
    def test_the_tree_keeps_it(self):
        self.assertEqual(check.run([str(TOP / "src")], TOP), ([], []))

    def test_who_may_name_the_context(self):
        cases = [
            ("a module's handlers", "src/daemon/sessions/session_requests.cpp", NAMES_IT, False),
            ("a module's header", "src/daemon/tasks/task_needs.hpp", NAMES_IT, False),
            ("the rpc layer", "src/daemon/rpc/handler_table.hpp", NAMES_IT, False),
            ("a domain's core part", "src/daemon/core/peer_servers.hpp", NAMES_IT, False),
            ("a name that only contains it", "src/daemon/tasks/x.cpp", "struct DaemonContextual;\n", True),
            ("a module that names its needs", "src/daemon/tasks/tasks_module.cpp", NAMES_NEEDS, True),
            ("the app", "src/daemon/app/module_needs.cpp", NAMES_IT, True),
            ("the app's own folders", "src/daemon/app/parts/x.hpp", NAMES_IT, True),
            ("the context's own header", "src/daemon/core/daemon_context.hpp", NAMES_IT, True),
            ("the daemon's state", "src/daemon/rpc/daemon_state.hpp", NAMES_IT, True),
            ("the cluster node's install seams", "src/daemon/cluster/cluster_seams.cpp", NAMES_IT, True),
            ("the cluster module beside them", "src/daemon/cluster/cluster_module.cpp", NAMES_IT, False),
        ]
        for what, name, text, passes in cases:
            with self.subTest(what):
                offences, stale = run_over({name: text})
                self.assertEqual(stale, [])
                self.assertEqual(offences == [], passes, offences)
                if not passes:
                    self.assertIn(f"{name}:", offences[0])
                    self.assertIn("names DaemonContext", offences[0])

    def test_a_known_file_passes_until_it_no_longer_names_it(self):
        name = "src/daemon/tasks/tasks_module.cpp"
        self.assertEqual(run_over({name: NAMES_IT}, known={name}), ([], []))
        offences, stale = run_over({name: NAMES_NEEDS}, known={name})
        self.assertEqual(offences, [])
        self.assertEqual(len(stale), 1)
        self.assertIn(name, stale[0])


if __name__ == "__main__":
    unittest.main()
