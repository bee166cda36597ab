// The small rules of the session handlers: history chunks and merging, attachment names and
// files, export names and times, the run-as failure excerpt.
#include <gtest/gtest.h>

#include <deque>

#include "daemon/sessions/export_text.hpp"
#include "daemon/sessions/output_store.hpp"
#include "daemon/sessions/session_files.hpp"
#include "daemon/sessions/session_handlers.hpp"
#include "daemon/sessions/session_history.hpp"
#include "support/test_support.hpp"
#include "util/time.hpp"

namespace velk::sessions {
namespace {

namespace sm = wire::server_message;

// Gives n distinct lines, "0" up to n-1, each at most four characters for the 2500 used below, so
// the cut there falls by line count and not by size.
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
        // ASSERT ends the test here, as the lines after it dereference h.
        ASSERT_TRUE(h);
        sizes.push_back(h->lines.size());
        more.push_back(h->more);
        EXPECT_EQ(h->last_seq, 7u);
        // The total and the start row describe the whole answer and are repeated in every reply:
        // the second and third chunk also say row 0, so a chunk's own place follows from the order
        // of the replies.
        EXPECT_EQ(h->total_rows, 2500u);
        EXPECT_EQ(h->start_row, 0u);
    }
    // 2500 lines make 1000 + 1000 + 500. The last chunk alone carries more = false, which is how a
    // reader knows that the history is complete.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
}

TEST(HistoryReplies, EmptyLinesGiveOneReplyAndLongLinesTravelAlone) {
    const auto id = Uuid::new_v4();
    // No lines still produce a reply, so the asker gets an answer with more = false. Paging is
    // left out here, and total_rows then stays unset.
    auto empty = build_session_history_replies(id, 0, {});
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_FALSE(empty[0].get_if<sm::SessionHistory>()->more);
    EXPECT_FALSE(empty[0].get_if<sm::SessionHistory>()->total_rows);

    // Three lines are far below the thousand, yet they come as three replies: size cuts as well.
    // The line of 70000 bytes shares its chunk with neither "a" before it nor "b" after it.
    auto r = build_session_history_replies(id, 0, {"a", std::string(70000, 'x'), "b"});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].get_if<sm::SessionHistory>()->lines.size(), 1u);
}

// The join goes by position, not by content: repeated output is neither dropped nor doubled.
TEST(HistoryMerge, StoredThenTheCapturedLinesNotStored) {
    struct Case {
        std::vector<std::string> stored;
        std::deque<std::string> captured;
        // first_line is the position of the first captured line, stored_end the position just
        // after the last stored one. The join skips stored_end - first_line captured lines: with 1
        // and 3, "b" and "c" are skipped and "d" is added. When first_line is the larger, nothing
        // is skipped.
        std::uint64_t first_line, stored_end;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {{}, {"a"}, 0, 0, {"a"}},
        {{"a"}, {}, 1, 1, {"a"}},
        {{"a", "b", "c"}, {"b", "c", "d"}, 1, 3, {"a", "b", "c", "d"}},
        {{"a", "b"}, {"c"}, 2, 2, {"a", "b", "c"}},
        {{"x", "x"}, {"x", "x", "y"}, 0, 2, {"x", "x", "y"}},
        // Lines 3 and 4 repeat lines 1 and 2; only the positions tell them apart.
        {{"x", "x"}, {"x", "x", "x", "x"}, 1, 2, {"x", "x", "x", "x", "x"}},
        // Stored up to 5 while the capture kept 7 on: a gap, never a line twice.
        {{"a"}, {"h", "i"}, 7, 5, {"a", "h", "i"}},
        // Nothing stored yet: the whole capture.
        {{}, {"a", "b"}, 0, 0, {"a", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sessions::join_stored_and_captured(c.stored, c.captured, c.first_line, c.stored_end), c.want);
    // The whole marker line is removed; one that merely begins like it, without the rest of the
    // prefix and the colon, is ordinary output and stays.
    EXPECT_EQ(strip_resize_markers({"__VELK_RESIZE__:80x24", "a", "__VELK_RESIZE_"}),
              (std::vector<std::string>{"a", "__VELK_RESIZE_"}));
    // A width given as first argument wins, 120 over 80. Without one, the flag decides: true
    // raises a width of 0 to 1, false answers 0 even when 80 is known.
    EXPECT_EQ(history_columns(std::nullopt, true, 0), 1);
    EXPECT_EQ(history_columns(std::nullopt, false, 80), 0);
    EXPECT_EQ(history_columns(120, true, 80), 120);
}

TEST(AttachmentNames, AreMadeSafe) {
    // A name left with nothing but dots and underscores falls back to "attachment". Replacement
    // goes by character, not by byte: é takes two bytes in UTF-8 but gives one underscore. A
    // leading underscore is dropped while a leading dot is kept, so "_.env" becomes ".env".
    const std::pair<std::string, std::string> cases[] = {
        {"", "attachment"},
        {"...", "attachment"},
        {"___", "attachment"},
        {"._", "attachment"},
        {"../../notes.txt", ".._notes.txt"},
        {"résumé.pdf", "r_sum_.pdf"},
        {"a b.txt", "a_b.txt"},
        {"_.env", ".env"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_attachment_name(in), want) << in;
}

TEST(AttachmentFiles, NeverOverwriteAndPickTheNextFreeName) {
    test::TempDir dir;
    // Neither directory is created here, so the first write has to make both.
    const auto d = dir.path() / "attachments" / "s";
    const auto room = make_attachment_room();
    auto name = [&](const std::string& safe) {
        return write_session_attachment(*room, d, safe, {'x'}).filename().string();
    };
    EXPECT_EQ(name("a.txt"), "a.txt");
    // Numbering starts at 2 and goes before the last extension only, hence "backup.tar-2.gz"
    // below. The dot that opens ".env" starts no extension, so its number goes at the end.
    EXPECT_EQ(name("a.txt"), "a-2.txt");
    EXPECT_EQ(name("a.txt"), "a-3.txt");
    EXPECT_EQ(name("backup.tar.gz"), "backup.tar.gz");
    EXPECT_EQ(name("backup.tar.gz"), "backup.tar-2.gz");
    EXPECT_EQ(name(".env"), ".env");
    EXPECT_EQ(name(".env"), ".env-2");
    EXPECT_EQ(test::read_file(d / "a.txt"), "x");
    // Empty content is still an attachment: a file of zero bytes is created.
    auto empty = write_session_attachment(*room, d, "empty", {});
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

TEST(Export, FileNameAndTimeText) {
    const auto t = parse_rfc3339("2025-03-07T09:05:02.250Z");
    using sessions::export_file_name;
    using sessions::export_time_text;
    EXPECT_EQ(export_file_name(std::string("build api docs"), t), "build-api-docs_2025-03-07.txt");
    // A missing name becomes "session", but an empty one is used as it is, so that file name
    // starts with the underscore before the date.
    EXPECT_EQ(export_file_name(std::nullopt, t), "session_2025-03-07.txt");
    // Blanks are replaced one by one and not as a run: two blanks give two dashes.
    EXPECT_EQ(export_file_name(std::string("a  b/c"), t), "a--b/c_2025-03-07.txt");
    EXPECT_EQ(export_file_name(std::string(""), t), "_2025-03-07.txt");
    // The fraction is shown in groups of three digits, as many as it needs: 250 ms keeps its
    // trailing zero, a whole second shows no fraction, and one microsecond takes six digits.
    EXPECT_EQ(export_time_text(t), "2025-03-07 09:05:02.250 UTC");
    EXPECT_EQ(export_time_text(parse_rfc3339("2025-03-07T09:05:02Z")), "2025-03-07 09:05:02 UTC");
    EXPECT_EQ(export_time_text(parse_rfc3339("2025-03-07T09:05:02.000001Z")), "2025-03-07 09:05:02.000001 UTC");
}

// A terminal's chunks end wherever a read ended; the export is cut at the text's own line ends.
TEST(Export, TerminalChunksBecomeWholeLines) {
    // Chunks are joined before they are cut, so "2" and "4" on either side of a chunk border give
    // "24". The cut is at "\n" and takes a "\r" right before it along; a "\r" elsewhere stays in
    // the line. Unfinished text at the end, such as a prompt, counts as a line.
    struct Case {
        std::vector<std::string> chunks;
        // When false, everything up to the first line end is left out, which leaves nothing if
        // there is no line end at all.
        bool starts_text_line;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {{"1\r\n2", "4\r\n59\r\n"}, true, {"1", "24", "59"}},
        {{"$ ls\r\na b\r\n$ "}, true, {"$ ls", "a b", "$ "}},
        {{"1\r\n", "__VELK_RESIZE__:100x30", "2\r\n"}, true, {"1", "2"}},
        // The oldest chunk kept began inside a line: that line is left out.
        {{"9\r\n60\r\n", "61\r\n"}, false, {"60", "61"}},
        {{"no line end"}, false, {}},
        {{"a\rb\n", "\n"}, true, {"a\rb", ""}},
        {{}, true, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sessions::terminal_text_lines(c.chunks, c.starts_text_line), c.want);
}

TEST(RunAsFailure, ExcerptKeepsHeadAndTailOnCharacterBoundaries) {
    // Output of white space alone counts as no output and selects the other message, which has no
    // excerpt.
    EXPECT_EQ(run_as_failure_message("bob", "host", "  \n "),
              "the run-as-user wrapper for `bob` exited immediately on host - the session could not start");
    EXPECT_EQ(run_as_failure_message("bob", "host", " su: no such user\n"),
              "run-as-user `bob` failed to start the session on host: su: no such user");
    // Every Unicode white space is trimmed, not only the ASCII and Latin-1 ones.
    EXPECT_EQ(run_as_failure_message("bob", "host", "\u3000su: no such user\u2028"),
              "run-as-user `bob` failed to start the session on host: su: no such user");
    // 2048 bytes is the longest text quoted whole.
    const std::string whole(2048, 'a');
    EXPECT_EQ(run_as_failure_message("u", "h", whole), "run-as-user `u` failed to start the session on h: " + whole);
    // 511 + 2 + 1536 = 2049 bytes, one too many. The é occupies bytes 511 and 512, so a head of
    // 512 bytes would split it; the head must stop at 511.
    std::string text = std::string(511, 'a') + "\xc3\xa9" + std::string(2049 - 513, 'b');
    auto m = run_as_failure_message("u", "h", text);
    // The first ": " ends the fixed prefix, since neither "u" nor "h" contains one.
    auto excerpt = m.substr(m.find(": ") + 2);
    EXPECT_EQ(excerpt.find_first_not_of('a'), 511u);
    EXPECT_EQ(excerpt[511], '\n');
    EXPECT_NE(excerpt.find("\n\u2026\n"), std::string::npos);
    // The 5 is the separator: two line feeds and the three UTF-8 bytes of the ellipsis.
    EXPECT_LE(excerpt.size(), 512 + 1536 + 5u);
}

}  // namespace
}  // namespace velk::sessions
