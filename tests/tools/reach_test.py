"""The reach check: the tree passes it, and a file that names the context outside the app, or the
daemon's state outside the app and the transport, fails it."""
import importlib.util
import tempfile
import unittest
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("reach", TOP / "scripts" / "check_reach.py")
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

NAMES_IT = "#include \"daemon/core/daemon_context.hpp\"\nvoid serve(velk::DaemonContext& daemon);\n"
NAMES_STATE = "#include \"daemon/rpc/daemon_state.hpp\"\nvoid serve(std::shared_ptr<velk::rpc::DaemonState> state);\n"
SPEAKS_OF_BOTH = "// Made from the DaemonState, not the whole DaemonContext.\nint x;\n"
NAMES_NEEDS = "#include \"daemon/sessions/session_needs.hpp\"\nvoid serve(velk::sessions::SessionNeeds needs);\n"


def run_over(files, known=None):
    """What a run over a small tree of `files` (path under the top -> text) reports."""
    with tempfile.TemporaryDirectory() as d:
        for name, text in files.items():
            path = Path(d) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return check.run([str(Path(d) / "src")], Path(d).resolve(), known or {})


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
            ("a comment that speaks of them", "src/daemon/tasks/x.cpp", SPEAKS_OF_BOTH, True),
        ]
        self.check_table(cases, "DaemonContext")

    def test_who_may_name_the_daemons_state(self):
        cases = [
            ("a module's route", "src/daemon/update/artifact_route.cpp", NAMES_STATE, False),
            ("a module's header", "src/daemon/metrics/metrics_route.hpp", NAMES_STATE, False),
            ("the module interface", "src/daemon/core/daemon_module.hpp", NAMES_STATE, False),
            ("the cluster module", "src/daemon/cluster/cluster_module.cpp", NAMES_STATE, False),
            ("the tunnel's connections", "src/daemon/tunnel_link/tunnel_connection.cpp", NAMES_STATE, False),
            ("a name that only contains it", "src/daemon/notes/x.cpp", "struct DaemonStateful;\n", True),
            ("the app", "src/daemon/app/daemon_modules.cpp", NAMES_STATE, True),
            ("the transport", "src/daemon/rpc/connection.cpp", NAMES_STATE, True),
            ("the routes' door", "src/daemon/rpc/route_door.cpp", NAMES_STATE, True),
            ("the state's own header", "src/daemon/rpc/daemon_state.hpp", NAMES_STATE, True),
            ("the context's header", "src/daemon/core/daemon_context.hpp", NAMES_STATE, True),
            ("the cluster node's install seams", "src/daemon/cluster/cluster_seams.cpp", NAMES_STATE, True),
        ]
        self.check_table(cases, "DaemonState")

    def check_table(self, cases, named):
        for what, name, text, passes in cases:
            with self.subTest(what):
                offences, stale = run_over({name: text})
                self.assertEqual(stale, [])
                self.assertEqual(offences == [], passes, offences)
                if not passes:
                    self.assertIn(f"{name}:", offences[0])
                    self.assertIn(f"names {named}", offences[0])

    def test_a_known_file_passes_until_it_no_longer_names_it(self):
        name = "src/daemon/tasks/tasks_module.cpp"
        for named, text in (("DaemonContext", NAMES_IT), ("DaemonState", NAMES_STATE)):
            with self.subTest(named):
                known = {named: {name}}
                self.assertEqual(run_over({name: text}, known=known), ([], []))
                offences, stale = run_over({name: NAMES_NEEDS}, known=known)
                self.assertEqual(offences, [])
                self.assertEqual(len(stale), 1)
                self.assertIn(name, stale[0])
                self.assertIn(f"no longer names {named}", stale[0])

    def test_a_file_known_for_one_name_is_refused_for_the_other(self):
        name = "src/daemon/tasks/tasks_module.cpp"
        offences, stale = run_over({name: NAMES_IT + NAMES_STATE}, known={"DaemonState": {name}})
        self.assertEqual(stale, [])
        self.assertEqual(len(offences), 1)
        self.assertIn("names DaemonContext", offences[0])


if __name__ == "__main__":
    unittest.main()
