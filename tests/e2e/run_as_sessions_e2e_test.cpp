// Sessions run as another account (`nobody`), on every way the daemon starts one: a terminal, a
// structured agent, a chat's agent, team members (one assigned by a leader that holds only its
// own token, and both again after a restart) and the OpenRouter backend's commands. Each program
// starts from that account's environment, not the daemon's, and holds a token that does only
// what its tools need; a connection of such a token is pushed nothing it may not read.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/teams_fixture.hpp"
#include "support/stub_http_server.hpp"

namespace velk::test::run_as_sessions {
namespace {

namespace fs = std::filesystem;
using teams::at;
using namespace std::chrono_literals;

const std::string kDaemonSecret = "daemon-only-secret";
const std::string kRouterKey = "sk-daemon-router";
const std::string kNotPermitted = "not permitted for a session token";

using teams::Child;
using teams::find_process;
using teams::process_with;

// The stand-in model: a turn that asks to "write" writes "made.txt" through the file tool; any
// other runs `env` through the command tool, with the descriptors the command holds. Then it
// answers.
StubResponse model(const StubRequest& req) {
    StubResponse r;
    r.content_type = "text/event-stream";
    auto body = json::parse(req.body);
    const auto& messages = body.find("messages")->as_array();
    const bool after_tools = messages.back().find("role")->as_string() == "tool";
    bool write = false;
    for (const auto& m : messages)
        if (m.find("role")->as_string() == "user") write = m.find("content")->as_string() == "write";
    const std::string call = write ? R"("name":"write_file","arguments":"{\"path\":\"made.txt\",\"content\":\"x\"}")"
                                   : R"("name":"run_command","arguments":"{\"command\":\"env; ls -l /proc/self/fd\"}")";
    if (!after_tools)
        r.pieces = {sse_event(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call0","function":{)" + call +
                              "}}]}}]}")};
    r.pieces.push_back(sse_event(R"({"choices":[{"delta":{"content":"done"}}]})"));
    r.pieces.push_back(sse_event("[DONE]"));
    return r;
}

class RunAsSessions : public teams::TeamsE2e {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run sessions as another account";
        const passwd* pw = ::getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no account nobody";
        nobody_uid_ = pw->pw_uid;
        nobody_home_ = pw->pw_dir;
        TeamsE2e::SetUp();
        // The account reaches the stand-in, the repository and the workspaces, and writes the log.
        for (const auto& p : {dir.path(), dir.path() / "bin", repo_}) fs::permissions(p, fs::perms::all);
        std::ofstream(log_path_).flush();
        fs::permissions(log_path_, fs::perms::all);
        model_ = std::make_unique<StubHttpServer>(model);
    }

    // Secrets in the daemon's own environment, a variable of the configured env table, and
    // `nobody` as the account sessions run as.
    void start() {
        VelkdProcess::Options options;
        options.env = {{"AWS_SECRET_ACCESS_KEY", kDaemonSecret},
                       {"OPENROUTER_API_KEY", kRouterKey},
                       {"OPENROUTER_BASE_URL", model_->base_url() + "/api/v1"}};
        start_daemon(options, "default_session_user = \"nobody\"\n", "SESSION_MARK = \"from-config\"\n");
    }

    // The account's own environment and the session's variables: none of the daemon's secrets.
    void expect_account_environment(const Child& child) {
        EXPECT_EQ(child.uid, nobody_uid_);
        EXPECT_FALSE(child.env.contains("AWS_SECRET_ACCESS_KEY")) << child.value("AWS_SECRET_ACCESS_KEY");
        EXPECT_FALSE(child.env.contains("OPENROUTER_API_KEY")) << child.value("OPENROUTER_API_KEY");
        EXPECT_EQ(child.value("HOME"), nobody_home_);
        EXPECT_EQ(child.value("SESSION_MARK"), "from-config");
        EXPECT_EQ(child.value("PELORA_TOKEN"), child.value("VELK_TOKEN"));
    }

    // The token a program holds: never the daemon's, good for `allowed` (answered with
    // `reply`), refused for each of `refused`.
    void expect_confined(const std::string& token, const std::string& allowed, const std::string& reply,
                         std::vector<std::string> refused) {
        EXPECT_NE(token, teams::kToken);
        EXPECT_EQ(token.size(), 64u) << token;
        WsTestClient c(daemon->port(), Scripted{});
        auto result = c.auth(token);
        ASSERT_EQ(json_member(result, "success"), "true") << result;
        EXPECT_FALSE(json_member(result, "cluster_token")) << result;
        refused.insert(refused.end(), {R"({"type":"list_sessions"})", R"({"type":"list_directory","path":"/"})",
                                       R"({"type":"list_teams"})"});
        for (const auto& request : refused) {
            c.send_text(request);
            auto error = c.read_type("error", 15s);
            EXPECT_EQ(error ? json_string(*error, "message").value_or("") : "<no error>", kNotPermitted) << request;
        }
        c.send_text(allowed);
        EXPECT_TRUE(c.read_type(reply, 60s)) << allowed;
    }

    // Claims the session for `c` and hands it one turn.
    void turn(WsTestClient& c, const std::string& session, const std::string& text) {
        c.send_text(R"({"type":"claim_session","session_id":")" + session +
                    R"(","client_name":null,"reclaim_connection_ids":[],"force":true})");
        ASSERT_TRUE(c.next([&](const WsFrame& f) {
            return json_field(f.data, "type") == "session_updated" && f.data.find(session) != std::string::npos &&
                   f.data.find("\"claim_id\"") != std::string::npos;
        }, 60s));
        c.send_text(R"({"type":"send_input","session_id":")" + session + R"(","input":)" + toml_quoted(text) + "}");
    }

    // What the stand-in model was last told a tool gave.
    std::string tool_output() {
        std::string output;
        wait_until([&] {
            for (const auto& r : model_->requests()) {
                auto body = json::parse(r.body);
                const auto& last = body.find("messages")->as_array().back();
                if (last.find("role")->as_string() == "tool") output = last.find("content")->as_string();
            }
            return !output.empty();
        }, 90s);
        return output;
    }

    std::string own_history(const std::string& session) {
        return R"({"type":"get_session_history","session_id":")" + session + "\"}";
    }

    std::string new_session(WsTestClient& c, const std::string& name, const std::string& fields) {
        c.send_text(R"({"type":"new_session","working_dir":)" + toml_quoted(dir.path().string()) + R"(,"name":")" +
                    name + "\"," + fields + "}");
        auto created = c.created_session(name);
        EXPECT_TRUE(created) << "no session " << name;
        return created ? json_field(*created, "id").value_or("") : "";
    }

    uid_t nobody_uid_ = 0;
    std::string nobody_home_;
    std::unique_ptr<StubHttpServer> model_;
};

const std::string kOtherId = "5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e";

TEST_F(RunAsSessions, TerminalAndStructuredSessionsStartFromTheAccountWithTheirOwnToken) {
    start();
    auto c = connect();
    const std::string terminal = new_session(*c, "terminal", R"("mode":"pty","command":"/bin/sh")");
    const std::string agent = new_session(*c, "agent", R"("mode":"sdk")");
    turn(*c, agent, "hello");
    for (const auto& id : {terminal, agent}) {
        auto child = process_with("VELK_SESSION_ID", id, nobody_uid_);
        ASSERT_TRUE(child) << id;
        expect_account_environment(*child);
        expect_confined(child->value("VELK_TOKEN"), own_history(id), "session_history", {own_history(kOtherId)});
    }
}

TEST_F(RunAsSessions, AChatsAgentHoldsATokenForItsChat) {
    start();
    auto c = connect();
    const fs::path workspace = dir.path() / "chat";
    fs::create_directories(workspace);
    fs::permissions(workspace, fs::perms::all);
    auto created = request(*c, create_chat_request(workspace), "chat_created");
    const std::string chat = at(created, "chat.id");
    c->send_text(R"({"type":"send_chat_message","chat_id":")" + chat + R"(","text":"hello","files":[]})");
    auto child = process_with("VELK_CHAT_ID", chat, nobody_uid_);
    ASSERT_TRUE(child);
    expect_account_environment(*child);
    expect_confined(child->value("VELK_TOKEN"), R"({"type":"list_chat_context","chat_id":")" + chat + "\"}",
                    "chat_context_listing",
                    {R"({"type":"list_chats"})", R"({"type":"list_chat_context","chat_id":")" + kOtherId + "\"}",
                     R"({"type":"rename_chat","chat_id":")" + kOtherId + R"(","title":"x"})"});
}

// A chat's attached context of this node is walked and read with the rights of the account its
// agent runs as: the account's link in place of an attached folder of its own, to a folder only
// root may read, shows its agent nothing of it.
TEST_F(RunAsSessions, AChatsContextIsReadWithItsAccountsRights) {
    const fs::path closed = dir.path() / "closed";
    fs::create_directories(closed);
    write_file(closed / "secret", "root's own");
    fs::permissions(closed, fs::perms::owner_all);
    const fs::path theirs = dir.path() / "theirs";
    fs::create_directories(theirs / "notes");
    write_file(theirs / "notes" / "plan.md", "plan");
    for (const auto& p : {theirs, theirs / "notes", theirs / "notes" / "plan.md"})
        ASSERT_EQ(::chown(p.c_str(), nobody_uid_, static_cast<gid_t>(-1)), 0);
    const fs::path workspace = dir.path() / "chat";
    fs::create_directories(workspace);
    fs::permissions(workspace, fs::perms::all);
    start();
    auto c = connect();
    auto created = request(*c, create_chat_request(workspace), "chat_created");
    const std::string chat = at(created, "chat.id");
    request(*c, R"({"type":"add_chat_attachments","chat_id":")" + chat + R"(","items":[{"node_id":null,"node_label":null,"path":)" +
                    toml_quoted((theirs / "notes").string()) + R"(,"kind":"dir"}]})",
            "chat_attachment_statuses");
    c->send_text(R"({"type":"send_chat_message","chat_id":")" + chat + R"(","text":"hello","files":[]})");
    auto child = process_with("VELK_CHAT_ID", chat, nobody_uid_);
    ASSERT_TRUE(child);
    WsTestClient scoped(daemon->port(), Scripted{});
    ASSERT_EQ(json_member(scoped.auth(child->value("VELK_TOKEN")), "success"), "true");
    auto ask = [&](const std::string& json, const std::string& type) {
        scoped.send_text(json);
        auto reply = scoped.next([&](const WsFrame& f) {
            auto t = json_field(f.data, "type");
            return t == type || t == "error";
        }, 60s);
        return reply ? reply->data : std::string("<no reply>");
    };
    const std::string read = R"({"type":"read_chat_context_file","chat_id":")" + chat + R"(","path":)";
    EXPECT_EQ(at(ask(read + toml_quoted((theirs / "notes" / "plan.md").string()) + "}", "chat_context_file"), "content"), "plan");

    // The account puts its link where its folder was.
    fs::rename(theirs / "notes", theirs / "old");
    fs::create_symlink(closed, theirs / "notes");
    ASSERT_EQ(::lchown((theirs / "notes").c_str(), nobody_uid_, static_cast<gid_t>(-1)), 0);
    const std::string secret = ask(read + toml_quoted((theirs / "notes" / "secret").string()) + "}", "chat_context_file");
    EXPECT_EQ(json_field(secret, "type"), "error") << secret;
    EXPECT_EQ(secret.find("root's own"), std::string::npos) << secret;
    const std::string listing = ask(R"({"type":"list_chat_context","chat_id":")" + chat + "\"}", "chat_context_listing");
    EXPECT_EQ(listing.find("secret"), std::string::npos) << listing;
}

TEST_F(RunAsSessions, TeamMembersHoldTokensForTheirTeamAlsoWhenTheLeaderAssignsAndAfterARestart) {
    start();
    auto c = connect();
    auto created = create_team(*c);
    const std::string team = at(created, "team.id");
    const std::string leader = at(created, "leader_session.id");
    auto roster = R"({"type":"get_team_roster","team_id":")" + team + "\"}";
    const std::vector<std::string> other_team{R"({"type":"get_team_roster","team_id":")" + kOtherId + "\"}",
                                              own_history(kOtherId)};
    // The leader's agent gives work to a worker through its team tools, with its own token.
    turn(*c, leader, "assign build the thing");
    std::string worker;
    ASSERT_TRUE(wait_until([&] {
        auto list = json::parse(request(*c, R"({"type":"get_team","team_id":")" + team + "\"}", "team_list"));
        const auto& ids = list.find("teams")->as_array().front().find("worker_session_ids")->as_array();
        if (!ids.empty()) worker = ids.front().as_string();
        return !worker.empty();
    }, 90s));
    std::optional<Child> before;
    for (const auto& id : {leader, worker}) {
        auto child = process_with("VELK_SESSION_ID", id, nobody_uid_);
        ASSERT_TRUE(child) << id;
        expect_account_environment(*child);
        expect_confined(child->value("VELK_TOKEN"), roster, "team_roster", other_team);
        if (id == worker) before = child;
    }

    // Revived after a restart, the worker's new agent holds a new token of the same scope.
    ASSERT_TRUE(daemon->stop());
    ASSERT_TRUE(wait_until([&] { return !find_process("VELK_TOKEN", before->value("VELK_TOKEN")); }, 60s));
    start();
    auto again = connect();
    request(*again, R"({"type":"relay_team_message","team_id":")" + team + R"(","from_session_id":")" + leader +
                        R"(","to_session_id":")" + worker + R"(","payload":"more"})",
            "team_message_delivery");
    auto revived = process_with("VELK_SESSION_ID", worker, nobody_uid_);
    ASSERT_TRUE(revived);
    expect_account_environment(*revived);
    expect_confined(revived->value("VELK_TOKEN"), roster, "team_roster", other_team);
}

TEST_F(RunAsSessions, TheOpenRouterBackendsCommandsRunAsTheAccountWithTheSessionsToken) {
    start();
    auto c = connect();
    const std::string session = new_session(*c, "router", R"("mode":"sdk","provider":"open_router")");
    turn(*c, session, "env");
    const std::string output = tool_output();
    ASSERT_FALSE(output.empty()) << daemon->stderr_text();
    Child child{nobody_uid_, {}};
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) child.env.emplace(line.substr(0, eq), line.substr(eq + 1));
    expect_account_environment(child);
    expect_confined(child.value("VELK_TOKEN"), own_history(session), "session_history", {own_history(kOtherId)});
    // None of the daemon's sockets (its listener, a client's connection) reached the command.
    EXPECT_NE(output.find(" 0 -> "), std::string::npos) << output;
    EXPECT_EQ(output.find("socket:"), std::string::npos) << output;
}

// A member's team files are written with its account's rights: neither the account's link in
// place of the team's folder nor a folder its leader names (with the leader's own token) gets
// root's files in a directory only root may write.
TEST_F(RunAsSessions, TeamFilesOfAMemberAreWrittenWithItsAccountsRights) {
    const fs::path closed = dir.path() / "closed";
    fs::create_directories(closed / "linked");
    fs::create_directories(closed / "named");
    fs::permissions(closed, fs::perms::owner_all);
    const fs::path theirs = dir.path() / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), nobody_uid_, static_cast<gid_t>(-1)), 0);
    fs::create_symlink(closed / "linked", theirs / "work");
    ASSERT_EQ(::lchown((theirs / "work").c_str(), nobody_uid_, static_cast<gid_t>(-1)), 0);
    start();
    auto c = connect();
    c->send_text(R"({"type":"create_team","name":"linked","working_dir":)" + toml_quoted((theirs / "work").string()) + "}");
    ASSERT_TRUE(c->read_type("team_created", 60s));
    EXPECT_TRUE(fs::is_empty(closed / "linked"));

    auto created = create_team(*c);
    const std::string team = at(created, "team.id");
    const std::string leader = at(created, "leader_session.id");
    turn(*c, leader, "hello");
    auto child = process_with("VELK_SESSION_ID", leader, nobody_uid_);
    ASSERT_TRUE(child);
    WsTestClient scoped(daemon->port(), Scripted{});
    ASSERT_EQ(json_member(scoped.auth(child->value("VELK_TOKEN")), "success"), "true");
    scoped.send_text(R"({"type":"spawn_worker","team_id":")" + team + R"(","working_dir":)" + toml_quoted((closed / "named").string()) + "}");
    ASSERT_TRUE(scoped.next([](const WsFrame& f) {
        auto type = json_field(f.data, "type");
        return type == "worker_spawned" || type == "error";
    }, 60s));
    EXPECT_TRUE(fs::is_empty(closed / "named"));
}

// The backend's file tools act for the account: its link in place of its working directory,
// to a directory only root may write, leads nowhere.
TEST_F(RunAsSessions, TheOpenRouterBackendsFileToolsHaveTheAccountsRights) {
    const fs::path closed = dir.path() / "closed";
    fs::create_directories(closed);
    fs::permissions(closed, fs::perms::owner_all);
    const fs::path theirs = dir.path() / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), nobody_uid_, static_cast<gid_t>(-1)), 0);
    fs::create_symlink(closed, theirs / "work");
    ASSERT_EQ(::lchown((theirs / "work").c_str(), nobody_uid_, static_cast<gid_t>(-1)), 0);
    start();
    auto c = connect();
    c->send_text(R"({"type":"new_session","working_dir":)" + toml_quoted((theirs / "work").string()) +
                 R"(,"name":"writer","mode":"sdk","provider":"open_router"})");
    auto created = c->created_session("writer");
    ASSERT_TRUE(created);
    turn(*c, json_field(*created, "id").value_or(""), "write");
    const std::string output = tool_output();
    EXPECT_NE(output.find("Permission denied"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(closed / "made.txt"));
}

// The account owns the project's repository, so its configuration: a hook git runs for the
// daemon's git status holds what git was given. A descriptor of the daemon's listener would let
// the account accept clients' connections and read the token of each.
TEST_F(RunAsSessions, GitRunAsTheAccountHoldsNoneOfTheDaemonsDescriptors) {
    const fs::path seen = dir.path() / "hook-fds";
    const fs::path hook = repo_ / "hook.sh";
    write_file(hook, "#!/bin/sh\nls -l /proc/$$/fd > " + seen.string() + ".part && mv " + seen.string() + ".part " +
                         seen.string() + "\n");
    fs::permissions(hook, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                              fs::perms::group_exec | fs::perms::others_exec);
    git_in(repo_, {"config", "core.fsmonitor", hook.string()});
    for (const auto& entry : fs::recursive_directory_iterator(repo_))
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody_uid_, static_cast<gid_t>(-1)), 0) << entry.path();
    ASSERT_EQ(::chown(repo_.c_str(), nobody_uid_, static_cast<gid_t>(-1)), 0);
    start();
    auto c = connect();
    auto project = request(*c, R"({"type":"create_project","name":"p","working_dir":)" + toml_quoted(repo_.string()) +
                                   R"(,"run_as_users":{"*":"nobody"}})",
                           "project_created");
    request(*c, R"({"type":"git_status","project_id":")" + at(project, "project.id") + "\"}", "git_status_result");
    ASSERT_TRUE(wait_until([&] { return fs::exists(seen); }, 60s)) << "the hook never ran";
    const std::string fds = read_file(seen);
    EXPECT_NE(fds.find("nobody"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

TEST_F(RunAsSessions, ASessionTokensConnectionIsPushedOnlyItsOwnSession) {
    start();
    auto c = connect();
    const std::string other = new_session(*c, "other", R"("mode":"pty","command":"/bin/sh","run_as_user":"root")");
    const std::string own = new_session(*c, "own", R"("mode":"pty","command":"/bin/sh")");
    auto child = process_with("VELK_SESSION_ID", own, nobody_uid_);
    ASSERT_TRUE(child);

    WsTestClient scoped(daemon->port(), Scripted{});
    ASSERT_EQ(json_member(scoped.auth(child->value("VELK_TOKEN")), "success"), "true");
    // What a connection is sent first comes before the answer to its first request.
    scoped.send_text(own_history(own));
    ASSERT_TRUE(scoped.read_type("session_history"));
    bool listed = false;
    for (const auto& frame : scoped.skipped) {
        EXPECT_NE(json_field(frame, "type"), "cluster_status");
        EXPECT_EQ(frame.find(other), std::string::npos) << frame;
        if (json_field(frame, "type") == "session_list") listed = frame.find(own) != std::string::npos;
    }
    EXPECT_TRUE(listed) << "no session list holding its own session";

    // Changes of the other session are not pushed; those of its own are, in the same order.
    auto renamed = [&](const std::string& id, const std::string& name) {
        c->send_text(R"({"type":"rename_session","session_id":")" + id + R"(","name":")" + name + "\"}");
        return c->next([&](const WsFrame& f) { return f.data.find(name) != std::string::npos; }, 60s).has_value();
    };
    ASSERT_TRUE(renamed(other, "other-2"));
    ASSERT_TRUE(renamed(own, "own-2"));
    for (;;) {
        auto frame = scoped.read(60s);
        ASSERT_TRUE(frame.is_text()) << "no own-2";
        EXPECT_EQ(frame.data.find(other), std::string::npos) << frame.data;
        if (frame.data.find("own-2") != std::string::npos) break;
    }
}

}  // namespace
}  // namespace velk::test::run_as_sessions
