// Root's own agent runs only in a workspace that is root's alone: an agent reads whatever its
// workspace holds and runs what it configures (instructions, settings, hooks and skills at any
// depth, and through git what each repository's configuration names), so one entry another
// account owns or may write anywhere there, or where a link there leads, keeps it from starting,
// and keeps a running one from being given its next turn.
#include "e2e/roots_workspace_fixture.hpp"

namespace velk::test::teams {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Kind = wire::ServerMessage::Kind;

class RootsWorkspace : public RootsFolders {
protected:
    static cm::CreateChat chat_in(const fs::path& ws) { return create_chat(ws); }
    // The chat's next push that holds `needle`, within a minute.
    static bool answered(TypedClient& c, const Uuid& chat, const std::string& needle) {
        return c
            .next<sm::ChatHistory>(
                [&](const sm::ChatHistory& h) {
                    if (h.chat.id != chat) return false;
                    for (const auto& l : h.lines)
                        if (l.find(needle) != std::string::npos) return true;
                    return false;
                },
                std::chrono::seconds(60))
            .has_value();
    }
};

TEST_F(RootsWorkspace, OneEntryAnotherAccountControlsAnywhereKeepsRootsAgentFromStarting) {
    const std::string owner = "its owner " + user_;
    struct Shape {
        std::string name;
        // Arranges the workspace; the entry the refusal names.
        std::function<fs::path(const fs::path& ws)> arrange;
        std::string who;
    };
    const std::vector<Shape> shapes{
        {"their CLAUDE.local.md", [&](const fs::path& ws) { return theirs(ws / "CLAUDE.local.md"); }, owner},
        {"their opencode.json", [&](const fs::path& ws) { return theirs(ws / "opencode.json"); }, owner},
        {"their .git with its config",
         [&](const fs::path& ws) {
             give(ws / ".git" / "config");
             give(ws / ".git");
             return ws / ".git";
         },
         owner},
        {"their GEMINI.md", [&](const fs::path& ws) { return theirs(ws / "GEMINI.md"); }, owner},
        {"their skill in root's .claude",
         [&](const fs::path& ws) { return theirs(ws / ".claude" / "skills" / "x" / "SKILL.md"); }, owner},
        {"their docs/notes.md", [&](const fs::path& ws) { return theirs(ws / "docs" / "notes.md"); }, owner},
        {"root's file every account may write",
         [&](const fs::path& ws) { return roots(ws / "TODO.md", "root's\n", 0666); }, "every account"},
        // One name away from those.
        {"their file five folders down",
         [&](const fs::path& ws) { return theirs(ws / "src" / "a" / "b" / "c" / "d" / "notes.md"); }, owner},
        {"root's link out of the workspace to their file",
         [&](const fs::path& ws) {
             fs::create_symlink(theirs_ / "notes.md", ws / "NOTES.md");
             return theirs_;
         },
         owner},
        {"root's link to a folder of root's outside, holding their skill",
         [&](const fs::path& ws) {
             const fs::path outside = dir.path() / ("skills-for-" + ws.filename().string());
             fs::create_directories(outside);
             theirs(outside / "x" / "SKILL.md");
             fs::create_directories(ws / ".codex" / "skills");
             fs::create_symlink(outside, ws / ".codex" / "skills" / "shared");
             return ws / ".codex" / "skills" / "shared" / "x" / "SKILL.md";  // named as the agent reaches it
         },
         owner},
        {"root's folder their group may write",
         [&](const fs::path& ws) {
             fs::create_directories(ws / "docs");
             EXPECT_EQ(::chown((ws / "docs").c_str(), 0, account_->gid()), 0);
             EXPECT_EQ(::chmod((ws / "docs").c_str(), 0775), 0);
             return ws / "docs";
         },
         "the members of group " + user_ + " (" + user_ + ")"},
        {"a hooks folder of theirs named in root's .git/config",
         [&](const fs::path& ws) {
             fs::create_directories(theirs_ / "hooks");
             give(theirs_ / "hooks");
             git_config(ws, "core.hooksPath", (theirs_ / "hooks").string());
             return theirs_;
         },
         owner},
        {"a file of theirs root's .git/config includes",
         [&](const fs::path& ws) {
             const fs::path included = theirs(theirs_ / "gitconfig");
             git_config(ws, "include.path", included.string());
             return theirs_;
         },
         owner},
    };
    start_daemon();
    auto c = connect_typed();
    int n = 0;
    for (const auto& shape : shapes) {
        const fs::path ws = roots_workspace("ws" + std::to_string(++n));
        const fs::path entry = shape.arrange(ws);
        auto reply = answer_to(*c, chat_in(ws), Kind::ChatCreated);
        ASSERT_TRUE(reply) << shape.name;
        const auto* refused = reply->get_if<sm::Error>();
        if (!refused) {
            ADD_FAILURE() << shape.name << ": " << wire::serialize_server_message(*reply);
            continue;
        }
        EXPECT_NE(refused->message.find(refusal("the chat's agent was not started", ws, entry, shape.who)),
                  std::string::npos)
            << shape.name << ": " << refused->message;
    }
    // No agent ran, and no chat was kept half made.
    std::ifstream in(log_path_);
    std::string line;
    EXPECT_FALSE(std::getline(in, line)) << line;
    EXPECT_TRUE(request<sm::ChatList>(*c, wire::ClientMessage(wire::ClientMessage::Kind::ListChats)).chats.empty());

    // Root's own repository, links within it and to root's own files outside included, keeps
    // root's agent, with the daemon's token.
    const fs::path own = roots_workspace("own");
    fs::create_symlink("README.md", own / "CLAUDE.md");
    fs::create_symlink("/etc/passwd", own / "accounts.txt");
    roots(own / ".claude" / "skills" / "x" / "SKILL.md");
    const Uuid chat = reply_to<sm::ChatCreated>(*c, chat_in(own)).chat.id;
    c->send(cm::SendChatMessage{chat, "hello", {}, {}});
    const auto agent = process_with("VELK_CHAT_ID", chat.to_string(), 0);
    ASSERT_TRUE(agent) << daemon->stderr_text();
    EXPECT_EQ(agent->value("VELK_TOKEN"), kToken);
}

// The workspace may change while root's agent runs: each turn is judged again before the agent
// is given it, and one refused leaves the chat as it was, for the next to go on once the
// workspace is root's alone again.
TEST_F(RootsWorkspace, EachTurnOfRootsAgentIsJudgedOnTheWorkspaceAsItIsThen) {
    const fs::path ws = roots_workspace("ws");
    start_daemon();
    auto c = connect_typed();
    const Uuid chat = reply_to<sm::ChatCreated>(*c, chat_in(ws)).chat.id;
    c->send(cm::SendChatMessage{chat, "first", {}, {}});
    ASSERT_TRUE(answered(*c, chat, "done: first")) << daemon->stderr_text();
    ASSERT_TRUE(find_process("VELK_CHAT_ID", chat.to_string(), 0)) << "root's agent is not running";

    struct Change {
        std::string name;
        std::function<fs::path()> make;  // the entry the refusal names
        std::function<void()> undo;
        std::string who;
    };
    const fs::path deep = ws / "docs" / "later" / "plan.md";
    const std::vector<Change> changes{
        {"their file put deep in it", [&] { return theirs(deep); }, [&] { fs::remove(deep); }, "its owner " + user_},
        {"root's file opened to every account",
         [&] {
             EXPECT_EQ(::chmod((ws / "README.md").c_str(), 0666), 0);
             return ws / "README.md";
         },
         [&] { ::chmod((ws / "README.md").c_str(), 0644); }, "every account"},
    };
    int turn = 0;
    for (const auto& change : changes) {
        const fs::path entry = change.make();
        const std::string text = "refused-" + std::to_string(++turn);
        auto reply = answer_to(*c, cm::SendChatMessage{chat, text, {}, {}}, Kind::Error);
        ASSERT_TRUE(reply) << change.name;
        const auto* refused = reply->get_if<sm::Error>();
        ASSERT_TRUE(refused) << change.name;
        EXPECT_NE(refused->message.find(refusal("the message was not sent to the chat's agent", ws, entry, change.who)),
                  std::string::npos)
            << change.name << ": " << refused->message;
        change.undo();
        const std::string next = "again-" + std::to_string(turn);
        c->send(cm::SendChatMessage{chat, next, {}, {}});
        ASSERT_TRUE(answered(*c, chat, "done: " + next)) << change.name << "\n" << daemon->stderr_text();
    }
    // The refused turns never reached the transcript, nor the agent.
    c->send(cm::OpenChat{chat});
    const auto history =
        c->next<sm::ChatHistory>([&](const sm::ChatHistory& h) { return h.chat.id == chat && !h.append; });
    ASSERT_TRUE(history);
    for (const auto& line : history->lines) EXPECT_EQ(line.find("refused-"), std::string::npos) << line;
}

}  // namespace
}  // namespace velk::test::teams
