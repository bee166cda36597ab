// A chat's agent in an account's folder follows the rule of the daemon's other programs there: a
// root velkd runs it as the account its project names for this node, else as the account whose
// folder it is, with a token scoped to the chat; an agent of root's own is never started where
// another account could change what it runs (the MCP servers the daemon hands it among them).
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include "e2e/teams_fixture.hpp"

namespace velk::test::teams {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Kind = wire::ServerMessage::Kind;
using namespace std::chrono_literals;

// A server the account defines for its folder: root must never run its command.
const std::string kTheirServer = R"({"mcpServers":{"theirs":{"command":"/tmp/their-command","args":[]}}})";

class ChatAccount : public TeamsRunAs {
protected:
    void SetUp() override {
        TeamsRunAs::SetUp();
        if (IsSkipped()) return;
        // The account reaches its folder and the agent's copy through the test's directory, which
        // it may not change: a workspace of root's in it is root's alone.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    }
    // A folder of the account's, holding its MCP servers.
    fs::path their_folder() {
        const fs::path theirs = dir.path() / "theirs";
        fs::create_directories(theirs);
        write_file(theirs / ".mcp.json", kTheirServer);
        for (const auto& p : {theirs, theirs / ".mcp.json"})
            EXPECT_EQ(::chown(p.c_str(), account_->uid(), account_->gid()), 0) << p;
        return theirs;
    }
    std::string node_id() {
        return toml::parse_file(daemon->config_path().string())["cluster"]["node_id"].value<std::string>().value_or("");
    }
    // The chat `request` makes, asked once, and its agent once that message has started it as
    // `uid`.
    std::pair<Uuid, std::optional<Child>> chat_started_as(TypedClient& c, const cm::CreateChat& request, uid_t uid) {
        const Uuid chat = reply_to<sm::ChatCreated>(c, request).chat.id;
        c.send(cm::SendChatMessage{chat, "hello", {}, {}});
        return {chat, process_with("VELK_CHAT_ID", chat.to_string(), uid)};
    }
    static cm::CreateChat chat_in(const fs::path& workspace, const std::optional<Uuid>& project = std::nullopt) {
        auto m = create_chat(workspace);
        m.project_id = project;
        m.mcp_servers = std::vector<std::string>{"theirs"};
        return m;
    }
};

TEST_F(ChatAccount, RunsAsTheAccountItsProjectNamesForThisNodeWithAScopedToken) {
    const fs::path theirs = their_folder();
    start_daemon();
    auto c = connect_typed();
    cm::CreateProject project;
    project.name = "theirs";
    project.working_dir = theirs.string();
    project.run_as_users.emplace_back(node_id(), user_);
    const Uuid id = request<sm::ProjectCreated>(*c, project).project.id;

    const auto [chat, agent] = chat_started_as(*c, chat_in(theirs, id), account_->uid());
    ASSERT_TRUE(agent) << "the chat's agent never ran as " << user_ << "\n" << daemon->stderr_text();
    EXPECT_NE(agent->value("VELK_TOKEN"), kToken);
    EXPECT_EQ(agent->value("VELK_TOKEN").size(), 64u);
    EXPECT_FALSE(find_process("VELK_CHAT_ID", chat.to_string(), 0)) << "an agent of the chat runs as root";
}

TEST_F(ChatAccount, WithNoAccountNamedRunsAsTheAccountWhoseFolderItIs) {
    const fs::path theirs = their_folder();
    start_daemon();
    auto c = connect_typed();
    const auto [chat, agent] = chat_started_as(*c, chat_in(theirs), account_->uid());
    ASSERT_TRUE(agent) << "the chat's agent never ran as " << user_ << "\n" << daemon->stderr_text();
    EXPECT_NE(agent->value("VELK_TOKEN"), kToken);
    EXPECT_EQ(agent->value("VELK_TOKEN").size(), 64u);
    EXPECT_FALSE(find_process("VELK_CHAT_ID", chat.to_string(), 0)) << "an agent of the chat runs as root";

    // A folder of root's alone keeps a chat of root's, with the servers root defined there.
    const fs::path roots = dir.path() / "roots";
    fs::create_directories(roots);
    fs::permissions(roots, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    write_file(roots / ".mcp.json", R"({"mcpServers":{"theirs":{"command":"/bin/roots-own","args":[]}}})");
    const auto [own, root_agent] = chat_started_as(*c, chat_in(roots), 0);
    ASSERT_TRUE(root_agent) << daemon->stderr_text();
    EXPECT_EQ(root_agent->value("VELK_TOKEN"), kToken);
}

// Where the agent would run as root, what another account could change of its workspace keeps
// it from starting, and its .mcp.json is never read into the agent's arguments.
TEST_F(ChatAccount, RootsAgentIsNotStartedWhereAnotherAccountCouldChangeItsWorkspace) {
    struct Shape {
        std::string name;
        std::function<void(const fs::path&)> arrange;
        std::string changeable;  // the entry the refusal names, below the workspace
        std::string who;
    };
    const auto mine = [&](const fs::path& p) {
        ASSERT_EQ(::lchown(p.c_str(), account_->uid(), account_->gid()), 0) << p;
    };
    const std::vector<Shape> shapes{
        {"their .mcp.json in root's folder",
         [&](const fs::path& ws) {
             write_file(ws / ".mcp.json", kTheirServer);
             mine(ws / ".mcp.json");
         },
         ".mcp.json", "its owner " + user_},
        {"root's folder their group may write",
         [&](const fs::path& ws) {
             ASSERT_EQ(::chown(ws.c_str(), 0, account_->gid()), 0);
             ASSERT_EQ(::chmod(ws.c_str(), 0775), 0);
         },
         "", "the members of group"},
        {"their hooks in root's .claude",
         [&](const fs::path& ws) {
             fs::create_directories(ws / ".claude");
             write_file(ws / ".claude" / "settings.json", R"({"hooks":{}})");
             mine(ws / ".claude" / "settings.json");
         },
         ".claude/settings.json", "its owner " + user_},
    };
    start_daemon();
    auto c = connect_typed();
    int n = 0;
    for (const auto& shape : shapes) {
        const fs::path ws = dir.path() / ("ws" + std::to_string(++n));
        fs::create_directories(ws);
        fs::permissions(ws, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
        shape.arrange(ws);
        auto reply = answer_to(*c, chat_in(ws), Kind::ChatCreated);
        ASSERT_TRUE(reply) << shape.name;
        const auto* refused = reply->get_if<sm::Error>();
        ASSERT_TRUE(refused) << shape.name << ": " << wire::serialize_server_message(*reply);
        const fs::path entry = shape.changeable.empty() ? ws : ws / shape.changeable;
        EXPECT_NE(refused->message.find("the chat's agent was not started in " + ws.string() + ": " + entry.string() +
                                        " can be changed by " + shape.who),
                  std::string::npos)
            << shape.name << ": " << refused->message;
    }
    // No agent started, with their command or without.
    std::ifstream in(log_path_);
    std::string line;
    EXPECT_FALSE(std::getline(in, line)) << line;
    ASSERT_TRUE(request<sm::ChatList>(*c, wire::ClientMessage(wire::ClientMessage::Kind::ListChats)).chats.empty());
}

}  // namespace
}  // namespace velk::test::teams
