"""docs/protocol.md is the protocol reference the generator writes from the schema: the committed
copy must be what it writes now.

Run by ctest (wire.gen_wire); to bring the copy up to date:
    python3 scripts/gen_wire.py --doc docs/protocol.md src/wire/schema/*.wire
"""
import glob
import os
import sys
import unittest

sys.dont_write_bytecode = True
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(TOP, "scripts"))
import gen_wire  # noqa: E402


class ProtocolDoc(unittest.TestCase):
    def test_the_committed_reference_is_the_schema_s(self):
        schemas = sorted(glob.glob(os.path.join(TOP, "src", "wire", "schema", "*.wire")))
        written = gen_wire.generate_all(schemas)["protocol.md"]
        with open(os.path.join(TOP, "docs", "protocol.md"), encoding="utf-8") as f:
            committed = f.read()
        if committed != written:
            ours, theirs = committed.splitlines(), written.splitlines()
            first = next((i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b), min(len(ours), len(theirs)))
            self.fail("docs/protocol.md is stale (first difference at line %d); write it again with "
                      "python3 scripts/gen_wire.py --doc docs/protocol.md src/wire/schema/*.wire" % (first + 1))

    def test_a_wait_left_without_its_time_out_says_how_long_it_waits(self):
        with open(os.path.join(TOP, "docs", "protocol.md"), encoding="utf-8") as f:
            reference = f.read()
        for request in ("handoff", "team_wait"):
            with self.subTest(request):
                section = reference.split('<a id="clientmessage-%s"></a>' % request, 1)[1].split("<a id=", 1)[0]
                row = next(line for line in section.splitlines() if line.startswith("| `timeout_ms` |"))
                self.assertIn("may be left out: waits 60,000 ms", row)
                self.assertIn("3,600,000", row)


if __name__ == "__main__":
    unittest.main()
