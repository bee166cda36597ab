#include "term/utf8_holdback.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velk::term {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct FeedCase {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> published;  // one entry per read ("" = nothing published)
    std::size_t held_at_end;
};

TEST(Utf8HoldBack, FeedTable) {
    const std::vector<FeedCase> cases = {
        {"ascii", {"hello"}, {"hello"}, 0},
        {"euro split 1+2",
         {"a\xE2",
          "\x82\xAC"
          "b"},
         {"a",
          "\xE2\x82\xAC"
          "b"},
         0},
        {"euro split 2+1", {"\xE2\x82", "\xAC"}, {"", "\xE2\x82\xAC"}, 0},
        {"four-byte split 1+1+1+1", {"\xF0", "\x9F", "\x98", "\x80!"}, {"", "", "", "\xF0\x9F\x98\x80!"}, 0},
        {"lone continuation byte", {"a\x80z"}, {"a" + kFffd + "z"}, 0},
        {"invalid lead byte", {"\xFFx"}, {kFffd + "x"}, 0},
        {"overlong two-byte", {"\xC0\xAF"}, {kFffd + kFffd}, 0},
        {"overlong three-byte", {"\xE0\x80\xAF"}, {kFffd + kFffd + kFffd}, 0},
        {"surrogate", {"\xED\xA0\x80"}, {kFffd + kFffd + kFffd}, 0},
        {"above U+10FFFF", {"\xF4\x90\x80\x80"}, {kFffd + kFffd + kFffd + kFffd}, 0},
        {"truncated then broken", {"\xE2\x82", "x"}, {"", kFffd + "x"}, 0},
        {"invalid byte then valid tail held", {"\xFF\xE2"}, {kFffd}, 1},
        {"tail held at end of read", {"ok\xF0\x9F\x98"}, {"ok"}, 3},
        {"invalid tail start never held", {"ok\xF8"}, {"ok" + kFffd}, 0},
    };
    for (const auto& c : cases) {
        Utf8HoldBack hb;
        std::string out;
        ASSERT_EQ(c.reads.size(), c.published.size()) << c.name;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            hb.feed(c.reads[i], out);
            EXPECT_EQ(out, c.published[i]) << c.name << " read " << i;
        }
        EXPECT_EQ(hb.held(), c.held_at_end) << c.name;
    }
}

TEST(Utf8HoldBack, EndOfOutputTurnsHeldBytesIntoOneReplacement) {
    Utf8HoldBack hb;
    std::string out;
    hb.feed("x\xE2\x82", out);
    EXPECT_EQ(out, "x");
    hb.finish(out);
    EXPECT_EQ(out, kFffd);
    hb.finish(out);
    EXPECT_EQ(out, "");
}

TEST(Utf8HoldBack, ReadErrorDiscardsHeldBytes) {
    Utf8HoldBack hb;
    std::string out;
    hb.feed("\xE2", out);
    hb.discard();
    hb.finish(out);
    EXPECT_EQ(out, "");
}

TEST(Utf8HoldBack, EverySplitOfMixedTextRebuildsIt) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Utf8HoldBack hb;
        std::string out, all;
        hb.feed(text.substr(0, cut), out);
        all += out;
        EXPECT_EQ(valid_utf8_prefix(out), out.size());
        hb.feed(text.substr(cut), out);
        all += out;
        EXPECT_EQ(all, text) << "cut at " << cut;
        EXPECT_EQ(hb.held(), 0u);
    }
}

TEST(Utf8HoldBack, ValidPrefixLength) {
    EXPECT_EQ(valid_utf8_prefix(""), 0u);
    EXPECT_EQ(valid_utf8_prefix("abc"), 3u);
    EXPECT_EQ(valid_utf8_prefix("ab\xE2\x82"), 2u);
    EXPECT_EQ(valid_utf8_prefix("ab\xFF"
                                "cd"),
              2u);
}

}  // namespace
}  // namespace velk::term
