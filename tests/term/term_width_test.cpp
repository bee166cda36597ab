// Every character takes the columns the host's C library gives it, in the grid, through reflow
// and in the rendered rows alike.
#include <gtest/gtest.h>

#include <string>

#include "support/host_width.hpp"
#include "term/term_emu.hpp"
#include "term/term_width.hpp"

namespace velk::term {
namespace {

using Rows = std::vector<std::string>;

TEST(CharWidth, IsTheCLibrarysForEveryPrintableCharacter) {
    const auto host = test::host_wcwidth_table();
    if (host.empty()) GTEST_SKIP() << "no C.UTF-8 locale";
    std::size_t differ = 0;
    for (char32_t c = 0x20; c <= 0x10FFFF; ++c) {
        if (c >= 0x7F && c < 0xA0) continue;
        const int expected = host[c];
        if (expected < 0) continue;  // unprintable to the library: what terminals show is up to them
        if (char_width(c) != expected && ++differ <= 10)
            ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(c) << ": " << char_width(c) << " columns, "
                          << expected << " by wcwidth";
    }
    EXPECT_EQ(differ, 0u);
    for (char32_t control : {U'\0', U'\x1b', U'\x7f', U'\x85', U'\x9f'}) EXPECT_EQ(char_width(control), -1);
}

// Strings whose characters take other widths than one each: each is written over a line of dots,
// which must show again right after the columns wcswidth gives the string, with every character
// of the string kept (the zero-width ones in the cell before them).
const char* const kStrings[] = {
    "\xe0\xa4\xb9\xe0\xa4\xbf\xe0\xa4\xa8\xe0\xa5\x8d\xe0\xa4\xa6\xe0\xa5\x80",              // Devanagari
    "\xe0\xa6\xac\xe0\xa6\xbe\xe0\xa6\x82\xe0\xa6\xb2\xe0\xa6\xbe",                          // Bengali
    "\xe0\xae\xa4\xe0\xae\xae\xe0\xae\xbf\xe0\xae\xb4\xe0\xaf\x8d",                          // Tamil
    "\xe0\xb0\xa4\xe0\xb1\x86\xe0\xb0\xb2\xe0\xb1\x81\xe0\xb0\x97\xe0\xb1\x81",              // Telugu
    "\xe0\xaa\x97\xe0\xab\x81\xe0\xaa\x9c\xe0\xaa\xb0\xe0\xaa\xbe\xe0\xaa\xa4\xe0\xab\x80",  // Gujarati
    "\xe0\xb4\xae\xe0\xb4\xb2\xe0\xb4\xaf\xe0\xb4\xbe\xe0\xb4\xb3\xe0\xb4\x82",              // Malayalam
    "\u1112\u1161\u11ab\u1100\u116e\u11a8\u110b\u1165.txt",                                  // decomposed Korean
    "\u1100\ud7b0\ud7cb\u1100\u1161",                                                        // extended jamo
    "a\u200bb",
    "a\u200eb",
    "a\u202eb\u202c",
    "a\ufeffb",
    "a\u2060b",
    "a\u200db",
    "cafe\u0301 e\u0323\u0302",
    "a\u00adb",
    "\u4e2d\u6587",
    "\U0001F44D\U0001F3FD",
    "\U0001F468\u200d\U0001F469\u200d\U0001F467",
    "\U0001F1EF\U0001F1F5",
    "\u2764\ufe0f",
};

TEST(CharWidth, RowsTakeTheColumnsOfWcswidth) {
    const std::string dots(30, '.');
    for (const std::string s : kStrings) {
        const auto w = test::host_wcswidth(s);
        ASSERT_TRUE(w) << s;
        TermEmu emu(40, 3, 0);
        emu.feed(dots + "\r" + s);
        const auto cursor = "\033[" + std::to_string(*w + 1) + "G";
        EXPECT_EQ(emu.screen_text(40), (Rows{s + dots.substr(static_cast<std::size_t>(*w)) + cursor})) << s;
    }
}

// Wrapped at the columns the string takes, and joined again by reflow at the same ones.
TEST(CharWidth, ReflowKeepsTheColumns) {
    const std::string hindi = kStrings[0];  // 5 columns: 4 on the first row, 1 on the next
    TermEmu emu(4, 3, 100);
    emu.feed(hindi + "x");
    EXPECT_EQ(emu.screen_text(4),
              (Rows{"\xe0\xa4\xb9\xe0\xa4\xbf\xe0\xa4\xa8\xe0\xa5\x8d\xe0\xa4\xa6\r\n", "\xe0\xa5\x80x\033[3G"}));
    emu.resize(10, 3);
    EXPECT_EQ(emu.screen_text(10), (Rows{hindi + "x\033[7G"}));
}

}  // namespace
}  // namespace velk::term
