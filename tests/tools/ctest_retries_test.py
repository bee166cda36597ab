"""The listing of the tests ctest tried again: a test that passed only on its retry is named, with
the output of the run that failed, among tests of several jobs whose lines interleave."""
import importlib.util
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
TOP = Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("ctest_retries", TOP / "scripts" / "ctest_retries.py")
retries = importlib.util.module_from_spec(spec)
spec.loader.exec_module(retries)

# ctest 3.25's output with -j3 --output-on-failure --repeat until-pass:2.
OUTPUT = """Test project /tmp/b
    Start 3: Suite.AlwaysFails
    Start 1: Shapes/StandingLinksE2e.Answers/one_link
    Start 4: Suite.TimesOutOnce
1/4 Test #3: Suite.AlwaysFails ..........................***Failed    0.01 sec
always

    Start 3: Suite.AlwaysFails
    Test #3: Suite.AlwaysFails ..........................***Failed    0.00 sec
always

    Start 2: Suite.Good
2/4 Test #2: Suite.Good .................................   Passed    0.02 sec
3/4 Test #1: Shapes/StandingLinksE2e.Answers/one_link ...***Failed   98.04 sec
[ RUN      ] Shapes/StandingLinksE2e.Answers/one_link
a.cpp:152: Failure
3 answers never came

[  FAILED  ] Shapes/StandingLinksE2e.Answers/one_link (98040 ms)

    Start 1: Shapes/StandingLinksE2e.Answers/one_link
    Test #1: Shapes/StandingLinksE2e.Answers/one_link ...   Passed   40.00 sec
4/4 Test #4: Suite.TimesOutOnce .........................***Timeout 1500.00 sec
still waiting
    Start 4: Suite.TimesOutOnce
    Test #4: Suite.TimesOutOnce .........................   Passed    2.50 sec

50% tests passed, 1 tests failed out of 4

The following tests FAILED:
\t  3 - Suite.AlwaysFails (Failed)
"""


class CtestRetries(unittest.TestCase):
    def test_names_each_test_run_twice_with_its_results_and_failed_output(self):
        out = retries.report(retries.retried(retries.runs(OUTPUT.splitlines())), 60)
        self.assertEqual(
            out[-1], "tests retried after a failure: 3 (Suite.AlwaysFails Shapes/StandingLinksE2e.Answers/one_link "
            "Suite.TimesOutOnce), passed when retried: 2 (Shapes/StandingLinksE2e.Answers/one_link Suite.TimesOutOnce)")
        text = "\n".join(out)
        self.assertIn("=== retried: Shapes/StandingLinksE2e.Answers/one_link: Failed (98.04 s), then Passed (40.00 s)",
                      text)
        self.assertIn("=== retried: Suite.TimesOutOnce: Timeout (1500.00 s), then Passed (2.50 s)", text)
        # The failed run's own output, whole, and nothing of another test's.
        one_link = text.split("=== retried: Shapes/")[1].split("=== retried:")[0]
        self.assertIn("--- its run 1 (Failed):\n[ RUN      ]", one_link)
        self.assertIn("3 answers never came\n\n[  FAILED  ]", one_link)
        self.assertNotIn("Passed", one_link.split("\n", 1)[1])
        self.assertNotIn("always", one_link)
        self.assertNotIn("Suite.Good", text)

    def test_keeps_the_last_lines_of_a_long_output(self):
        out = retries.report(retries.retried(retries.runs(OUTPUT.splitlines())), 1)
        self.assertIn("--- its run 1 (Failed), its last line:", out)
        self.assertNotIn("3 answers never came", out)

    def test_says_none_when_every_test_ran_once(self):
        once = ["    Start 2: Suite.Good", "1/2 Test #2: Suite.Good ....   Passed    0.02 sec",
                "2/2 Test #5: Suite.Bad .....***Failed    0.02 sec", "bad", "", "50% tests passed"]
        self.assertEqual(retries.report(retries.retried(retries.runs(once)), 60),
                         ["tests retried after a failure: none"])


if __name__ == "__main__":
    unittest.main()
