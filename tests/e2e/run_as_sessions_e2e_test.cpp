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
using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Kind = wire::ServerMessage::Kind;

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
        if (auto why = run_sessions_as_other_accounts(); !why.empty()) GTEST_SKIP() << why;
        // The account reaches the stand-in, the repository and the workspaces, and writes the log.
        for (const auto& p : {dir.path() / "bin", repo_}) fs::permissions(p, fs::perms::all);
        open_installation_as_tmp(dir.path());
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
    void expect_confined(const std::string& token, const wire::ClientMessage& allowed, wire::ServerMessage::Kind reply,
                         std::vector<wire::ClientMessage> refused) {
        EXPECT_NE(token, teams::kToken);
        EXPECT_EQ(token.size(), 64u) << token;
        TypedClient c(daemon->port(), Scripted{});
        auto result = authenticated(c, token);
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->cluster_token) << *result->cluster_token;
        refused.insert(refused.end(),
                       {wire::ClientMessage(wire::ClientMessage::Kind::ListSessions), cm::ListDirectory{"/"},
                        wire::ClientMessage(wire::ClientMessage::Kind::ListTeams)});
        for (const auto& request : refused) {
            c.send(request);
            auto error = c.read_until<sm::Error>(15s);
            EXPECT_EQ(error ? error->message : "<no error>", kNotPermitted) << wire::serialize_client_message(request);
        }
        c.send(allowed);
        EXPECT_TRUE(c.read_until(reply, 60s)) << wire::serialize_client_message(allowed);
    }
    // `c` authenticated with `token`: a failure unless it was taken.
    static std::optional<sm::AuthResult> authenticated(TypedClient& c, const std::string& token) {
        cm::Auth auth;
        auth.token = token;
        auto result = c.auth(auth);
        EXPECT_TRUE(result && result->success);
        return result && result->success ? result : std::nullopt;
    }

    // Claims the session for `c` and hands it one turn.
    void turn(TypedClient& c, const Uuid& session, const std::string& text) {
        cm::ClaimSession claim;
        claim.session_id = session;
        claim.force = true;
        c.send(claim);
        ASSERT_TRUE(c.next<sm::SessionUpdated>(
            [&](const sm::SessionUpdated& m) { return m.session.id == session && m.session.claim_id; }, 60s));
        cm::SendInput input;
        input.session_id = session;
        input.input = text;
        c.send(input);
    }

    // What the stand-in model was last told a tool gave.
    std::string tool_output() {
        std::string output;
        wait_until(
            [&] {
                for (const auto& r : model_->requests()) {
                    auto body = json::parse(r.body);
                    const auto& last = body.find("messages")->as_array().back();
                    if (last.find("role")->as_string() == "tool") output = last.find("content")->as_string();
                }
                return !output.empty();
            },
            90s);
        return output;
    }

    static cm::GetSessionHistory own_history(const Uuid& session) {
        cm::GetSessionHistory m;
        m.session_id = session;
        return m;
    }

    // A session `name` made by `c` as `m` asks, in the test's directory.
    Uuid new_session(TypedClient& c, const std::string& name, cm::NewSession m) {
        m.working_dir = dir.path().string();
        m.name = name;
        c.send(m);
        auto created =
            c.next<sm::SessionCreated>([&](const sm::SessionCreated& s) { return s.session.name == name; }, 60s);
        EXPECT_TRUE(created) << "no session " << name;
        return created ? created->session.id : Uuid::nil();
    }
    static cm::NewSession mode(wire::SessionMode mode, std::optional<std::string> command = {},
                               wire::AgentProvider provider = wire::AgentProvider::Claude) {
        cm::NewSession m;
        m.mode = mode;
        m.command = std::move(command);
        m.provider = provider;
        return m;
    }

    uid_t nobody_uid_ = 0;
    std::string nobody_home_;
    std::unique_ptr<StubHttpServer> model_;
};

const Uuid kOtherId = Uuid::parse("5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e");

TEST_F(RunAsSessions, TerminalAndStructuredSessionsStartFromTheAccountWithTheirOwnToken) {
    start();
    auto c = connect_typed();
    const Uuid terminal = new_session(*c, "terminal", mode(wire::SessionMode::Pty, "/bin/sh"));
    const Uuid agent = new_session(*c, "agent", mode(wire::SessionMode::Sdk));
    turn(*c, agent, "hello");
    for (const auto& id : {terminal, agent}) {
        auto child = process_with("VELK_SESSION_ID", id.to_string(), nobody_uid_);
        ASSERT_TRUE(child) << id.to_string();
        expect_account_environment(*child);
        expect_confined(child->value("VELK_TOKEN"), own_history(id), Kind::SessionHistory, {own_history(kOtherId)});
    }
}

TEST_F(RunAsSessions, AChatsAgentHoldsATokenForItsChat) {
    start();
    auto c = connect_typed();
    const auto [chat, child] = chat_with_agent(*c, dir.path() / "chat", nobody_uid_);
    ASSERT_TRUE(child);
    expect_account_environment(*child);
    expect_confined(child->value("VELK_TOKEN"), cm::ListChatContext{chat}, Kind::ChatContextListing,
                    {wire::ClientMessage(wire::ClientMessage::Kind::ListChats), cm::ListChatContext{kOtherId},
                     cm::RenameChat{kOtherId, "x"}});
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
    auto c = connect_typed();
    const Uuid chat = request<sm::ChatCreated>(*c, create_chat(workspace)).chat.id;
    wire::ChatAttachmentInput folder;
    folder.path = (theirs / "notes").string();
    folder.kind = wire::ChatAttachmentKind::Dir;
    request<sm::ChatAttachmentStatuses>(*c, cm::AddChatAttachments{chat, {folder}});
    c->send(cm::SendChatMessage{chat, "hello", {}, {}});
    auto child = process_with("VELK_CHAT_ID", chat.to_string(), nobody_uid_);
    ASSERT_TRUE(child);
    TypedClient scoped(daemon->port(), Scripted{});
    ASSERT_TRUE(authenticated(scoped, child->value("VELK_TOKEN")));
    auto ask = [&](const wire::ClientMessage& request, Kind kind) {
        scoped.send(request);
        auto reply = scoped.next_matching(
            [&](const wire::ServerMessage& m) { return m.kind() == kind || m.kind() == Kind::Error; }, 60s);
        EXPECT_TRUE(reply) << "no reply to " << wire::serialize_client_message(request);
        return reply.value_or(wire::ServerMessage(Kind::KeepaliveAck));
    };
    auto plan = ask(cm::ReadChatContextFile{chat, (theirs / "notes" / "plan.md").string(), std::nullopt},
                    Kind::ChatContextFile);
    ASSERT_EQ(plan.kind(), Kind::ChatContextFile) << wire::serialize_server_message(plan);
    EXPECT_EQ(plan.get_if<sm::ChatContextFile>()->content, "plan");

    // The account puts its link where its folder was.
    fs::rename(theirs / "notes", theirs / "old");
    fs::create_symlink(closed, theirs / "notes");
    ASSERT_EQ(::lchown((theirs / "notes").c_str(), nobody_uid_, static_cast<gid_t>(-1)), 0);
    auto secret =
        ask(cm::ReadChatContextFile{chat, (theirs / "notes" / "secret").string(), std::nullopt}, Kind::ChatContextFile);
    ASSERT_EQ(secret.kind(), Kind::Error) << wire::serialize_server_message(secret);
    EXPECT_EQ(secret.get_if<sm::Error>()->message.find("root's own"), std::string::npos)
        << secret.get_if<sm::Error>()->message;
    auto listing = ask(cm::ListChatContext{chat}, Kind::ChatContextListing);
    ASSERT_EQ(listing.kind(), Kind::ChatContextListing) << wire::serialize_server_message(listing);
    for (const auto& entry : listing.get_if<sm::ChatContextListing>()->entries) {
        EXPECT_EQ(entry.status.message.value_or("").find("secret"), std::string::npos) << *entry.status.message;
        for (const auto& file : entry.files) EXPECT_EQ(file.path.find("secret"), std::string::npos) << file.path;
    }
}

TEST_F(RunAsSessions, TeamMembersHoldTokensForTheirTeamAlsoWhenTheLeaderAssignsAndAfterARestart) {
    start();
    auto c = connect_typed();
    auto created = create_team(*c);
    const Uuid team = created.team.id;
    ASSERT_TRUE(created.leader_session);
    const Uuid leader = created.leader_session->id;
    const cm::GetTeamRoster roster{team};
    const std::vector<wire::ClientMessage> other_team{cm::GetTeamRoster{kOtherId}, own_history(kOtherId)};
    // The leader's agent gives work to a worker through its team tools, with its own token.
    turn(*c, leader, "assign build the thing");
    Uuid worker;
    ASSERT_TRUE(wait_until(
        [&] {
            auto list = request<sm::TeamList>(*c, cm::GetTeam{team});
            if (!list.teams.empty() && !list.teams.front().worker_session_ids.empty())
                worker = list.teams.front().worker_session_ids.front();
            return !worker.is_nil();
        },
        90s));
    std::optional<Child> before;
    for (const auto& id : {leader, worker}) {
        auto child = process_with("VELK_SESSION_ID", id.to_string(), nobody_uid_);
        ASSERT_TRUE(child) << id.to_string();
        expect_account_environment(*child);
        expect_confined(child->value("VELK_TOKEN"), roster, Kind::TeamRoster, other_team);
        if (id == worker) before = child;
    }

    // Revived after a restart, the worker's new agent holds a new token of the same scope.
    ASSERT_TRUE(daemon->stop());
    ASSERT_TRUE(wait_until([&] { return !find_process("VELK_TOKEN", before->value("VELK_TOKEN")); }, 60s));
    start();
    auto again = connect_typed();
    request<sm::TeamMessageDelivery>(*again, cm::RelayTeamMessage{team, leader, worker, "more"});
    auto revived = process_with("VELK_SESSION_ID", worker.to_string(), nobody_uid_);
    ASSERT_TRUE(revived);
    expect_account_environment(*revived);
    expect_confined(revived->value("VELK_TOKEN"), roster, Kind::TeamRoster, other_team);
}

TEST_F(RunAsSessions, TheOpenRouterBackendsCommandsRunAsTheAccountWithTheSessionsToken) {
    start();
    auto c = connect_typed();
    const Uuid session =
        new_session(*c, "router", mode(wire::SessionMode::Sdk, std::nullopt, wire::AgentProvider::OpenRouter));
    turn(*c, session, "env");
    const std::string output = tool_output();
    ASSERT_FALSE(output.empty()) << daemon->stderr_text();
    Child child{nobody_uid_, {}};
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            child.env.emplace(line.substr(0, eq), line.substr(eq + 1));
    expect_account_environment(child);
    expect_confined(child.value("VELK_TOKEN"), own_history(session), Kind::SessionHistory, {own_history(kOtherId)});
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
    auto c = connect_typed();
    cm::CreateTeam linked;
    linked.name = "linked";
    linked.working_dir = (theirs / "work").string();
    c->send(linked);
    ASSERT_TRUE(c->read_until<sm::TeamCreated>(60s));
    EXPECT_TRUE(fs::is_empty(closed / "linked"));

    auto created = create_team(*c);
    const Uuid team = created.team.id;
    ASSERT_TRUE(created.leader_session);
    const Uuid leader = created.leader_session->id;
    turn(*c, leader, "hello");
    auto child = process_with("VELK_SESSION_ID", leader.to_string(), nobody_uid_);
    ASSERT_TRUE(child);
    TypedClient scoped(daemon->port(), Scripted{});
    ASSERT_TRUE(authenticated(scoped, child->value("VELK_TOKEN")));
    cm::SpawnWorker spawn;
    spawn.team_id = team;
    spawn.working_dir = (closed / "named").string();
    scoped.send(spawn);
    ASSERT_TRUE(scoped.next_matching(
        [](const wire::ServerMessage& m) { return m.kind() == Kind::WorkerSpawned || m.kind() == Kind::Error; }, 60s));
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
    auto c = connect_typed();
    auto writer = mode(wire::SessionMode::Sdk, std::nullopt, wire::AgentProvider::OpenRouter);
    writer.working_dir = (theirs / "work").string();
    writer.name = "writer";
    c->send(writer);
    auto created =
        c->next<sm::SessionCreated>([](const sm::SessionCreated& s) { return s.session.name == "writer"; }, 60s);
    ASSERT_TRUE(created);
    turn(*c, created->session.id, "write");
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
    auto c = connect_typed();
    const Uuid project = teams::create_project(*c, repo_, "nobody");
    request<sm::GitStatusResult>(*c, cm::GitStatus{project});
    ASSERT_TRUE(wait_until([&] { return fs::exists(seen); }, 60s)) << "the hook never ran";
    const std::string fds = read_file(seen);
    EXPECT_NE(fds.find("nobody"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

// Nothing of the other session reaches the scoped connection: its id is looked for in each
// whole message as sent (the codec reads every frame back to its very text), since it may
// stand in any field.
TEST_F(RunAsSessions, ASessionTokensConnectionIsPushedOnlyItsOwnSession) {
    start();
    auto c = connect_typed();
    auto as_root = mode(wire::SessionMode::Pty, "/bin/sh");
    as_root.run_as_user = "root";
    const Uuid other = new_session(*c, "other", as_root);
    const Uuid own = new_session(*c, "own", mode(wire::SessionMode::Pty, "/bin/sh"));
    auto child = process_with("VELK_SESSION_ID", own.to_string(), nobody_uid_);
    ASSERT_TRUE(child);

    TypedClient scoped(daemon->port(), Scripted{});
    ASSERT_TRUE(authenticated(scoped, child->value("VELK_TOKEN")));
    auto mentions_other = [&](const wire::ServerMessage& m) {
        return wire::serialize_server_message(m).find(other.to_string()) != std::string::npos;
    };
    // What a connection is sent first comes before the answer to its first request.
    scoped.send(own_history(own));
    ASSERT_TRUE(scoped.read_until<sm::SessionHistory>());
    bool listed = false;
    for (const auto& m : scoped.skipped) {
        EXPECT_NE(m.kind(), Kind::ClusterStatus);
        EXPECT_FALSE(mentions_other(m)) << wire::serialize_server_message(m);
        if (const auto* list = m.get_if<sm::SessionList>())
            listed = std::any_of(list->sessions.begin(), list->sessions.end(),
                                 [&](const wire::SessionInfo& s) { return s.id == own; });
    }
    EXPECT_TRUE(listed) << "no session list holding its own session";

    // Changes of the other session are not pushed; those of its own are, in the same order.
    auto renamed = [&](const Uuid& id, const std::string& name) {
        c->send(cm::RenameSession{id, name});
        return c
            ->next<sm::SessionUpdated>(
                [&](const sm::SessionUpdated& m) { return m.session.id == id && m.session.name == name; }, 60s)
            .has_value();
    };
    ASSERT_TRUE(renamed(other, "other-2"));
    ASSERT_TRUE(renamed(own, "own-2"));
    for (;;) {
        auto m = scoped.read(60s);
        ASSERT_TRUE(m) << "no own-2";
        EXPECT_FALSE(mentions_other(*m)) << wire::serialize_server_message(*m);
        const auto* updated = m->get_if<sm::SessionUpdated>();
        if (updated && updated->session.id == own && updated->session.name == "own-2") break;
    }
}

}  // namespace
}  // namespace velk::test::run_as_sessions
