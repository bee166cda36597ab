// Replaying stored session output, resize markers included, into the screen it produced.
#include <gtest/gtest.h>

#include <algorithm>

#include "term/term_emu.hpp"
#include "util/uuid.hpp"

namespace velk::term {
namespace {

using Lines = std::vector<std::string>;

// Joins the marker's prefix and any text, valid or not, so the cases can also build malformed
// markers.
std::string marker(std::string_view size) {
    std::string s(RESIZE_MARKER);
    s.append(size);
    return s;
}

// Searches inside each row, because a row may carry styling, a line end or cursor movement around
// the text.
bool contains(const Lines& rows, std::string_view text) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

struct MarkerCase {
    std::string line;
    std::optional<TermSize> expected;
};

// Both numbers must fit 16 bits: 65535 passes and 65536 does not. Leading zeros, a single plus
// sign and zero itself are accepted, but spaces, line ends and a third number are not. The marker
// must start the line exactly.
TEST(ParseResizeMarker, AcceptsOnlyWellFormedSizes) {
    const MarkerCase cases[] = {
        {marker("120x40"), TermSize{120, 40}},
        {marker("+80x+24"), TermSize{80, 24}},
        {marker("80x0"), TermSize{80, 0}},
        {marker("0x0"), TermSize{0, 0}},
        {marker("00080x0024"), TermSize{80, 24}},
        {marker("65535x65535"), TermSize{65535, 65535}},
        {marker("120x40@6f1c1a52-3c1e-4d0b-9a57-2f8e2b9d4c11"), TermSize{120, 40}},
        // Only the part before the first "@" is read.
        {marker("120x40@not-a-uuid"), TermSize{120, 40}},
        {marker("120x40@"), TermSize{120, 40}},
        {marker("80x"), std::nullopt},
        {marker("x24"), std::nullopt},
        {marker("8024"), std::nullopt},
        {marker("-1x24"), std::nullopt},
        {marker("80x-24"), std::nullopt},
        {marker("+x24"), std::nullopt},
        {marker("++80x24"), std::nullopt},
        {marker("70000x24"), std::nullopt},
        {marker("65536x1"), std::nullopt},
        {marker(" 80x24"), std::nullopt},
        {marker("80x24 "), std::nullopt},
        {marker("80x24\r\n"), std::nullopt},
        {marker("80x24x3"), std::nullopt},
        {marker("@80x24"), std::nullopt},
        {marker(""), std::nullopt},
        {"__velk_resize__:80x24", std::nullopt},
        {"__VELK_RESIZE__80x24", std::nullopt},
        {"x__VELK_RESIZE__:80x24", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_resize_marker(c.line), c.expected) << c.line;
}

TEST(CollapseTerminalOutput, NoLinesGiveNoRows) { EXPECT_EQ(collapse_terminal_output({}, 80, 24, 80), Lines{}); }

// A stored line is a piece of the stream and not a row: "ab" and "c" meet in one row, and only the
// \r\n in the data ends it. The red "d" is closed with a reset, and the cursor is put in column 2.
TEST(CollapseTerminalOutput, LinesAreFedAsStoredWithoutSeparators) {
    Lines input = {"ab", "c\r\n", "\033[31md"};
    EXPECT_EQ(collapse_terminal_output(input, 80, 24, 80), (Lines{"abc\r\n", "\033[0;31md\033[0m\033[2G"}));
}

// Each frame starts at the home position and writes over the one before, so only the last is left.
// It has 7 characters, which puts the cursor in column 8.
TEST(CollapseTerminalOutput, RedrawsCollapseToTheFinalScreen) {
    Lines input = {"\033[2J\033[Hframe 1", "\033[Hframe 2", "\033[Hframe 3"};
    EXPECT_EQ(collapse_terminal_output(input, 80, 24, 80), (Lines{"frame 3\033[8G"}));
}

TEST(CollapseTerminalOutput, MarkerResizesTheEmulatorMidStream) {
    // At 10 columns the line wraps; it stays one logical line and renders whole at width 80.
    Lines input = {marker("10x5"), "0123456789abcdef\r\n", marker("20x5"), "ghij"};
    EXPECT_EQ(collapse_terminal_output(input, 80, 24, 80), (Lines{"0123456789abcdef\r\n", "ghij\033[5G"}));
}

// Two markers between "a" and "b" resize the screen and leave no text or line break, so the
// letters stay side by side.
TEST(CollapseTerminalOutput, MarkerIsNeverPrinted) {
    Lines input = {"a", marker("80x0"), marker("90x30@6f1c1a52-3c1e-4d0b-9a57-2f8e2b9d4c11"), "b"};
    EXPECT_EQ(collapse_terminal_output(input, 80, 24, 80), (Lines{"ab\033[3G"}));
}

TEST(CollapseTerminalOutput, ZeroRowMarkerLeavesOneLine) {
    // With one screen line, the cursor-home after "b" stays on b's line.
    Lines input = {marker("80x0"), "a\r\nb\033[Hc"};
    // The screen is one line high, so "a" has scrolled out before the cursor goes home, and "c"
    // replaces "b".
    EXPECT_EQ(collapse_terminal_output(input, 80, 24, 80), (Lines{"a\r\n", "c\033[2G"}));
    // Without the marker the screen has 24 lines and home is the row of "a", so "c" replaces that.
    // The cursor then stands one row above the last text, hence the move up before its column is
    // set.
    input.erase(input.begin());
    EXPECT_EQ(collapse_terminal_output(input, 80, 24, 80), (Lines{"c\r\n", "b\033[1F\033[2G"}));
}

// A line that fails to parse goes to the emulator as text, so output that merely resembles a
// marker is not lost. It fits in one row, with the cursor one column past its end.
TEST(CollapseTerminalOutput, MalformedMarkerIsOrdinaryOutput) {
    for (std::string line : {marker("80x"), marker("-80x24")}) {
        Lines rows = collapse_terminal_output(Lines{line}, 80, 24, 80);
        ASSERT_EQ(rows.size(), 1u) << line;
        EXPECT_EQ(rows[0], line + "\033[" + std::to_string(line.size() + 1) + "G");
    }
}

// The shrink to two lines happens in the middle of text, so a suffix that was printed or that
// changed the size would alter the result.
TEST(CollapseTerminalOutput, MarkerWithAtSuffixActsLikePlainMarker) {
    Lines base = {"one\r\ntwo\r\nthree", marker("40x2"), "\r\nfour"};
    Lines with_id = base;
    with_id[1] = marker("40x2@" + Uuid::new_v4().to_string());
    EXPECT_EQ(collapse_terminal_output(with_id, 80, 24, 80), collapse_terminal_output(base, 80, 24, 80));
}

// A terminal without columns or rows could not hold a cursor, so the constructor and `resize` both
// use at least 1. Each dimension is raised on its own: 80 by 0 becomes 80 by 1.
TEST(TermEmu, ZeroSizesAreRaisedToOne) {
    TermEmu emu(0, 0, 0);
    EXPECT_EQ(emu.cols(), 1);
    EXPECT_EQ(emu.rows(), 1);
    emu.resize(80, 0);
    EXPECT_EQ(emu.cols(), 80);
    EXPECT_EQ(emu.rows(), 1);
}

// A 40-line screen full of "old" lines with the cursor on the bottom row, then a shrink to 30
// lines that the program answers with a repaint: home, then one erased and rewritten line per
// stored line.
class RedrawCheck : public ::testing::Test {
protected:
    static Lines old_screen(bool alternate = false) {
        Lines lines;
        if (alternate) lines.push_back("\033[?1049h");
        std::string screen;
        // The last line has no \r\n, so the 40 lines just fill the screen and none is scrolled out
        // before the shrink.
        for (int i = 0; i < 40; ++i) screen += "old " + std::to_string(i) + (i < 39 ? "\r\n" : "");
        lines.push_back(screen);
        return lines;
    }

    // Every stored line holds one erase, so `erased_lines` is both the number of erases and of
    // stored lines. Only the first one moves the cursor home.
    static void repaint(Lines& lines, int erased_lines) {
        for (int i = 0; i < erased_lines; ++i)
            lines.push_back(std::string(i == 0 ? "\033[H" : "") + "\033[2Knew " + std::to_string(i) + "\r\n");
    }
};

// The new height is 30, so 15 erases are half of it and just enough to treat the output as a full
// repaint.
TEST_F(RedrawCheck, HalfTheNewHeightErasedClearsTheOldScreen) {
    Lines input = old_screen();
    input.push_back(marker("80x30"));
    repaint(input, 15);
    Lines rows = collapse_terminal_output(input, 80, 40, 80);
    EXPECT_FALSE(contains(rows, "old")) << ::testing::PrintToString(rows);
    EXPECT_TRUE(contains(rows, "new 14"));
    // The first row is new, so the ten old lines that the shrink moves to the scrollback are gone
    // as well.
    EXPECT_EQ(rows.front(), "new 0\r\n");
}

TEST_F(RedrawCheck, OneLineShortOfHalfKeepsTheOldScreen) {
    Lines input = old_screen();
    input.push_back(marker("80x30"));
    repaint(input, 14);
    Lines rows = collapse_terminal_output(input, 80, 40, 80);
    EXPECT_TRUE(contains(rows, "old 0\r\n"));  // pushed into the scrollback by the shrink
    // The 14 new lines cover only the top of the screen, so the old text at the bottom is still
    // there.
    EXPECT_TRUE(contains(rows, "old 39"));
}

TEST_F(RedrawCheck, ErasesBeforeTheHomeDoNotCount) {
    Lines input = old_screen();
    input.push_back(marker("80x30"));
    // Eight erases and the 14 that follow would be 22, well over 15. The old text stays only
    // because those in front of the home are left out, even within the same stored line.
    input.push_back("\033[2K\033[2K\033[2K\033[2K\033[2K\033[2K\033[2K\033[2K\033[H");
    repaint(input, 14);
    EXPECT_TRUE(contains(collapse_terminal_output(input, 80, 40, 80), "old"));

    // The same erases after the home, in the line where the home occurs, do count.
    input = old_screen();
    input.push_back(marker("80x30"));
    input.push_back("\033[H\033[2K");
    // One erase above and 14 here make 15. The repaint begins with a home of its own, which must
    // not start the count again.
    repaint(input, 14);
    EXPECT_FALSE(contains(collapse_terminal_output(input, 80, 40, 80), "old"));
}

// The search for erases covers a limited number of stored lines after the marker, whatever they
// hold. Two fillers leave room for 14 erases, one too few; a single filler leaves room for all 15.
TEST_F(RedrawCheck, LooksAtMostSixteenLines) {
    Lines input = old_screen();
    input.push_back(marker("80x30"));
    input.push_back("filler");
    input.push_back("filler");
    repaint(input, 15);  // the fifteenth erase is the eighteenth line after the marker
    EXPECT_TRUE(contains(collapse_terminal_output(input, 80, 40, 80), "old"));

    input = old_screen();
    input.push_back(marker("80x30"));
    input.push_back("filler");
    repaint(input, 15);  // exactly sixteen lines
    EXPECT_FALSE(contains(collapse_terminal_output(input, 80, 40, 80), "old"));
}

// Seven and eight erases make 15 together, but the second marker ends the count for the first at
// 7. The second one does not lower the height, so it clears nothing itself.
TEST_F(RedrawCheck, StopsAtTheNextMarker) {
    Lines input = old_screen();
    input.push_back(marker("80x30"));
    repaint(input, 7);
    input.push_back(marker("80x30"));
    repaint(input, 8);
    EXPECT_TRUE(contains(collapse_terminal_output(input, 80, 40, 80), "old"));
}

// The same shrink and the same 15 erases clear the main screen in the first test of this group, so
// the alternate screen is the only difference.
TEST_F(RedrawCheck, NoClearingOnTheAlternateScreen) {
    Lines input = old_screen(true);
    input.push_back(marker("80x30"));
    repaint(input, 15);
    EXPECT_TRUE(contains(collapse_terminal_output(input, 80, 40, 80), "old 39"));
}

TEST_F(RedrawCheck, NoClearingWhenTheHeightGrowsOrStays) {
    for (std::string size : {"80x40", "80x50"}) {
        Lines input = old_screen();
        input.push_back(marker(size));
        repaint(input, 16);
        // The repaint writes over the top 16 rows only, so the bottom line "old 39" could vanish
        // only by a clearing.
        EXPECT_TRUE(contains(collapse_terminal_output(input, 80, 40, 80), "old 39")) << size;
    }
}

// The scrollback is sized from the number of stored lines, not of the rows they print: 5000 lines
// print 15000 rows, of which 10000 are kept in the scrollback.
TEST(CollapseTerminalOutput, ScrollbackGrowsWithTheInputWithinBounds) {
    // Each stored line writes three screen lines.
    Lines few(5000, "x\r\nx\r\nx\r\n");
    // 10000 lines of scrollback, 23 more on screen above the cursor's empty row.
    EXPECT_EQ(collapse_terminal_output(few, 80, 24, 80).size(), 10000u + 23u);

    // Here each stored line prints one row. 300000 of them meet the upper bound, so 200000 stay in
    // the scrollback along with the 23 on screen.
    Lines many(300000, "x\r\n");
    EXPECT_EQ(collapse_terminal_output(many, 80, 24, 80).size(), 200000u + 23u);
}

// Output after \033[?2026h is held back until \033[?2026l, so a recording that stops in between
// shows the last complete screen and not a half-drawn one.
TEST(CollapseTerminalOutput, EndingInsideSynchronizedUpdateShowsTheScreenBeforeIt) {
    Lines input = {"before", "\033[?2026h", "\033[2J\033[Hafter"};
    EXPECT_EQ(collapse_terminal_output(input, 80, 24, 80), (Lines{"before\033[7G"}));
    input.push_back("\033[?2026l");
    // Once the update is closed, the held clear is carried out: it moves "before" to the
    // scrollback and "after" starts at the top of the screen.
    EXPECT_EQ(collapse_terminal_output(input, 80, 24, 80), (Lines{"before\r\n", "after\033[6G"}));
}

}  // namespace
}  // namespace velk::term
