// Rendering the emulated screen and its scrollback as rows of text with SGR styling.
#include <gtest/gtest.h>

#include "term/term_emu.hpp"
#include "term/term_render.hpp"

namespace velk::term {
namespace {

using Rows = std::vector<std::string>;

// One golden case: bytes are fed to a screen of `cols` by `rows`, and the result is rendered at
// `width`, which need not match. A 120-column line rendered at 40 gives three rows.
struct RenderCase {
    const char* name;
    std::uint16_t cols;
    std::uint16_t rows;
    std::string input;
    // Zero is treated as 1, so "ab" gives two rows. A wide character is kept whole even when the
    // width is 1.
    std::uint16_t width;
    // The rows with their line ends. The last one also carries the cursor: moves up if it is on an
    // earlier row, then its column, then \033[?25l if it is hidden. No visible content gives no
    // rows at all.
    Rows expected;
};
// GoogleTest finds this by argument type, so it must stay in the namespace of RenderCase. It
// prints the name instead of a dump of the struct with its escape sequences.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class ScreenText : public ::testing::TestWithParam<RenderCase> {};

TEST_P(ScreenText, RendersRows) {
    const RenderCase& c = GetParam();
    // The 1000 lines of scrollback matter to the case with a two-row screen, where "1" has left
    // the screen and must still be the first row.
    TermEmu emu(c.cols, c.rows, 1000);
    emu.feed(c.input);
    EXPECT_EQ(emu.screen_text(c.width), c.expected);
}

// The tail ends the row, with a line break, a cursor move or both, so long expected rows stay
// readable.
std::string repeat(char c, std::size_t n, std::string_view tail = "") {
    std::string s(n, c);
    s.append(tail);
    return s;
}

// A change of style writes the whole new style after a 0 and not the difference: bold and then red
// gives 0;1 and 0;1;31. A style still in force at the end of a row is reset there and written
// again on the next. Blank cells at a row's end are dropped unless something about them shows,
// such as a background, an underline or blinking. Rows that wrapped in the emulator are joined
// before the text is cut to the new width, while those ended by \r\n stay apart.
INSTANTIATE_TEST_SUITE_P(
    Golden, ScreenText,
    ::testing::Values(
        RenderCase{"no_input", 80, 24, "", 80, {}}, RenderCase{"only_blank_cells", 80, 24, "   \r\n  \r\n", 80, {}},
        RenderCase{"short_line_cursor_after_it", 80, 24, "abc", 80, {"abc\033[4G"}},
        RenderCase{"cursor_two_rows_below_text", 80, 24, "abc\r\n\r\n", 80, {"abc\r\n\r\n\033[1G"}},
        RenderCase{"cursor_on_an_earlier_row", 80, 24, "abc\r\ndef\033[1;2H", 80, {"abc\r\n", "def\033[1F\033[2G"}},
        RenderCase{"line_of_120_at_width_40",
                   120,
                   24,
                   repeat('x', 120, "\r\n"),
                   40,
                   {repeat('x', 40, "\r\n"), repeat('x', 40, "\r\n"), repeat('x', 40, "\r\n\033[1G")}},
        RenderCase{"cursor_inside_rewrapped_line",
                   120,
                   24,
                   repeat('x', 120),
                   40,
                   {repeat('x', 40, "\r\n"), repeat('x', 40, "\r\n"), repeat('x', 40, "\033[40G")}},
        RenderCase{
            "wrapped_rows_join_into_one_line", 10, 5, repeat('y', 15, "\r\n"), 80, {repeat('y', 15, "\r\n\033[1G")}},
        RenderCase{"unwrapped_rows_stay_apart", 10, 5, "ab\r\ncd", 80, {"ab\r\n", "cd\033[3G"}},
        RenderCase{"scrollback_comes_first", 80, 2, "1\r\n2\r\n3", 80, {"1\r\n", "2\r\n", "3\033[2G"}},
        RenderCase{"wide_char_moves_past_render_width", 80, 24, "ab\u4e2d", 3, {"ab\r\n", "\u4e2d\033[3G"}},
        RenderCase{"wide_chars_at_width_1", 80, 24, "\u4e2d\u6587", 1, {"\u4e2d\r\n", "\u6587\033[1G"}},
        RenderCase{"width_0_counts_as_1", 80, 24, "ab", 0, {"a\r\n", "b\033[1G"}},
        RenderCase{"leading_spacer_is_skipped", 5, 4, "abcd\u4e2d", 80, {"abcd\u4e2d\033[7G"}},
        RenderCase{"cursor_on_spacer_points_at_next_entry", 80, 24, "\u4e2d\033[1;2H", 80, {"\u4e2d\033[3G"}},
        RenderCase{"cursor_beyond_text_keeps_distance", 80, 24, "abc\033[1;10H", 80, {"abc\033[10G"}},
        RenderCase{"cursor_beyond_text_clamped_to_width", 80, 24, "abc\033[1;10H", 5, {"abc\033[5G"}},
        RenderCase{
            "trailing_space_with_background_stays", 80, 24, "a\033[41m \033[0m", 80, {"a\033[0;41m \033[0m\033[3G"}},
        RenderCase{"trailing_underlined_space_stays", 80, 24, "a\033[4m \033[0m", 80, {"a\033[0;4m \033[0m\033[3G"}},
        RenderCase{"double_underline_is_plain", 80, 24, "a\033[21mb \033[0m", 80, {"ab\033[4G"}},
        RenderCase{"curly_underline_is_plain", 80, 24, "\033[4:3mab\033[0m", 80, {"ab\033[3G"}},
        RenderCase{"styled_run_closed_at_row_end",
                   80,
                   24,
                   "\033[32mgreen1\r\ngreen2",
                   80,
                   {"\033[0;32mgreen1\033[0m\r\n", "\033[0;32mgreen2\033[0m\033[7G"}},
        RenderCase{"same_style_one_sgr", 80, 24, "\033[1;31mab\033[0mc", 80, {"\033[0;1;31mab\033[0mc\033[4G"}},
        RenderCase{
            "style_change_emits_full_sgr", 80, 24, "\033[1ma\033[31mb", 80, {"\033[0;1ma\033[0;1;31mb\033[0m\033[3G"}},
        RenderCase{
            "all_flags_in_order", 80, 24, "\033[9;8;7;5;4;3;2;1mX", 80, {"\033[0;1;2;3;4;5;7;8;9mX\033[0m\033[2G"}},
        RenderCase{
            "blink_is_kept", 80, 24, "\033[5ma\033[25mb\033[6mc", 80, {"\033[0;5ma\033[0mb\033[0;5mc\033[0m\033[4G"}},
        RenderCase{"blinking_space_is_not_blank", 80, 24, "a\033[5m ", 80, {"a\033[0;5m \033[0m\033[3G"}},
        RenderCase{"hidden_characters_are_written", 80, 24, "\033[8mpw", 80, {"\033[0;8mpw\033[0m\033[3G"}},
        RenderCase{"indexed_and_bright_colours",
                   80,
                   24,
                   "\033[38;5;200;48;5;3mA\033[91;102mB",
                   80,
                   {"\033[0;38;5;200;43mA\033[0;91;102mB\033[0m\033[3G"}},
        RenderCase{"rgb_colours_both_notations",
                   80,
                   24,
                   "\033[38;2;1;2;3mA\033[48:2::10:20:30mB",
                   80,
                   {"\033[0;38;2;1;2;3mA\033[0;38;2;1;2;3;48;2;10;20;30mB\033[0m\033[3G"}},
        RenderCase{"hidden_cursor", 80, 24, "abc\033[?25l", 80, {"abc\033[4G\033[?25l"}},
        RenderCase{"shown_again_cursor", 80, 24, "abc\033[?25l\033[?25h", 80, {"abc\033[4G"}},
        // What a cell shows is its character with every mark written after it.
        RenderCase{"combining_mark_stays_with_its_letter", 80, 24, "cafe\u0301!", 80, {"cafe\u0301!\033[6G"}},
        RenderCase{"several_marks_and_a_selector",
                   80,
                   24,
                   "a\u0323\u0302\u2764\ufe0f",
                   80,
                   {"a\u0323\u0302\u2764\ufe0f\033[3G"}},
        // Each pictograph takes its own columns, as wcwidth gives them; the joiners stay with them.
        RenderCase{"joined_emoji_take_the_columns_of_each",
                   80,
                   24,
                   "\U0001F468\u200D\U0001F469\u200D\U0001F467x",
                   80,
                   {"\U0001F468\u200D\U0001F469\u200D\U0001F467x\033[8G"}},
        RenderCase{"joiner_then_a_letter_joins_nothing",
                   80,
                   24,
                   "a\u200Db\U0001F469\u200D\033[31m\U0001F467",
                   80,
                   {"a\u200Db\U0001F469\u200D\033[0;31m\U0001F467\033[0m\033[7G"}},
        RenderCase{"mark_on_a_wide_character_at_the_row_end", 4, 24, "ab\u4e2d\u0301c", 80, {"ab\u4e2d\u0301c\033[6G"}},
        RenderCase{"mark_with_nothing_before_it_is_dropped", 80, 24, "\u0301a\r\n\u0301b", 80, {"a\r\n", "b\033[2G"}},
        RenderCase{
            "mark_after_a_cursor_move_joins_the_cell_before", 80, 24, "abc\033[2G\u0301", 80, {"a\u0301bc\033[2G"}},
        RenderCase{
            "repeat_repeats_the_whole_character", 80, 24, "e\u0301\033[2b", 80, {"e\u0301e\u0301e\u0301\033[4G"}},
        RenderCase{"zero_width_space_is_kept_in_its_cell", 80, 24, "a\u200Bb", 80, {"a\u200Bb\033[3G"}},
        RenderCase{
            "marks_survive_rewrapping", 4, 24, "abcde\u0301fgh", 2, {"ab\r\n", "cd\r\n", "e\u0301f\r\n", "gh\033[2G"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A cell with a mark gets its text from a table of limited size. Filling that table three times
// over must not damage the cells still on screen.
TEST(ScreenText, JoinedCharactersOutliveTheirTable) {
    // More distinct letters-with-marks than the table holds, most of them long scrolled away.
    TermEmu emu(8, 3, 0);
    std::string last;
    // Letter and mark together repeat only after 300 times 100 rounds, so the texts keep changing.
    // The small screen without scrollback lets old cells go, which leaves only the last few in
    // use.
    for (int i = 0; i < 3 * static_cast<int>(Clusters::capacity); ++i) {
        const char32_t base = 0xC0 + static_cast<char32_t>(i % 300),
                       mark = 0x300 + static_cast<char32_t>(i / 300 % 100);
        std::string text;
        // Four bytes hold any UTF-8 character. The buffer can serve twice, because `append` copies
        // the bytes before the next call writes over them.
        char buf[4];
        text.append(buf, encode_utf8(base, buf));
        text.append(buf, encode_utf8(mark, buf));
        emu.feed(text + "\r\n");
        last = text;
    }
    // The final \r\n leaves the cursor on the empty third row, so the last text is in the middle
    // row and is followed by the cursor's move to column 1.
    EXPECT_EQ(emu.screen_text(8).back(), last + "\r\n\033[1G");
    // The letters used here take two bytes in UTF-8, so the first two bytes of the text are the
    // letter without its mark.
    EXPECT_EQ(emu.visible_lines()[1], last.substr(0, 2));  // read for words: the letter alone
    // A reset forgets every text.
    emu.feed("\033cx\u0301");
    // Only the new text is left, and the cursor is in column 2: the mark takes no column of its
    // own.
    EXPECT_EQ(emu.screen_text(8), (Rows{"x\u0301\033[2G"}));
}

// A colour, whether it is used as background, and the SGR numbers that select it.
struct ColorCase {
    Color color;
    bool background;
    std::vector<int> expected;
};

// Indexes below 16 use the short codes: 5 gives 35, and 12 as a background gives 104, the fifth
// bright one. From 16 on the long form with 5 and the index is needed. Dim names share the code of
// the plain colour, and names such as foreground or cursor give no numbers, which leaves the
// terminal's default in place.
TEST(SgrColorParams, MatchesTheTable) {
    const ColorCase cases[] = {
        {Color::named(NamedColor::black), false, {30}},
        {Color::named(NamedColor::white), true, {47}},
        {Color::named(NamedColor::bright_black), false, {90}},
        {Color::named(NamedColor::bright_white), true, {107}},
        {Color::named(NamedColor::dim_black), false, {30}},
        {Color::named(NamedColor::dim_white), true, {47}},
        {Color::named(NamedColor::foreground), false, {}},
        {Color::named(NamedColor::background), true, {}},
        {Color::named(NamedColor::cursor), false, {}},
        {Color::named(NamedColor::bright_foreground), false, {}},
        {Color::named(NamedColor::dim_foreground), true, {}},
        {Color::indexed(5), false, {35}},
        {Color::indexed(12), true, {104}},
        {Color::indexed(16), false, {38, 5, 16}},
        {Color::indexed(255), true, {48, 5, 255}},
        {Color::rgb(1, 2, 3), false, {38, 2, 1, 2, 3}},
        {Color::rgb(255, 0, 128), true, {48, 2, 255, 0, 128}},
    };
    for (const auto& c : cases) {
        SgrColorParams p = sgr_color_params(c.color, c.background);
        // Only the first `size` entries belong to the result, so the comparison must stop there
        // and not take in the whole of `values`.
        std::vector<int> got(p.values.begin(), p.values.begin() + p.size);
        EXPECT_EQ(got, c.expected) << "kind " << int(c.color.kind) << " number " << int(c.color.r);
    }
}

}  // namespace
}  // namespace velk::term
