// The chat store on a real database: lines appended together keep their order, and whether a
// chat is working and when it last answered follow its transcript, whatever way the agent wrote
// the line's type; a peer's copy counts as a change exactly when storing it changes the chat.
#include <gtest/gtest.h>

#include <functional>

#include "daemon/chats/chat_store.hpp"
#include "daemon/db/database.hpp"
#include "support/test_support.hpp"
#include "wire/json_text.hpp"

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
        {"asked",
         wire::AgentProvider::Claude,
         {R"({"type":"velk_user"})", R"({"type":"assistant","text":"result"})"},
         true,
         -1},
        {"answered",
         wire::AgentProvider::Claude,
         {R"({"type":"velk_user"})", R"({"type":"result"})", "noise"},
         false,
         1},
        {"asked again",
         wire::AgentProvider::Claude,
         {R"({"type":"velk_user"})", R"({"type":"result"})", R"({"type":"velk_user"})", R"({"type":"stream_event"})"},
         true,
         1},
        {"escaped ending",
         wire::AgentProvider::Claude,
         {R"({"type":"velk_user"})", R"({"type":"res\u0075lt"})"},
         false,
         1},
        {"escaped user",
         wire::AgentProvider::Claude,
         {R"({"type":"result"})", R"({"type":"velk\u005fuser"})"},
         true,
         0},
        {"another provider's ending",
         wire::AgentProvider::Claude,
         {R"({"type":"velk_user"})", R"({"type":"turn.completed"})"},
         true,
         -1},
        {"codex", wire::AgentProvider::Codex, {R"({"type":"velk_user"})", R"({"type":"turn.completed"})"}, false, 1},
    };
    // The cases share one database, each with a chat and a workspace folder of its own, so a
    // chat's state must come from its own lines alone.
    for (const auto& c : cases) {
        NewChat n;
        n.title = c.name;
        n.provider = c.provider;
        n.workspace_dir = (dir.path() / c.name).string();
        const auto chat = db_create_chat(*database, n);
        const auto entries = db_append_chat_lines(*database, chat.id, c.lines);
        // Fatal for the test if it fails, because `answered` is used further down as an index into
        // these entries.
        ASSERT_EQ(entries.size(), c.lines.size()) << c.name;
        // The lines come back exactly as given, "noise" and escapes included, and in the order of
        // the append.
        EXPECT_EQ(db_load_chat_transcript(*database, chat.id), c.lines) << c.name;
        auto loaded = db_load_chat(*database, chat.id);
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_EQ(loaded->is_working, c.working) << c.name;
        if (c.answered < 0) {
            EXPECT_FALSE(loaded->last_answer_at) << c.name;
        } else {
            ASSERT_TRUE(loaded->last_answer_at) << c.name;
            // The answer's time is that of the closing line itself and not of the last line: in
            // "answered" it is entry 1, though "noise" follows as entry 2.
            EXPECT_EQ(*loaded->last_answer_at, entries[static_cast<std::size_t>(c.answered)].recorded_at) << c.name;
        }
    }
}

// The conversation a new agent resumes: none once the provider refused it in the chat's last
// reply (the stored id is cleared then), the stored one otherwise; and a reply left open is
// closed once, with the provider's own ending.
TEST(ChatStore, AConversationRefusedInTheLastReplyIsForgottenAndAnOpenReplyClosedOnce) {
    test::TempDir dir;
    auto database = db::Database::open(dir.path() / "data.sqlite3");
    // The refusal names "s1", the same id that the cases store below, and is itself a "result"
    // line, so it closes the reply like any other ending.
    const std::string refusal = R"({"type":"result","result":"No conversation found with session ID: s1"})";
    // In "refused last" a new question follows the refusal, but no newer reply has ended, so the
    // refusal still counts. In "refusal answered since" a later result shows that the conversation
    // works, and the id is kept.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool stored;
        bool forgotten;
    } cases[] = {
        {"no stored id", {R"({"type":"velk_user"})", refusal}, false, false},
        {"refused last", {R"({"type":"velk_user"})", refusal, R"({"type":"velk_user"})"}, true, true},
        {"refusal answered since",
         {R"({"type":"velk_user"})", refusal, R"({"type":"result","result":"ok"})"},
         true,
         false},
        {"never refused", {R"({"type":"velk_user"})", R"({"type":"result"})"}, true, false},
    };
    // Later than the chats' own stamps, which a stored id must be newer than.
    const SystemTime stored_at = now_utc() + std::chrono::hours(1);
    // Later again than the stored id, so that clearing the id at this time is the newer change of
    // the two.
    const SystemTime at = stored_at + std::chrono::hours(1);
    for (const auto& c : cases) {
        NewChat n;
        n.title = c.name;
        n.workspace_dir = (dir.path() / c.name).string();
        const auto chat = db_create_chat(*database, n);
        db_append_chat_lines(*database, chat.id, c.lines);
        if (c.stored) db_set_chat_conversation_id(*database, chat.id, "s1", stored_at);
        const auto resumable = db_resumable_conversation(*database, chat.id, at);
        EXPECT_EQ(resumable.forgotten, c.forgotten) << c.name;
        // An id comes back only if one was stored and not refused; "no stored id" has a refusal in
        // its transcript but nothing to forget.
        const bool resumed = c.stored && !c.forgotten;
        EXPECT_EQ(resumable.id, resumed ? std::optional<std::string>("s1") : std::nullopt) << c.name;
        // Read from the database again after the call, to show that the forgotten id was cleared
        // there and not just left out of the answer.
        EXPECT_EQ(db_load_chat_conversation_id(*database, chat.id), resumable.id) << c.name;
    }

    NewChat n;
    n.title = "open";
    n.workspace_dir = (dir.path() / "open").string();
    const auto chat = db_create_chat(*database, n);
    db_append_chat_lines(*database, chat.id, {R"({"type":"velk_user"})", R"({"type":"assistant"})"});
    // Returns the line it added together with the chat as it stands afterwards, so a caller sees
    // the chat no longer working without loading it again.
    const auto closed = db_close_open_reply(*database, chat.id, wire::AgentProvider::Claude, "stopped");
    ASSERT_TRUE(closed);
    ASSERT_TRUE(closed->chat);
    EXPECT_FALSE(closed->chat->is_working);
    EXPECT_EQ(db_load_chat_transcript(*database, chat.id).back(), closed->entry.line);
    EXPECT_NE(closed->entry.line.find("stopped"), std::string::npos) << closed->entry.line;
    // The first call's own line has closed the reply, so the second finds nothing open and adds
    // nothing: two lines plus one closing line make three.
    EXPECT_FALSE(db_close_open_reply(*database, chat.id, wire::AgentProvider::Claude, "stopped"));
    EXPECT_EQ(db_load_chat_transcript(*database, chat.id).size(), 3u);
}

// A copy changes a stored chat exactly when storing it would: a snapshot stores only those.
TEST(ChatStore, ACopyCountsAsAChangeOnlyWhenStoringItChangesTheChat) {
    using namespace std::chrono_literals;
    // A fixed moment that the copies' stamps are set from, so older and newer differ by exactly
    // the second a case adds or takes away.
    const SystemTime t0 = SystemTime{} + 1000000h;
    // Each call makes a new id, so a line pushed by a case is one the stored chat does not have
    // yet, not a repeat of a held one.
    auto entry = [](const std::string& line, SystemTime at) {
        return wire::ChatTranscriptEntry{Uuid::new_v4(), at, line};
    };
    wire::ChatRecord base;
    base.id = Uuid::new_v4();
    base.title = "held";
    // All the stamps start equal, so a case can make one part of the chat newer while the others
    // tie with what is held.
    base.created_at = base.metadata_updated_at = base.conversation_updated_at = base.workspace_updated_at =
        base.attachments_updated_at = t0;
    base.transcript = {entry(R"({"type":"velk_user"})", t0)};
    base.workspace_entries = {wire::ChatWorkspaceEntry{"a.md", false, {'a'}, false}};
    // `change` edits a copy of `base`, and `changes` says whether storing that copy should alter
    // what is held. A part is taken over when its stamp is newer, so the title stamped one second
    // before `t0` is ignored. A finished line more counts; a live delta more does not.
    struct Case {
        const char* name;
        std::function<void(wire::ChatRecord&)> change;
        bool changes;
    } cases[] = {
        {"the same copy", [](auto&) {}, false},
        {"a newer title", [&](auto& r) { r.title = "new", r.metadata_updated_at = t0 + 1s; }, true},
        {"an older title", [&](auto& r) { r.title = "old", r.metadata_updated_at = t0 - 1s; }, false},
        {"a newer conversation", [&](auto& r) { r.conversation_id = "c", r.conversation_updated_at = t0 + 1s; }, true},
        {"a newer workspace", [&](auto& r) { r.workspace_entries.clear(), r.workspace_updated_at = t0 + 1s; }, true},
        {"newer attachments", [&](auto& r) { r.attachments_updated_at = t0 + 1s; }, true},
        {"a line more", [&](auto& r) { r.transcript.push_back(entry(R"({"type":"result"})", t0 + 1s)); }, true},
        {"a live delta more", [&](auto& r) { r.transcript.push_back(entry(R"({"type":"stream_event"})", t0 + 1s)); },
         false},
        {"another chat", [&](auto& r) { r.id = Uuid::new_v4(); }, true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto database = db::Database::open(dir.path() / "data.sqlite3");
        ASSERT_EQ(db_upsert_replicated_chat(*database, base, dir.path().string()), ReplicatedChatStore::created);
        auto copy = base;
        c.change(copy);
        // The chat's info and its full record as one text, so a change in either shows. For
        // "another chat" the id is not stored yet and the text is empty until the copy is.
        auto held = [&] {
            auto info = db_load_chat(*database, copy.id);
            auto record = db_load_chat_record(*database, copy.id);
            return (info ? wire::to_json_text(*info) : "") + (record ? wire::to_json_text(*record) : "");
        };
        const auto before = held();
        // Asked before the copy is stored, as the answer is a forecast; the comparison after the
        // store then checks it against what really happened.
        EXPECT_EQ(db_replicated_chat_changes(*database, copy), c.changes) << c.name;
        db_upsert_replicated_chat(*database, copy, dir.path().string());
        EXPECT_EQ(held() != before, c.changes) << c.name;

        // Nothing changes a chat removed here.
        copy.metadata_updated_at += 1h;
        copy.transcript.push_back(entry(R"({"type":"result"})", t0 + 1h));
        // The first removal finds the chat and the second has nothing left to remove. The copy is
        // by now stamped later than the removal's `t0` and has a further line, yet it is neither a
        // change nor stored again.
        EXPECT_TRUE(db_remove_replicated_chats(*database, {{copy.id, t0}})) << c.name;
        EXPECT_FALSE(db_remove_replicated_chats(*database, {{copy.id, t0}})) << c.name;
        EXPECT_FALSE(db_replicated_chat_changes(*database, copy)) << c.name;
        EXPECT_EQ(db_upsert_replicated_chat(*database, copy, dir.path().string()), ReplicatedChatStore::refused)
            << c.name;
    }
}

}  // namespace
}  // namespace velk::chats
