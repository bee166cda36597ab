// Saving, listing and deleting documents, and status, discovery and apply against a real disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_docs/doc_fixtures.hpp"
#include "daemon/agent_docs/agent_doc_service.hpp"
#include "daemon/agent_docs/agent_doc_store.hpp"
#include "daemon/agent_docs/agent_doc_tables.hpp"
#include "daemon/db/database.hpp"
#include "support/single_reply.hpp"
#include "support/test_support.hpp"

namespace velk::agent_docs {
namespace {

namespace fs = std::filesystem;
namespace sm = wire::server_message;
using velk::test::read_file;
using velk::test::TempDir;

wire::AgentDocTarget target(std::string key, std::string rel, std::string content, bool enabled = true) {
    return wire::AgentDocTarget{std::move(key), std::move(rel), std::move(content), enabled};
}

// Builds a document whose id and scope agree, which is the first thing a save checks. Tests start
// from this and spoil one field at a time.
wire::AgentDocRecord user_doc(std::vector<wire::AgentDocTarget> targets) {
    wire::AgentDocRecord doc;
    doc.id = user_agent_doc_id();
    doc.scope = user_scope();
    doc.targets = std::move(targets);
    return doc;
}

// Gives the message of an error and the bracketed kind of another reply, so that one expected
// string serves accepted and refused cases.
std::string error_of(const auto& answer) {
    const wire::ServerMessage& m = test::single_reply(answer);
    if (const auto* e = m.get_if<sm::AgentDocError>()) return e->message;
    return "<" + std::string(m.kind_name()) + ">";
}

class DocServiceTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::shared_ptr<db::Database> db = db::Database::open(tmp.path() / "data.sqlite3");
    fs::path home = tmp.path() / "home";
    void SetUp() override { fs::create_directories(home); }
};

TEST_F(DocServiceTest, SaveChecksIdThenEachTargetInOrder) {
    const Uuid project = Uuid::new_v4();
    const std::string big(AGENT_DOC_MAX_BYTES + 1, 'x');
    struct Case {
        wire::AgentDocRecord doc;
        std::string error;
    };
    // The target "nope" is unknown as well, yet the id error is expected: the id is checked before
    // the targets are looked at.
    auto wrong_id = user_doc({target("nope", "x", "")});
    wrong_id.id = Uuid::new_v4();
    // The same target is used twice: "cursor" is known in a project scope and unknown in the user
    // scope. A project's document has the project's id as its own.
    auto project_doc = user_doc({target("cursor", ".cursorrules", "")});
    project_doc.scope = project_scope(project);
    project_doc.id = project;
    // Keys are matched with their case, and a path must be spelled exactly as expected for its
    // key, so "./.claude/CLAUDE.md" is refused although it names the same file. Content of exactly
    // 262144 bytes passes, one byte more does not, and a document without targets can be saved.
    const Case cases[] = {
        {wrong_id, "agent doc id does not match its scope"},
        {user_doc({target("claude", ".claude/CLAUDE.md", ""), target("claude", ".claude/CLAUDE.md", "")}),
         "duplicate agent doc target 'claude'"},
        {user_doc({target("Claude", ".claude/CLAUDE.md", "")}), "unknown agent doc target 'Claude'"},
        {user_doc({target("cursor", ".cursorrules", "")}), "unknown agent doc target 'cursor'"},
        {user_doc({target("claude", "CLAUDE.md", "")}), "invalid path for agent doc target 'claude'"},
        {user_doc({target("claude", "./.claude/CLAUDE.md", "")}), "invalid path for agent doc target 'claude'"},
        {user_doc({target("codex", ".codex/AGENTS.md", big)}), "agent doc target 'codex' exceeds 262144 bytes"},
        {user_doc({target("codex", ".codex/AGENTS.md", std::string(AGENT_DOC_MAX_BYTES, 'x'))}), "<AgentDocSaved>"},
        {user_doc({}), "<AgentDocSaved>"},
        {project_doc, "<AgentDocSaved>"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(handle_save_agent_doc(*db, c.doc)), c.error);
    // Three saves succeed but two rows remain: both user documents share one id, so the empty one
    // replaced the other.
    EXPECT_EQ(db_list_agent_docs(*db).size(), 2u);
}

TEST_F(DocServiceTest, SaveKeepsCreatedAtAndDeleteIsIdempotent) {
    auto doc = user_doc({target("claude", ".claude/CLAUDE.md", "one")});
    // Stamps sent by the client are not kept. The epoch values given here must be gone from the
    // first reply.
    doc.created_at = doc.updated_at = SystemTime{};
    auto first = handle_save_agent_doc(*db, doc).get_if<sm::AgentDocSaved>()->doc;
    EXPECT_NE(first.created_at, SystemTime{});
    // The same document is sent again, still with the epoch in it, so the creation time that comes
    // back can only be the stored one.
    auto second = handle_save_agent_doc(*db, doc).get_if<sm::AgentDocSaved>()->doc;
    EXPECT_EQ(second.created_at, first.created_at);
    // Not strictly greater, since two saves may fall within one tick of the clock.
    EXPECT_GE(second.updated_at, first.updated_at);
    auto stored = db_load_agent_doc(*db, doc.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->targets.front().content, "one");
    EXPECT_EQ(stored->updated_at, second.updated_at);

    EXPECT_TRUE(handle_delete_agent_doc(*db, doc.id).get_if<sm::AgentDocDeleted>());
    // The row is already gone, and the answer is the same as for the first delete.
    EXPECT_TRUE(handle_delete_agent_doc(*db, doc.id).get_if<sm::AgentDocDeleted>());
    EXPECT_TRUE(handle_list_agent_docs(*db).get_if<sm::AgentDocs>()->docs.empty());
}

// Trailing CR and LF characters are dropped in whatever mix they come, then one line feed is
// added. Where nothing is left, as for "\r\n", the result is empty and gets no line feed.
TEST(RenderAgentDoc, EndsInExactlyOneLineFeed) {
    EXPECT_EQ(render_agent_doc_content("a\r\n\n\r"), "a\n");
    EXPECT_EQ(render_agent_doc_content("a"), "a\n");
    EXPECT_EQ(render_agent_doc_content("\r\n"), "");
    EXPECT_EQ(render_agent_doc_content(""), "");
}

TEST_F(DocServiceTest, ApplyWritesEnabledSelectedTargetsAndStatusFollowsTheDisk) {
    auto doc =
        user_doc({target("claude", ".claude/CLAUDE.md", "hello\r\n\r\n"), target("codex", ".codex/AGENTS.md", "codex"),
                  target("gemini", ".gemini/GEMINI.md", "off", false)});
    const std::string root = home.string();

    // An empty selection means no targets, while nullopt further down means all enabled ones. The
    // two must not be taken for each other.
    auto none = write_agent_doc_targets("standalone", doc, root, std::vector<std::string>{});
    EXPECT_TRUE(none.get_if<sm::AgentDocApplied>()->results.empty());

    auto status = compute_agent_doc_status("standalone", doc, root).get_if<sm::AgentDocStatus>()->targets;
    // Status lists the disabled target too, whereas apply leaves it out of its results altogether.
    ASSERT_EQ(status.size(), 3u);
    for (const auto& t : status) EXPECT_EQ(t.state, wire::AgentDocTargetState::Missing);

    auto applied =
        write_agent_doc_targets("standalone", doc, root, std::nullopt).get_if<sm::AgentDocApplied>()->results;
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_TRUE(applied[0].written);
    EXPECT_EQ(applied[0].abs_path, root + "/.claude/CLAUDE.md");
    EXPECT_EQ(read_file(home / ".claude/CLAUDE.md"), "hello\n");
    EXPECT_EQ(read_file(home / ".codex/AGENTS.md"), "codex\n");
    EXPECT_FALSE(fs::exists(home / ".gemini"));

    status = compute_agent_doc_status("standalone", doc, root).get_if<sm::AgentDocStatus>()->targets;
    // The stored text ends in two CRLFs and the disk in one line feed, so the comparison must be
    // with the rendered content. Comparing the stored text would report a difference right after
    // each apply.
    EXPECT_EQ(status[0].state, wire::AgentDocTargetState::InSync);
    EXPECT_EQ(status[1].state, wire::AgentDocTargetState::InSync);
    EXPECT_FALSE(status[2].enabled);

    put(home / ".codex/AGENTS.md", "codex");  // the raw content, without the final line feed
    status = compute_agent_doc_status("standalone", doc, root).get_if<sm::AgentDocStatus>()->targets;
    // One missing line feed is a difference: the disk has "codex", the rendered content is
    // "codex\n".
    EXPECT_EQ(status[1].state, wire::AgentDocTargetState::Diverged);
    EXPECT_EQ(status[1].current.value_or(""), "codex");

    // Of the three names, "gemini" is disabled and "zzz" does not exist. Both are passed over
    // without an error entry, which leaves one result.
    auto only_codex = write_agent_doc_targets("n", doc, root, std::vector<std::string>{"codex", "gemini", "zzz"});
    ASSERT_EQ(only_codex.get_if<sm::AgentDocApplied>()->results.size(), 1u);

    // The path is spoiled in a copy that was never saved, so it bypasses the check made on saving.
    // Status then fails as a whole, while apply reports the bad target in its own result.
    auto unsafe = doc;
    unsafe.targets[0].rel_path = "../escape.md";
    EXPECT_EQ(error_of(compute_agent_doc_status("n", unsafe, root)), "unsafe target path '../escape.md'");
    auto res = write_agent_doc_targets("n", unsafe, root, std::nullopt).get_if<sm::AgentDocApplied>()->results;
    EXPECT_EQ(res[0].error.value_or(""), "unsafe target path '../escape.md'");
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.md"));

    // A root that cannot be opened concerns all targets, so it is one error for the request and
    // not a result for each target.
    EXPECT_EQ(error_of(write_agent_doc_targets("n", doc, (tmp.path() / "missing").string(), std::nullopt)),
              "cannot open managed scope root: No such file or directory (os error 2)");
}

TEST_F(DocServiceTest, LinksLeadingOutAreReportedAndNeverWrittenThrough) {
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    put(outside / "theirs.md", "theirs\n");
    fs::create_symlink(outside, home / ".claude");
    fs::create_symlink(outside / "theirs.md", home / ".codex");  // not a directory at all
    // One target lies behind the link and one does not, to show that the refusal of the first does
    // not keep the second from being written.
    auto doc = user_doc({target("claude", ".claude/CLAUDE.md", "mine"), target("gemini", ".gemini/GEMINI.md", "g")});

    auto results =
        write_agent_doc_targets("n", doc, home.string(), std::nullopt).get_if<sm::AgentDocApplied>()->results;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].written);
    // A search from position 0 that returns 0 means "starts with". The system's own error text
    // follows this prefix and is left open.
    EXPECT_EQ(results[0].error.value_or("").rfind(
                  "write destination is outside the managed scope or cannot be opened safely: ", 0),
              0u);
    EXPECT_TRUE(results[1].written);
    EXPECT_FALSE(fs::exists(outside / "CLAUDE.md"));

    auto files =
        find_agent_doc_files(user_scope(), "standalone", home.string()).get_if<sm::AgentDocDiscovered>()->files;
    // Discovery answers with a fixed set of places for the scope, present on disk or not: four for
    // a user, eight for a project. Index 2 is the Gemini file, which the apply above has just
    // written.
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].key, "claude");
    EXPECT_FALSE(files[0].exists);
    EXPECT_EQ(files[0].apply_blocked_reason.value_or(""), "write destination resolves outside the managed scope");
    EXPECT_TRUE(files[2].exists);
    EXPECT_EQ(files[2].content.value_or(""), "g\n");
    EXPECT_EQ(find_agent_doc_files(project_scope(Uuid::new_v4()), "n", home.string())
                  .get_if<sm::AgentDocDiscovered>()
                  ->files.size(),
              8u);

    // A dangling link in place of the file: not there, but its target is shown.
    fs::remove(home / ".gemini" / "GEMINI.md");
    // The parent directory is real this time and the file is the link, which gives another reason
    // than the one for a linked directory.
    fs::create_symlink("/nonexistent/GEMINI.md", home / ".gemini" / "GEMINI.md");
    files = find_agent_doc_files(user_scope(), "standalone", home.string()).get_if<sm::AgentDocDiscovered>()->files;
    EXPECT_FALSE(files[2].exists);
    EXPECT_EQ(files[2].symlink_target.value_or(""), "/nonexistent/GEMINI.md");
    EXPECT_EQ(files[2].apply_blocked_reason.value_or(""), "symbolic link target resolves outside the managed scope");
}

}  // namespace
}  // namespace velk::agent_docs
