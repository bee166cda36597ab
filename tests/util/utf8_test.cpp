// Strict UTF-8 checking and lossy repair of byte strings.
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

TEST(Utf8, ValidityTable) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii, longer than one eight-byte word", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong three-byte form
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"abcdefgh\xE2\x82", false},  // cut off after a full ASCII word
        {"\x80", false},              // a lone continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
    EXPECT_EQ(utf8_lossy("plain \xC3\xA9"), "plain \xC3\xA9");
    EXPECT_EQ(utf8_lossy("a\xff"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A three-byte character cut after two bytes is one replacement.
    EXPECT_EQ(utf8_lossy("x\xE2\x82"), "x\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "a"),
              "\xEF\xBF\xBD"
              "a");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates
}

TEST(Utf8, TrimUnicodeSpaceTakesWhiteSpaceOfEveryWidthAtBothEndsOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b  ", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
        {"\xE2\x80\x83 mid\xE2\x80\x83"
         "dle \xE2\x80\xA8",
         "mid\xE2\x80\x83"
         "dle"},
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},               // zero width space is not White_Space
        {" \xff ", "\xff"},  // a stray byte is text
        {"a\xC2", "a\xC2"},  // a cut-off sequence is text
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(trim_unicode_space(text), want) << testing::PrintToString(text);
}

}  // namespace
}  // namespace velk
