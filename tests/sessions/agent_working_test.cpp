// Telling from an agent's screen whether it is working.
#include <gtest/gtest.h>

#include "daemon/sessions/agent_working.hpp"
#include "term/term_emu.hpp"

namespace velk::sessions {
namespace {

using Lines = std::vector<std::string>;

struct WorkingCase {
    const char* name;
    Lines screen;
    bool working;
};
void PrintTo(const WorkingCase& c, std::ostream* os) { *os << c.name; }

class AgentWorking : public ::testing::TestWithParam<WorkingCase> {};

TEST_P(AgentWorking, ReadsTheBottomRows) {
    EXPECT_EQ(agent_output_shows_working(GetParam().screen), GetParam().working);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgentWorking,
    ::testing::Values(
        WorkingCase{"working_with_hint_in_parentheses", {"output", "* Working... (12s \u00b7 esc to interrupt)"}, true},
        WorkingCase{"capitals_fold", {"output", "* WORKING... (ESC TO INTERRUPT)"}, true},
        WorkingCase{"short_hint", {"working - esc interrupt"}, true},
        WorkingCase{"hint_before_word", {"esc interrupt | still working"}, true},
        WorkingCase{"inside_longer_word", {"reworking (esc to interrupt)"}, true},
        WorkingCase{"only_hint", {"output", "esc to interrupt"}, false},
        WorkingCase{"only_word", {"output", "working"}, false},
        WorkingCase{"split_over_two_rows", {"working", "esc to interrupt"}, false},
        WorkingCase{"status_in_fourth_row_from_bottom", {"top", "working (esc to interrupt)", "", "", ""}, true},
        WorkingCase{"status_in_fifth_row_from_bottom", {"working (esc to interrupt)", "", "", "", ""}, false},
        WorkingCase{"two_spaces_in_hint", {"working (esc  to interrupt)"}, false},
        WorkingCase{"non_ascii_capitals_do_not_fold", {"WORK\u0130NG esc to interrupt"}, false},
        WorkingCase{"upper_of_two_rows", {"working (esc to interrupt)", "> "}, true},
        WorkingCase{"no_rows", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentWorking, ReadsTheEmulatedScreen) {
    // The idle detector's setup: no scrollback, the status line drawn with colours and moves.
    term::TermEmu emu(60, 6, 0);
    emu.feed(
        "\033[2J\033[H> fix the bug\r\n\r\n\033[5;1H\033[38;5;174m\u2733 Work\033[1mi\033[22mng\u2026 \033[2m(esc to "
        "interrupt)\033[0m");
    EXPECT_TRUE(agent_output_shows_working(emu.visible_lines()));
    emu.feed("\033[5;1H\033[2K\u2733 Done");
    EXPECT_FALSE(agent_output_shows_working(emu.visible_lines()));
}

}  // namespace
}  // namespace velk::sessions
