// The small rules of the session handlers: history chunks and merging, attachment names and
// files, export names and times, the run-as failure excerpt.
#include <gtest/gtest.h>

#include "daemon/sessions/session_files.hpp"
#include "daemon/sessions/session_handlers.hpp"
#include "daemon/sessions/session_history.hpp"
#include "support/test_support.hpp"
#include "util/time.hpp"

namespace velk::server {
namespace {

namespace sm = wire::server_message;

std::vector<std::string> numbered(std::size_t n) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(std::to_string(i));
    return v;
}

TEST(HistoryReplies, CutsIntoChunksOfAThousandLinesAndMarksMore) {
    const auto id = Uuid::new_v4();
    auto replies = build_session_history_replies(id, 7, numbered(2500), HistoryPaging{2500, 0, 7});
    ASSERT_EQ(replies.size(), 3u);
    std::vector<std::size_t> sizes;
    std::vector<bool> more;
    for (const auto& r : replies) {
        const auto* h = r.get_if<sm::SessionHistory>();
        ASSERT_TRUE(h);
        sizes.push_back(h->lines.size());
        more.push_back(h->more);
        EXPECT_EQ(h->last_seq, 7u);
        EXPECT_EQ(h->total_rows, 2500u);
        EXPECT_EQ(h->start_row, 0u);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
}

TEST(HistoryReplies, EmptyLinesGiveOneReplyAndLongLinesTravelAlone) {
    const auto id = Uuid::new_v4();
    auto empty = build_session_history_replies(id, 0, {});
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_FALSE(empty[0].get_if<sm::SessionHistory>()->more);
    EXPECT_FALSE(empty[0].get_if<sm::SessionHistory>()->total_rows);

    auto r = build_session_history_replies(id, 0, {"a", std::string(70000, 'x'), "b"});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].get_if<sm::SessionHistory>()->lines.size(), 1u);
}

TEST(HistoryMerge, StoredThenCapturedWithoutTheOverlap) {
    struct Case {
        std::vector<std::string> stored, captured, want;
    };
    const Case cases[] = {
        {{}, {"a"}, {"a"}},
        {{"a"}, {}, {"a"}},
        {{"a", "b", "c"}, {"b", "c", "d"}, {"a", "b", "c", "d"}},
        {{"a", "b"}, {"c"}, {"a", "b", "c"}},
        {{"x", "x"}, {"x", "x", "y"}, {"x", "x", "y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(merge_history_lines(c.stored, c.captured), c.want);
    EXPECT_EQ(strip_resize_markers({"__VELK_RESIZE__:80x24", "a", "__VELK_RESIZE_"}),
              (std::vector<std::string>{"a", "__VELK_RESIZE_"}));
    EXPECT_EQ(history_columns(std::nullopt, true, 0), 1);
    EXPECT_EQ(history_columns(std::nullopt, false, 80), 0);
    EXPECT_EQ(history_columns(120, true, 80), 120);
}

TEST(HistoryCache, HitsOnlyTheSameGeneration) {
    const auto id = Uuid::new_v4();
    history_cache_insert(id, 80, 5, std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"l"}));
    EXPECT_TRUE(history_cache_lookup(id, 80, 5));
    EXPECT_FALSE(history_cache_lookup(id, 80, 6));
    EXPECT_FALSE(history_cache_lookup(id, 81, 5));
}

TEST(AttachmentNames, AreMadeSafe) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "attachment"},          {"...", "attachment"},          {"___", "attachment"},
        {"._", "attachment"},        {"../../notes.txt", ".._notes.txt"}, {"résumé.pdf", "r_sum_.pdf"},
        {"a b.txt", "a_b.txt"},      {"_.env", ".env"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_attachment_name(in), want) << in;
}

TEST(AttachmentFiles, NeverOverwriteAndPickTheNextFreeName) {
    test::TempDir dir;
    const auto d = dir.path() / "attachments" / "s";
    auto name = [&](const std::string& safe) { return write_session_attachment(d, safe, {'x'}).filename().string(); };
    EXPECT_EQ(name("a.txt"), "a.txt");
    EXPECT_EQ(name("a.txt"), "a-2.txt");
    EXPECT_EQ(name("a.txt"), "a-3.txt");
    EXPECT_EQ(name("backup.tar.gz"), "backup.tar.gz");
    EXPECT_EQ(name("backup.tar.gz"), "backup.tar-2.gz");
    EXPECT_EQ(name(".env"), ".env");
    EXPECT_EQ(name(".env"), ".env-2");
    EXPECT_EQ(test::read_file(d / "a.txt"), "x");
    auto empty = write_session_attachment(d, "empty", {});
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

TEST(Export, FileNameAndTimeText) {
    const auto t = parse_rfc3339("2025-03-07T09:05:02.250Z");
    EXPECT_EQ(export_file_name(std::string("build api docs"), t), "build-api-docs_2025-03-07.txt");
    EXPECT_EQ(export_file_name(std::nullopt, t), "session_2025-03-07.txt");
    EXPECT_EQ(export_file_name(std::string("a  b/c"), t), "a--b/c_2025-03-07.txt");
    EXPECT_EQ(export_file_name(std::string(""), t), "_2025-03-07.txt");
    EXPECT_EQ(export_time_text(t), "2025-03-07 09:05:02.250 UTC");
    EXPECT_EQ(export_time_text(parse_rfc3339("2025-03-07T09:05:02Z")), "2025-03-07 09:05:02 UTC");
    EXPECT_EQ(export_time_text(parse_rfc3339("2025-03-07T09:05:02.000001Z")), "2025-03-07 09:05:02.000001 UTC");
}

TEST(RunAsFailure, ExcerptKeepsHeadAndTailOnCharacterBoundaries) {
    EXPECT_EQ(run_as_failure_message("bob", "host", "  \n "),
              "the run-as-user wrapper for `bob` exited immediately on host - the session could not start");
    EXPECT_EQ(run_as_failure_message("bob", "host", " su: no such user\n"),
              "run-as-user `bob` failed to start the session on host: su: no such user");
    const std::string whole(2048, 'a');
    EXPECT_EQ(run_as_failure_message("u", "h", whole), "run-as-user `u` failed to start the session on h: " + whole);
    std::string text = std::string(511, 'a') + "\xc3\xa9" + std::string(2049 - 513, 'b');
    auto m = run_as_failure_message("u", "h", text);
    auto excerpt = m.substr(m.find(": ") + 2);
    EXPECT_EQ(excerpt.find_first_not_of('a'), 511u);
    EXPECT_EQ(excerpt[511], '\n');
    EXPECT_NE(excerpt.find("\n\u2026\n"), std::string::npos);
    EXPECT_LE(excerpt.size(), 512 + 1536 + 5u);
}

}  // namespace
}  // namespace velk::server
