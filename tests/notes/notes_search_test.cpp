// The vault search: smart case, byte columns, context lines, order and the hit limit.
#include <gtest/gtest.h>

#include "daemon/notes/notes_search.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "support/test_support.hpp"

namespace velk::notes {
namespace {

using test::TempDir;

TEST(NotesSearch, SmartCaseColumnsAndContext) {
    TempDir tmp;
    // std::get throws if the vault did not open, which ends the test here.
    auto root = std::get<fs::path>(open_notes_vault(tmp.path()));
    test::write_file(root / "a.md", "PLAN\nPlan\nplan plan plan\nh\xc3\xa9llo world\n");
    // The CRLF endings must not show up in line texts. Seven lines also show the limit on context:
    // l7 is left out after the hit.
    test::write_file(root / "B.md", "l1\r\nl2\r\nplan\r\nl4\r\nl5\r\nl6\r\nl7\r\n");
    // The explicit length keeps the NUL byte, which would otherwise end the string. Neither this
    // file nor the hidden one adds a hit.
    test::write_file(root / "img.bin", std::string("plan\0", 5));
    test::write_file(root / ".hidden" / "x.md", "plan");

    auto hits = search_vault(root, "  plan ");
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0].path, "B.md");  // raw byte order: upper case first
    EXPECT_EQ(hits[0].line, 3u);
    EXPECT_EQ(hits[0].line_text, "plan");
    EXPECT_EQ(hits[0].before, (std::vector<std::string>{"l1", "l2"}));
    EXPECT_EQ(hits[0].after, (std::vector<std::string>{"l4", "l5", "l6"}));
    EXPECT_EQ(hits[1].path, "a.md");
    EXPECT_EQ(hits[3].line, 3u);
    EXPECT_EQ(hits[3].column, 1u);

    auto sensitive = search_vault(root, "Plan");
    ASSERT_EQ(sensitive.size(), 1u);
    EXPECT_EQ(sensitive[0].line, 2u);
    auto world = search_vault(root, "world");
    ASSERT_EQ(world.size(), 1u);
    // The accented letter takes two bytes, so "w" is byte 8 but character 7.
    EXPECT_EQ(world[0].column, 8u);  // bytes, not characters
    EXPECT_TRUE(world[0].after.empty());
    EXPECT_TRUE(search_vault(root, "   ").empty());
    EXPECT_TRUE(search_vault(root, "\xc3\x89lan").empty());  // non-ASCII upper case: case-sensitive
}

TEST(NotesSearch, StopsAtFiveHundredHits) {
    TempDir tmp;
    auto root = std::get<fs::path>(open_notes_vault(tmp.path()));
    std::string many;
    for (int i = 0; i < 600; ++i) many += "needle " + std::to_string(i) + "\n";
    test::write_file(root / "a.md", many);
    test::write_file(root / "b.md", "needle\n");
    auto hits = search_vault(root, "needle");
    ASSERT_EQ(hits.size(), kMaxSearchHits);
    EXPECT_EQ(hits.back().path, "a.md");
    EXPECT_EQ(hits.back().line, 500u);
}

}  // namespace
}  // namespace velk::notes
