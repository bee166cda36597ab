/*
 * Feeds small TOML texts to the daemon's config reader and compares the error it raises, word for
 * word. One helper turns the thrown error into a string, and a second cuts that string down to its
 * message. The first three tests check the whole rendering with position, excerpt and carets,
 * while the parameterized suite runs a table of inputs through both helpers and checks the message
 * alone. A text that must be accepted goes the same way and is recognised by a fixed marker in
 * place of an error.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "daemon/config/daemon_config.hpp"
#include "util/error.hpp"

namespace velk {
namespace {

// The parsed config is dropped, since only the failure matters here. Success gives the marker `<no
// error>`, which a table row can expect like any message. An exception that is not an Error is not
// caught, so it fails the test instead of passing for a config error.
std::string read_error(const std::string& text) {
    try {
        deserialize_daemon_config(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// The last line that is neither the excerpt nor the caret line: the message (or the path).
std::string message_of(const std::string& rendered) {
    std::string out = rendered;
    // With the final newline left in, the search below would stop at it and the last line would
    // come out empty.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    auto nl = out.rfind('\n');
    std::string last = nl == std::string::npos ? out : out.substr(nl + 1);
    // A rendering that ends in a path line has its message one line higher, so both are returned
    // joined: "msg\nin `x`\n" gives "msg | in `x`". Text of a single line, such as the `<no
    // error>` marker, has no line above and is returned whole.
    if (last.rfind("in `", 0) == 0 && nl != std::string::npos) {
        std::string rest = out.substr(0, nl);
        auto prev = rest.rfind('\n');
        return (prev == std::string::npos ? rest : rest.substr(prev + 1)) + " | " + last;
    }
    return last;
}

// Columns count from 1: `port = ` takes seven characters, so the value starts at column 8, and its
// five digits get five carets.
TEST(ConfigRead, PortOutOfRangeRendersLineColumnAndCaret) {
    EXPECT_EQ(read_error("port = 65536\n"),
              "TOML parse error at line 1, column 8\n"
              "  |\n"
              "1 | port = 65536\n"
              "  |        ^^^^^\n"
              "invalid value: integer `65536`, expected a whole number from 0 to 65535\n");
}

TEST(ConfigRead, NestedErrorPointsAtTheValueInItsOwnLine) {
    EXPECT_EQ(read_error("bind = \"x\"\n\n[cluster]\npeers = []\npeer_port = 70000\n"),
              "TOML parse error at line 5, column 13\n"
              "  |\n"
              "5 | peer_port = 70000\n"
              "  |             ^^^^^\n"
              "invalid value: integer `70000`, expected a whole number from 0 to 65535\n");
}

// In UTF-8 `é` is one character but two bytes. There are 29 characters before the `1`, hence
// column 30; counting bytes would give 31. The value itself is one byte long and gets one caret.
TEST(ConfigRead, ColumnCountsCharactersAndCaretsCountBytes) {
    EXPECT_EQ(read_error("keyboard_shortcuts = { \"é\" = 1 }\n"),
              "TOML parse error at line 1, column 30\n"
              "  |\n"
              "1 | keyboard_shortcuts = { \"é\" = 1 }\n"
              "  |                              ^\n"
              "invalid type: integer `1`, expected a string\n");
}

// A config text and the message it must give, compared exactly. Both point to string literals,
// which live for the whole run, so the case can be copied freely.
struct MessageCase {
    const char* text;
    const char* message;
};
// Googletest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes, here those of two pointers.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

// The case's place and its text's words: `7_output_keep_rows_1` for "output_keep_rows = -1".
std::string case_name(const ::testing::TestParamInfo<MessageCase>& info) {
    // Test names within a suite must be unique, and different texts can shrink to the same words;
    // the index keeps them apart. It also means that a row put in the middle of the table renames
    // the tests after it.
    std::string name = std::to_string(info.index);
    // Starting inside a gap puts an underscore between the index and the first word.
    bool gap = true;
    for (const char* c = info.param.text; *c; ++c) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold for bytes outside ASCII.
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            if (gap) name += '_';
            name += *c;
        }
        // A run of other characters only sets the flag, so it becomes one underscore, and none at
        // the end of the text. For index 0, `port = -1` becomes `0_port_1`: the spaces, the equals
        // sign and the minus all fall into one gap.
        gap = !std::isalnum(static_cast<unsigned char>(*c));
    }
    return name;
}

class ConfigReadMessages : public ::testing::TestWithParam<MessageCase> {};

// Positions are left out on purpose of the comparison: a row stays valid wherever its value stands
// in the text.
TEST_P(ConfigReadMessages, GivesTheExactMessage) {
    EXPECT_EQ(message_of(read_error(GetParam().text)), GetParam().message) << GetParam().text;
}

// Numbers are shown by value, not as typed: 0x10000 appears as 65536 and 9178.0 as 9178. Limits
// are tried one step outside, as with 4294967296 for a 32-bit field. A masked value keeps its
// length, four stars for `true` and one for `1`. Two names of one setting clash under the current
// name in either order, so `claude_extra_args` is reported as `arguments`. Unknown keys are
// skipped even when their values are odd, so `zz` does not hide the bad `bind` after it.
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigReadMessages,
    ::testing::Values(
        MessageCase{"port = -1", "invalid value: integer `-1`, expected a whole number from 0 to 65535"},
        MessageCase{"port = 0x10000", "invalid value: integer `65536`, expected a whole number from 0 to 65535"},
        MessageCase{"port = \"9178\"", "invalid type: string \"9178\", expected a whole number from 0 to 65535"},
        // Strings are shown with the same escapes as in wire messages, invisible characters included.
        MessageCase{"port = \"a\\tb\\u00AD\"",
                    "invalid type: string \"a\\tb\\u{ad}\", expected a whole number from 0 to 65535"},
        MessageCase{"port = 1.5", "invalid type: floating point `1.5`, expected a whole number from 0 to 65535"},
        MessageCase{"port = 9178.0", "invalid type: floating point `9178`, expected a whole number from 0 to 65535"},
        MessageCase{"output_max_age_days = 4294967296",
                    "invalid value: integer `4294967296`, expected a whole number from 0 to 4294967295"},
        MessageCase{"output_keep_rows = -1",
                    "invalid value: integer `-1`, expected a whole number from 0 to 9223372036854775807"},
        MessageCase{"drain_timeout_secs = -1",
                    "invalid value: integer `-1`, expected a whole number from 0 to 9223372036854775807"},
        MessageCase{"persistent_sessions = \"true\"", "invalid type: string \"true\", expected a boolean"},
        MessageCase{"bind = 1979-05-27T07:32:00Z", "invalid type: map, expected a string"},
        MessageCase{"bind = \"a\\\"b\\\\c\\td\"", "<no error>"},
        // What a secret's value was found to be is masked, as its line is.
        MessageCase{"token = true", "invalid type: boolean `****`, expected a string"},
        MessageCase{"trusted_dirs = \"x\"", "invalid type: string \"x\", expected a sequence"},
        MessageCase{"trusted_dirs = [\"a\", 2]", "invalid type: integer `2`, expected a string"},
        MessageCase{"env = []", "invalid type: sequence, expected a map"},
        MessageCase{"env = { a = 1 }", "invalid type: integer `*`, expected a string"},
        MessageCase{"cluster = 5", "invalid type: integer `5`, expected struct ClusterSection"},
        MessageCase{"update = \"x\"", "invalid type: string \"x\", expected struct UpdateSection"},
        MessageCase{"tunnel = false", "invalid type: boolean `false`, expected struct TunnelSection"},
        MessageCase{"arguments = []\nclaude_extra_args = []", "duplicate field `arguments`"},
        MessageCase{"claude_extra_args = []\narguments = []", "duplicate field `arguments`"},
        MessageCase{"adoption_secret = \"a\"\nuser_secret = \"b\"", "duplicate field `user_secret`"},
        MessageCase{"a = 1\na = 2", "duplicate key `a` in document root"},
        MessageCase{"[cluster]\npeers = []\npeers = []", "duplicate key `peers` in table `cluster`"},
        MessageCase{"[update]\nchannel = \"Unstable\"",
                    "unknown variant `Unstable`, expected `semi-stable` or `unstable`"},
        MessageCase{"[update]\nchannel = 3", "wanted string or table"},
        MessageCase{"[update]\nchannel = {}", "wanted exactly 1 element, found 0 elements"},
        MessageCase{"[update]\nchannel = { unstable = {}, semi-stable = {} }",
                    "wanted exactly 1 element, more than 1 element"},
        MessageCase{"[update]\nchannel = { unstable = [1] }", "expected empty array"},
        MessageCase{"[update]\nchannel = { unstable = { a = 1 } }", "expected empty table"},
        MessageCase{"[update]\nchannel = { unstable = 1 }", "expected table, found integer `1`"},
        MessageCase{"[update]\ninterval_secs = -1",
                    "invalid value: integer `-1`, expected a whole number from 0 to 9223372036854775807"},
        MessageCase{"[cluster]\nnode_id = \"abc\"",
                    "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
        MessageCase{"[cluster]\nnode_id = [1, 2, 3]", "invalid length 3, expected a formatted UUID string"},
        MessageCase{"[cluster]\nnode_id = [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,256]",
                    "invalid value: integer `256`, expected a whole number from 0 to 255"},
        MessageCase{"[cluster]\nnode_id = 5", "invalid type: integer `5`, expected a formatted UUID string"},
        MessageCase{"[[cluster.peer_nodes]]\nname = 1", "invalid type: integer `1`, expected a string"},
        MessageCase{"[cluster]\npeer_nodes = [5]", "invalid type: integer `5`, expected struct PeerEntry"},
        MessageCase{"[tunnel]\nenabled_updated_at = 1.5",
                    "invalid type: floating point `1.5`, expected a whole number"},
        MessageCase{"[agents.codex]\nargs = []", "missing field `bin`"},
        MessageCase{"[agents]\nclaude = []", "invalid length 0, expected struct AgentSettings with 3 elements"},
        MessageCase{"[models]\nrefresh_hours = -1",
                    "invalid value: integer `-1`, expected a whole number from 0 to 9223372036854775807"},
        MessageCase{"[models]\nopenrouter = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
        MessageCase{"[models.extra.claude]\nid = \"x\"", "invalid type: map, expected a sequence"},
        MessageCase{"[models]\nextra = []", "invalid type: sequence, expected a map"},
        MessageCase{"[[models.extra.claude]]\nlabel = \"x\"", "missing field `id`"},
        MessageCase{"[[models.extra.claude]]\nid = \"x\"\ncontext_window = 4294967296",
                    "invalid value: integer `4294967296`, expected a whole number from 0 to 4294967295"},
        MessageCase{"models = { extra = { claude = [[]] } }",
                    "invalid length 0, expected struct ModelOverride with 4 elements"},
        MessageCase{"[[notifications.agent_detection]]\nname = \"x\"", "missing field `working_title_regex`"},
        MessageCase{"notifications = { agent_detection = [[\"x\"]] }",
                    "invalid length 1, expected struct AgentDetectionPattern with 2 elements"},
        MessageCase{"[notes]\nsync_interval_secs = -5",
                    "invalid value: integer `-5`, expected a whole number from 0 to 9223372036854775807"},
        MessageCase{"[notes]\nupdated_at = 1.5", "invalid type: floating point `1.5`, expected a whole number"},
        MessageCase{"[[commands]]\nname = \"x\"", "missing field `program`"},
        MessageCase{"commands = [[\"x\"]]", "invalid length 1, expected struct NodeCommand with 4 elements"},
        MessageCase{"commands = [\"x\"]", "invalid type: string \"x\", expected struct NodeCommand"},
        // The first bad value in file order wins, not the first in key order.
        MessageCase{"port = -1\nbind = 2", "invalid value: integer `-1`, expected a whole number from 0 to 65535"},
        MessageCase{"zz = 1\nbind = 2\nport = -1", "invalid type: integer `2`, expected a string"},
        MessageCase{"unknown = [1, {a = 1}]\n[unknown_table]\nx = 1979-05-27", "<no error>"}),
    case_name);

}  // namespace
}  // namespace velk
