// The chat store on a real database: lines appended together keep their order, and whether a
// chat is working and when it last answered follow its transcript, whatever way the agent wrote
// the line's type.
#include <gtest/gtest.h>

#include "daemon/chats/chat_store.hpp"
#include "daemon/db/database.hpp"
#include "support/test_support.hpp"

namespace velk::chats {
namespace {

TEST(ChatStore, ReplyStateFollowsTheTranscript) {
    test::TempDir dir;
    auto database = db::Database::open(dir.path() / "data.sqlite3");
    struct Case {
        const char* name;
        wire::AgentProvider provider;
        std::vector<std::string> lines;
        bool working;
        // Index of the line whose time is the last answer; -1 for none.
        int answered;
    } cases[] = {
        {"empty", wire::AgentProvider::Claude, {}, false, -1},
        {"asked", wire::AgentProvider::Claude, {R"({"type":"velk_user"})", R"({"type":"assistant","text":"result"})"}, true, -1},
        {"answered", wire::AgentProvider::Claude, {R"({"type":"velk_user"})", R"({"type":"result"})", "noise"}, false, 1},
        {"asked again", wire::AgentProvider::Claude,
         {R"({"type":"velk_user"})", R"({"type":"result"})", R"({"type":"velk_user"})", R"({"type":"stream_event"})"}, true, 1},
        {"escaped ending", wire::AgentProvider::Claude, {R"({"type":"velk_user"})", R"({"type":"res\u0075lt"})"}, false, 1},
        {"escaped user", wire::AgentProvider::Claude, {R"({"type":"result"})", R"({"type":"velk\u005fuser"})"}, true, 0},
        {"another provider's ending", wire::AgentProvider::Claude, {R"({"type":"velk_user"})", R"({"type":"turn.completed"})"},
         true, -1},
        {"codex", wire::AgentProvider::Codex, {R"({"type":"velk_user"})", R"({"type":"turn.completed"})"}, false, 1},
    };
    for (const auto& c : cases) {
        NewChat n;
        n.title = c.name;
        n.provider = c.provider;
        n.workspace_dir = (dir.path() / c.name).string();
        const auto chat = db_create_chat(*database, n);
        const auto entries = db_append_chat_lines(*database, chat.id, c.lines);
        ASSERT_EQ(entries.size(), c.lines.size()) << c.name;
        EXPECT_EQ(db_load_chat_transcript(*database, chat.id), c.lines) << c.name;
        auto loaded = db_load_chat(*database, chat.id);
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_EQ(loaded->is_working, c.working) << c.name;
        if (c.answered < 0) {
            EXPECT_FALSE(loaded->last_answer_at) << c.name;
        } else {
            ASSERT_TRUE(loaded->last_answer_at) << c.name;
            EXPECT_EQ(*loaded->last_answer_at, entries[static_cast<std::size_t>(c.answered)].recorded_at) << c.name;
        }
    }
}

}  // namespace
}  // namespace velk::chats
