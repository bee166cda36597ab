// The emulator's screen model: control sequences, wide and combining characters, scrollback,
// the alternate screen, resizing with reflow and synchronized updates.
#include <gtest/gtest.h>

#include "term/term_emu.hpp"

namespace velk::term {
namespace {

using Lines = std::vector<std::string>;

Lines screen_of(std::uint16_t cols, std::uint16_t rows, std::string_view input) {
    TermEmu emu(cols, rows, 100);
    emu.feed(input);
    return emu.visible_lines();
}

struct SequenceCase {
    const char* name;
    std::string input;
    Lines expected;  // the visible lines of a 10x3 screen
};
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class Sequences : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(Sequences, ProduceTheScreen) { EXPECT_EQ(screen_of(10, 3, GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, Sequences,
    ::testing::Values(SequenceCase{"plain_text", "hello", {"hello", "", ""}},
                      SequenceCase{"autowrap", "0123456789abc", {"0123456789", "abc", ""}},
                      SequenceCase{
                          "autowrap_off_overwrites_last_column", "\033[?7l0123456789abc", {"012345678c", "", ""}},
                      SequenceCase{"lf_keeps_column", "ab\ncd", {"ab", "  cd", ""}},
                      SequenceCase{"cr_lf", "ab\r\ncd", {"ab", "cd", ""}},
                      SequenceCase{"newline_mode", "\033[20hab\ncd", {"ab", "cd", ""}},
                      SequenceCase{"scrolls_at_bottom", "1\r\n2\r\n3\r\n4", {"2", "3", "4"}},
                      SequenceCase{"backspace", "abc\b\bX", {"aXc", "", ""}},
                      SequenceCase{"tab_stops", "a\tb", {"a       b", "", ""}},
                      SequenceCase{"tab_stops_at_last_column", "a\t\tb", {"a        b", "", ""}},
                      SequenceCase{"back_tab", "abcdefghi\033[Zx", {"abcdefghx", "", ""}},
                      SequenceCase{"cursor_position", "\033[2;3Hx\033[Hy", {"y", "  x", ""}},
                      SequenceCase{"cursor_position_clamped", "\033[99;99Hx", {"", "", "         x"}},
                      SequenceCase{"relative_moves", "\033[2B\033[3Cx\033[A\033[2Dy", {"", "  y", "   x"}},
                      SequenceCase{"column_and_line_absolute", "\033[5Gx\033[3dy", {"    x", "", "     y"}},
                      SequenceCase{"next_and_previous_line", "ab\033[Ec\033[Fd", {"db", "c", ""}},
                      SequenceCase{"erase_line_right", "abcdef\033[4G\033[K", {"abc", "", ""}},
                      SequenceCase{"erase_line_left", "abcdef\033[4G\033[1K", {"    ef", "", ""}},
                      SequenceCase{"erase_whole_line", "abcdef\033[2K", {"", "", ""}},
                      SequenceCase{"erase_below", "aaa\r\nbbb\r\nccc\033[2;2H\033[J", {"aaa", "b", ""}},
                      SequenceCase{"erase_above", "aaa\r\nbbb\r\nccc\033[2;2H\033[1J", {"", "  b", "ccc"}},
                      SequenceCase{"erase_characters", "abcdef\033[2G\033[3X", {"a   ef", "", ""}},
                      SequenceCase{"insert_characters", "abcdef\033[2G\033[2@", {"a  bcdef", "", ""}},
                      SequenceCase{"delete_characters", "abcdef\033[2G\033[2P", {"adef", "", ""}},
                      SequenceCase{"insert_mode", "abc\033[4h\033[1GX", {"Xabc", "", ""}},
                      SequenceCase{"insert_lines", "1\r\n2\r\n3\033[2H\033[L", {"1", "", "2"}},
                      SequenceCase{"delete_lines", "1\r\n2\r\n3\033[1H\033[M", {"2", "3", ""}},
                      SequenceCase{"scroll_up_and_down", "1\r\n2\r\n3\033[S", {"2", "3", ""}},
                      SequenceCase{"scroll_down", "1\r\n2\r\n3\033[T", {"", "1", "2"}},
                      SequenceCase{"reverse_index_at_top", "1\r\n2\033[H\033M", {"", "1", "2"}},
                      SequenceCase{"scroll_region", "\033[1;2r1\r\n2\r\n3\033[3Hz", {"2", "3", "z"}},
                      SequenceCase{"origin_mode", "\033[2;3r\033[?6h\033[Hx", {"", "x", ""}},
                      SequenceCase{"save_restore_cursor", "ab\0337\033[3;3Hx\0338y", {"aby", "", "  x"}},
                      SequenceCase{"save_restore_cursor_csi", "ab\033[s\033[3;3Hx\033[uy", {"aby", "", "  x"}},
                      SequenceCase{"repeat_last_character", "a\033[3b", {"aaaa", "", ""}},
                      SequenceCase{"line_drawing_charset", "\033(0lqk\033(Bq", {"\u250c\u2500\u2510q", "", ""}},
                      SequenceCase{"shift_out_to_g1", "\033)0a\016q\017q", {"a\u2500q", "", ""}},
                      SequenceCase{"alignment_pattern", "\033#8", {"EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE"}},
                      SequenceCase{"full_reset", "abc\033[31m\033c", {"", "", ""}},
                      SequenceCase{"osc_title_dropped", "a\033]0;title\007b\033]2;other\033\\c", {"abc", "", ""}},
                      SequenceCase{"dcs_and_apc_dropped", "a\033Pq#0;1;2\033\\b\033_Gx=1\033\\c", {"abc", "", ""}},
                      SequenceCase{"cancel_aborts_sequence", "a\033[3\030b", {"ab", "", ""}},
                      SequenceCase{"unknown_sequences_ignored", "a\033[>4;1m\033[?1000h\033[5 qb", {"ab", "", ""}},
                      SequenceCase{"too_many_parameters_dropped",
                                   "a\033[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;3Hb",
                                   {"ab", "", ""}},
                      SequenceCase{"invalid_utf8_replaced",
                                   "a\xff"
                                   "b\xe4\xb8"
                                   "c",
                                   {"a\uFFFDb\uFFFDc", "", ""}},
                      SequenceCase{"wide_characters_written_once", "\u4e2d\u6587x", {"\u4e2d\u6587x", "", ""}},
                      SequenceCase{"wide_character_wraps_whole", "abcdefghi\u4e2d", {"abcdefghi", "\u4e2d", ""}},
                      SequenceCase{"overwriting_half_a_wide_character", "\u4e2d\u6587\033[2Gx", {" x\u6587", "", ""}},
                      SequenceCase{"combining_marks_not_kept", "e\u0301x\u200b", {"ex", "", ""}},
                      SequenceCase{"trailing_unicode_white_space_trimmed", "a\u00a0\u3000", {"a", "", ""}},
                      SequenceCase{"inner_white_space_kept", "a\u00a0b", {"a\u00a0b", "", ""}},
                      SequenceCase{"hidden_text_is_read", "\033[8msecret", {"secret", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TermEmu, BytesMaySplitAnywhere) {
    const std::string stream =
        "\033[1;32m\u4e2d\u6587 ok\033[0m\r\n\033[?2026h\033[2K\033[Hredrawn \u00e9\033[?2026l"
        "\033]0;title\007\033[38;2;10;20;30mrgb\033[0m\r\n\xf0\x9f\x98\x80 end";
    TermEmu whole(20, 5, 100);
    whole.feed(stream);
    for (std::size_t split = 1; split < stream.size(); ++split) {
        TermEmu parts(20, 5, 100);
        parts.feed(std::string_view(stream).substr(0, split));
        parts.feed(std::string_view(stream).substr(split));
        ASSERT_EQ(parts.screen_text(20), whole.screen_text(20)) << "split at " << split;
    }
    TermEmu bytewise(20, 5, 100);
    for (char c : stream) bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytewise.screen_text(20), whole.screen_text(20));
}

TEST(TermEmu, ScrollbackIsCapped) {
    TermEmu emu(10, 3, 5);
    for (int i = 0; i < 20; ++i) emu.feed("line " + std::to_string(i) + "\r\n");
    EXPECT_EQ(emu.scrollback_lines(), 5u);
    Lines rows = emu.screen_text(10);
    ASSERT_EQ(rows.size(), 7u);  // 5 kept + 2 written screen lines; the cursor's row is empty
    EXPECT_EQ(rows.front(), "line 13\r\n");

    TermEmu none(10, 3, 0);
    for (int i = 0; i < 20; ++i) none.feed("line\r\n");
    EXPECT_EQ(none.scrollback_lines(), 0u);
}

TEST(TermEmu, ClearScreenKeepsItsContentInScrollback) {
    TermEmu emu(10, 3, 100);
    emu.feed("one\r\ntwo\033[2J\033[Hthree");
    EXPECT_EQ(emu.visible_lines(), (Lines{"three", "", ""}));
    EXPECT_EQ(emu.screen_text(10), (Lines{"one\r\n", "two\r\n", "three\033[6G"}));
    emu.feed("\033[3J");
    EXPECT_EQ(emu.screen_text(10), (Lines{"three\033[6G"}));
}

TEST(TermEmu, AlternateScreenComesAndGoes) {
    TermEmu emu(10, 3, 100);
    emu.feed("1\r\n2\r\n3\r\n4\r\nshell");
    emu.feed("\033[?1049h");
    EXPECT_TRUE(emu.alt_screen());
    EXPECT_EQ(emu.visible_lines(), (Lines{"", "", ""}));
    emu.feed("\033[Hfull\r\nscreen\r\napp\r\nscrolls");
    // The alternate screen has no scrollback and shows alone.
    EXPECT_EQ(emu.screen_text(10), (Lines{"screen\r\n", "app\r\n", "scrolls\033[8G"}));
    emu.feed("\033[?1049l");
    EXPECT_FALSE(emu.alt_screen());
    EXPECT_EQ(emu.visible_lines(), (Lines{"3", "4", "shell"}));
    emu.feed("!");
    EXPECT_EQ(emu.visible_lines()[2], "shell!");
}

TEST(TermEmu, OnlyTheCursorSavingAlternateScreenRestoresTheCursor) {
    struct Case {
        const char* mode;
        Lines expected;
    };
    // The normal screen's cursor is at row 1 column 3; the alternate screen moves it to row 3
    // column 6 before it ends.
    for (const auto& [mode, expected] :
         {Case{"47", {"ab", "", "     X"}}, Case{"1047", {"ab", "", "     X"}}, Case{"1049", {"abX", "", ""}}}) {
        TermEmu emu(10, 3, 100);
        emu.feed(std::string("ab\033[?") + mode + "h\033[3;6Hfull\033[3;6H\033[?" + mode + "lX");
        EXPECT_EQ(emu.visible_lines(), expected) << mode;
    }
    // 1048 saves and restores the cursor alone; 1049 saves it as ESC 7 does.
    TermEmu emu(10, 3, 100);
    emu.feed("ab\033[?1048h\033[3;1Hz\033[?1048lc\0337\033[2;1H\033[?1049h\033[?1049ld");
    EXPECT_EQ(emu.visible_lines(), (Lines{"abc", "d", "z"}));
    // An ESC 7 before 47 is still there after it.
    TermEmu kept(10, 3, 100);
    kept.feed("a\0337\033[2;4H\033[?47h\033[?47l\0338b");
    EXPECT_EQ(kept.visible_lines(), (Lines{"ab", "", ""}));
}

TEST(TermEmu, ResizeToTheSameSizeChangesNothing) {
    TermEmu emu(10, 3, 100);
    emu.feed("abc\033[?25l");
    Lines before = emu.screen_text(10);
    emu.resize(10, 3);
    EXPECT_EQ(emu.screen_text(10), before);
}

TEST(TermEmu, ResizeRewrapsWrappedLines) {
    TermEmu emu(10, 4, 100);
    emu.feed("0123456789abcdefghij-end\r\nshort");
    EXPECT_EQ(emu.visible_lines(), (Lines{"0123456789", "abcdefghij", "-end", "short"}));
    emu.resize(30, 4);
    EXPECT_EQ(emu.visible_lines(), (Lines{"0123456789abcdefghij-end", "short", "", ""}));
    emu.feed("!");
    EXPECT_EQ(emu.visible_lines()[1], "short!");  // the cursor moved with its line
    emu.resize(8, 4);
    EXPECT_EQ(emu.visible_lines(), (Lines{"01234567", "89abcdef", "ghij-end", "short!"}));
    EXPECT_EQ(emu.scrollback_lines(), 0u);
}

TEST(TermEmu, NarrowingPushesOverflowIntoScrollback) {
    TermEmu emu(10, 3, 100);
    emu.feed("0123456789\r\n0123456789\r\nprompt");
    emu.resize(5, 3);
    // The cursor's row stays on screen; the rows above it overflow into the scrollback.
    EXPECT_EQ(emu.visible_lines(), (Lines{"56789", "promp", "t"}));
    EXPECT_EQ(emu.scrollback_lines(), 3u);
    EXPECT_EQ(emu.screen_text(80), (Lines{"0123456789\r\n", "0123456789\r\n", "prompt\033[7G"}));
}

TEST(TermEmu, WideCharacterReflowsWithLeadingSpacer) {
    TermEmu emu(6, 3, 100);
    emu.feed("abcd\u4e2d");
    EXPECT_EQ(emu.visible_lines(), (Lines{"abcd\u4e2d", "", ""}));
    emu.resize(5, 3);
    EXPECT_EQ(emu.visible_lines(), (Lines{"abcd", "\u4e2d", ""}));
    EXPECT_EQ(emu.screen_text(80), (Lines{"abcd\u4e2d\033[7G"}));
    emu.resize(1, 6);  // a wide character in a one-column row stands alone
    EXPECT_EQ(emu.visible_lines()[4], "\u4e2d");
    emu.resize(6, 3);
    EXPECT_EQ(emu.visible_lines()[0], "abcd\u4e2d");
}

TEST(TermEmu, JoinedMarksMoveWithTheirCellOnResize) {
    TermEmu emu(4, 3, 100);
    emu.feed("abcde\u0301\u4e2d\u0308");
    emu.resize(3, 3);
    EXPECT_EQ(emu.screen_text(80), (Lines{"abcde\u0301\u4e2d\u0308\033[8G"}));
    emu.resize(10, 3);
    EXPECT_EQ(emu.screen_text(80), (Lines{"abcde\u0301\u4e2d\u0308\033[8G"}));
    EXPECT_EQ(emu.visible_lines()[0], "abcde\u4e2d");
}

TEST(TermEmu, HeightChangesMoveLinesThroughScrollback) {
    TermEmu emu(10, 4, 100);
    emu.feed("1\r\n2\r\n3\r\n4");
    emu.resize(10, 2);
    EXPECT_EQ(emu.visible_lines(), (Lines{"3", "4"}));
    EXPECT_EQ(emu.scrollback_lines(), 2u);
    emu.resize(10, 5);
    EXPECT_EQ(emu.visible_lines(), (Lines{"1", "2", "3", "4", ""}));
    EXPECT_EQ(emu.scrollback_lines(), 0u);
    emu.feed("5");
    EXPECT_EQ(emu.visible_lines()[3], "45");
}

TEST(TermEmu, ResizeKeepsTheAlternateScreenUnwrapped) {
    TermEmu emu(10, 3, 100);
    emu.feed("0123456789abc\033[?1049h\033[Hfullscreen");
    emu.resize(5, 3);
    EXPECT_EQ(emu.visible_lines(), (Lines{"fulls", "", ""}));
    emu.feed("\033[?1049l");
    EXPECT_EQ(emu.visible_lines(), (Lines{"01234", "56789", "abc"}));
}

TEST(TermEmu, OversizedDimensionsAreCapped) {
    TermEmu emu(65535, 65535, 0);
    EXPECT_EQ(emu.cols(), max_columns);
    EXPECT_EQ(emu.rows(), max_rows);
}

TEST(TermEmu, SynchronizedUpdateIsHeldUntilItEnds) {
    TermEmu emu(10, 3, 100);
    emu.feed("old\033[?2026h\033[2K\033[1Gne");
    EXPECT_EQ(emu.visible_lines()[0], "old");
    emu.feed("w\033[?20");
    EXPECT_EQ(emu.visible_lines()[0], "old");
    emu.feed("26l after");
    EXPECT_EQ(emu.visible_lines()[0], "new after");
}

TEST(TermEmu, SynchronizedUpdateIsAppliedWhenItsBufferFills) {
    TermEmu emu(10, 3, 0);
    emu.feed("\033[?2026h");
    std::string filler(sync_buffer_limit - 1, 'x');
    emu.feed(filler);
    EXPECT_EQ(emu.visible_lines(), (Lines{"", "", ""}));
    emu.feed("yz");
    // The buffer filled with 'y': everything held was applied, then 'z' went straight on.
    std::size_t last_row = (filler.size() + 2) % 10;
    EXPECT_EQ(emu.visible_lines()[2], std::string(last_row - 2, 'x') + "yz");
}

}  // namespace
}  // namespace velk::term

namespace velk::term {
namespace {

// Rendered logical lines without the cursor placement, which may sit on the last character or
// just past it depending on a pending wrap.
Lines logical_lines(const TermEmu& emu) {
    Lines rows = emu.screen_text(4000);
    if (!rows.empty()) rows.back().erase(rows.back().rfind("\033["));
    return rows;
}

TEST(TermEmu, WidthChangesNeverLoseOrReorderText) {
    const char* words[] = {"alpha",     "\u4e2d\u6587", "\033[31mred\033[0m",    "b", "\033[4munder\033[24m",
                           "caf\u00e9", "\u00e9\u00e8", "wide\u3042\u3044\u3046"};
    std::uint32_t seed = 12345;
    auto next = [&](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 40; ++round) {
        const auto rows = static_cast<std::uint16_t>(3 + next(8));
        TermEmu emu(static_cast<std::uint16_t>(5 + next(40)), rows, 100000);
        std::string text;
        int lines = 1 + static_cast<int>(next(15));
        for (int l = 0; l < lines; ++l) {
            int n = static_cast<int>(next(25));
            for (int w = 0; w < n; ++w) text += std::string(words[next(8)]) + " ";
            if (l + 1 < lines) text += "\r\n";
        }
        emu.feed(text);
        const Lines expected = logical_lines(emu);
        for (int step = 0; step < 6; ++step) {
            auto cols = static_cast<std::uint16_t>(1 + next(60));
            emu.resize(cols, rows);
            ASSERT_EQ(logical_lines(emu), expected) << "round " << round << " step " << step << " cols " << cols;
        }
        // Typing goes on right after the text.
        emu.feed("!");
        Lines after = logical_lines(emu);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.back().substr(after.back().size() - 1), "!") << "round " << round;
    }
}

}  // namespace
}  // namespace velk::term
