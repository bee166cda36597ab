// Root's own agent runs only in a folder root alone could change, however the daemon starts it: a
// session's agent in a terminal or driven over its streams, a team's leader either way, a worker
// in the folder it is given or in a checkout of its own, a task whose command line starts an
// agent, a team member revived after a restart. A refused launch is answered as that request's
// failures are, names the entry and who could change it, and leaves nothing half made; a turn the
// daemon hands a running agent is judged on the folder as it is then. A plain shell is no agent:
// it starts wherever it is asked to.
#include <set>

#include "e2e/roots_workspace_fixture.hpp"

namespace velk::test::teams {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Kind = wire::ServerMessage::Kind;
using namespace std::chrono_literals;

// How a launch went: refused with the error's text, or started (what started, for the log).
struct Outcome {
    bool refused = false;
    std::string text;
};

class RootsAgents : public RootsFolders {
protected:
    void SetUp() override {
        RootsFolders::SetUp();
        if (IsSkipped()) return;
        fs::copy_file(kStandIn, dir.path() / "bin" / "codex");
    }

    std::vector<WorkspaceShape> shapes() {
        return {
            {"their file deep inside",
             [this](const fs::path& ws) { return theirs(ws / "src" / "a" / "b" / "notes.md"); }, its_owner()},
            {"a folder their group may write", [this](const fs::path& ws) { return their_groups(ws / "docs"); },
             its_group()},
            {"a hooks folder of theirs in .git/config",
             [this](const fs::path& ws) { return their_hooks_in_config(ws); }, its_owner()},
        };
    }

    // The reply to `request` that `is_reply` takes, or the error that came in its place.
    static Outcome answer(TypedClient& c, const wire::ClientMessage& request,
                          const std::function<bool(const wire::ServerMessage&)>& is_reply) {
        c.send(request);
        auto m =
            c.next_matching([&](const wire::ServerMessage& m) { return m.kind() == Kind::Error || is_reply(m); }, 90s);
        if (!m) return {false, "no answer to " + wire::serialize_client_message(request)};
        if (const auto* e = m->get_if<sm::Error>()) return {true, e->message};
        return {false, wire::serialize_server_message(*m)};
    }
    static cm::NewSession session_in(const fs::path& ws, wire::SessionMode mode, std::optional<std::string> command,
                                     wire::AgentProvider provider = wire::AgentProvider::Claude) {
        cm::NewSession m;
        m.working_dir = ws.string();
        m.mode = mode;
        m.command = std::move(command);
        m.provider = provider;
        m.name = ws.filename().string();
        return m;
    }
    static Outcome new_session(TypedClient& c, cm::NewSession m) {
        const std::string name = *m.name;
        return answer(c, m, [&](const wire::ServerMessage& r) {
            const auto* s = r.get_if<sm::SessionCreated>();
            return s && s->session.name == name;
        });
    }
    static Outcome new_team(TypedClient& c, const fs::path& ws, std::optional<wire::TeamAgent> agent) {
        cm::CreateTeam m;
        m.name = ws.filename().string();
        m.working_dir = ws.string();
        m.agent = std::move(agent);
        return answer(c, m, [](const wire::ServerMessage& r) { return r.kind() == Kind::TeamCreated; });
    }
    // A team without a leader, in a folder of root's alone, for workers to join.
    Uuid headless_team(TypedClient& c, const std::string& name) {
        cm::CreateTeam m;
        m.name = name;
        m.working_dir = roots_workspace(name).string();
        m.headless = true;
        return reply_to<sm::TeamCreated>(c, m).team.id;
    }
    static Outcome new_worker(TypedClient& c, const Uuid& team, const fs::path& ws) {
        cm::SpawnWorker m;
        m.team_id = team;
        m.working_dir = ws.string();
        return answer(c, m, [](const wire::ServerMessage& r) { return r.kind() == Kind::WorkerSpawned; });
    }
    // A task run once at its creation: refused when its run failed to start, started when it ran.
    static Outcome task_run(TypedClient& c, const fs::path& ws, const std::string& command_line) {
        cm::CreateTask m;
        m.name = ws.filename().string();
        m.executor = wire::task_executor::Shell{command_line};
        m.working_dir = ws.string();
        m.schedule = wire::task_schedule::OneShot{};
        const auto task = reply_to<sm::TaskCreated>(c, m).task.id;
        auto ended = c.next<sm::TaskRunUpdated>(
            [&](const sm::TaskRunUpdated& u) {
                return u.run.task_id == task && u.run.status != wire::TaskRunStatus::Running;
            },
            90s);
        if (!ended) return {false, "the task's run never ended"};
        const std::string output = ended->run.output.value_or("");
        const std::string refused = "failed to start task: ";
        if (ended->run.status == wire::TaskRunStatus::Failed && output.starts_with(refused))
            return {true, output.substr(refused.size())};
        return {false,
                std::string("a run that ended ") + std::string(wire::wire_name(ended->run.status)) + ": " + output};
    }

    // A client past the list of sessions every connection is sent first, so that a list it asks
    // for is the one it reads.
    std::unique_ptr<TypedClient> connect() {
        auto c = connect_typed();
        EXPECT_TRUE(c->next<sm::SessionList>({}, 60s));
        return c;
    }
    std::vector<wire::SessionInfo> sessions(TypedClient& c) {
        return request<sm::SessionList>(c, wire::ClientMessage(wire::ClientMessage::Kind::ListSessions)).sessions;
    }
    std::vector<wire::Team> teams(TypedClient& c) {
        return request<sm::TeamList>(c, wire::ClientMessage(wire::ClientMessage::Kind::ListTeams)).teams;
    }
    // The folders the stand-in agent was started in.
    std::set<std::string> agent_folders() {
        std::set<std::string> out;
        std::ifstream in(log_path_);
        for (std::string line; std::getline(in, line);) out.insert(at(line, "cwd"));
        return out;
    }
    std::string stand_in() const { return (dir.path() / "bin" / "claude").string(); }
};

// Every way the daemon starts root's agent, in each folder another account could change: each is
// refused, in the words of its kind, and leaves no session, team, worker or running task behind.
// Root's own folder still starts each, and a plain shell starts in a folder of theirs as well.
TEST_F(RootsAgents, EveryLaunchOfRootsAgentIsRefusedWhereAnotherAccountCouldChangeItsFolder) {
    start_daemon();
    auto c = connect();
    const Uuid team = headless_team(*c, "base");
    struct Launch {
        std::string name;
        std::string what;  // what a refusal says was not done
        std::function<Outcome(const fs::path& ws)> start;
    };
    const std::string line = "'" + stand_in() + "' -p hello </dev/null";
    const std::vector<Launch> launches{
        {"a session's agent in a terminal", "the session's agent was not started",
         [&](const fs::path& ws) { return new_session(*c, session_in(ws, wire::SessionMode::Pty, "claude")); }},
        {"another agent's program in a terminal", "the session's agent was not started",
         [&](const fs::path& ws) {
             return new_session(*c, session_in(ws, wire::SessionMode::Pty, (dir.path() / "bin" / "codex").string()));
         }},
        {"a session's agent driven over its streams", "the session's agent was not started",
         [&](const fs::path& ws) { return new_session(*c, session_in(ws, wire::SessionMode::Sdk, std::nullopt)); }},
        {"an OpenRouter model's session, whose tools run in its folder", "the session's agent was not started",
         [&](const fs::path& ws) {
             return new_session(*c,
                                session_in(ws, wire::SessionMode::Sdk, std::nullopt, wire::AgentProvider::OpenRouter));
         }},
        {"a team's leader", "the team's leader was not started",
         [&](const fs::path& ws) { return new_team(*c, ws, std::nullopt); }},
        {"a team's leader in a terminal", "the team's leader was not started",
         [&](const fs::path& ws) {
             return new_team(*c, ws, wire::team_agent::Custom{stand_in(), std::nullopt});
         }},
        {"a team's worker", "the team's worker was not started",
         [&](const fs::path& ws) { return new_worker(*c, team, ws); }},
        {"a task whose command line starts an agent", "the task's agent was not started",
         [&](const fs::path& ws) { return task_run(*c, ws, line); }},
    };
    std::set<std::string> refused_folders;
    int n = 0;
    for (const auto& launch : launches) {
        for (const auto& shape : shapes()) {
            SCOPED_TRACE(launch.name + " in " + shape.name);
            const fs::path ws = roots_workspace("ws" + std::to_string(++n));
            const fs::path entry = shape.arrange(ws);
            refused_folders.insert(ws.string());
            const auto outcome = launch.start(ws);
            EXPECT_TRUE(outcome.refused) << outcome.text;
            EXPECT_NE(outcome.text.find(refusal(launch.what, ws, entry, shape.who)), std::string::npos) << outcome.text;
        }
    }
    // Nothing of them was left: no agent ran, no session or team was kept, the team has no worker.
    for (const auto& folder : agent_folders()) EXPECT_FALSE(refused_folders.contains(folder)) << folder;
    for (const auto& s : sessions(*c)) EXPECT_FALSE(refused_folders.contains(s.working_dir)) << s.working_dir;
    const auto listed = teams(*c);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed.front().worker_session_ids.empty());

    // A plain shell is no agent: it starts in their folder, as root.
    const fs::path shell_ws = roots_workspace("shell");
    theirs(shell_ws / "src" / "notes.md");
    const auto shell = new_session(*c, session_in(shell_ws, wire::SessionMode::Pty, "/bin/sh"));
    ASSERT_FALSE(shell.refused) << shell.text;
    // Root's own folder starts each of them; the agent in a terminal runs as root.
    for (std::size_t i = 0; i < launches.size(); ++i) {
        SCOPED_TRACE(launches[i].name + " in root's own folder");
        const auto outcome = launches[i].start(roots_workspace("own" + std::to_string(i)));
        EXPECT_FALSE(outcome.refused) << outcome.text;
    }
    const auto listed_now = sessions(*c);
    const auto own = std::find_if(listed_now.begin(), listed_now.end(), [](const auto& s) { return s.name == "own0"; });
    ASSERT_NE(own, listed_now.end());
    EXPECT_TRUE(process_with("VELK_SESSION_ID", own->id.to_string(), 0)) << "root's agent is not running as root";
}

// A node command starts in the daemon's own folder, as root: one that starts an agent is judged
// there, and refused where another account could change something in it (as the test's folder,
// which holds the account's own).
TEST_F(RootsAgents, ANodeCommandThatStartsAnAgentIsJudgedInTheDaemonsFolder) {
    start_daemon();
    auto c = connect();
    const auto shell = new_session(*c, session_in(roots_workspace("shell"), wire::SessionMode::Pty, "/bin/sh"));
    ASSERT_FALSE(shell.refused) << shell.text;
    const std::string node = at(shell.text, "session.node_id");
    const auto outcome = answer(*c, cm::RunNodeCommand{node, "Claude agent"}, [](const wire::ServerMessage& r) {
        return r.kind() == Kind::NodeCommandStarted || r.kind() == Kind::NodeCommandError;
    });
    const auto error = at(outcome.text, "message");
    EXPECT_EQ(at(outcome.text, "type"), "node_command_error") << outcome.text;
    EXPECT_TRUE(error.starts_with("failed to spawn session: the node command's agent was not started in " +
                                  daemon->dir().string() + ": "))
        << error;
    EXPECT_NE(error.find(" can be changed by "), std::string::npos) << error;
    for (const auto& folder : agent_folders()) EXPECT_NE(folder, daemon->dir().string());
}

// A worker given a checkout of its own is judged in that checkout: refused there, its checkout is
// taken back with it.
TEST_F(RootsAgents, AWorkerRefusedInItsCheckoutLeavesNoCheckoutBehind) {
    start_daemon();
    auto c = connect();
    cm::CreateTeam headless;
    headless.name = "checkouts";
    const fs::path ws = roots_workspace("checkouts");
    headless.working_dir = ws.string();
    headless.headless = true;
    const Uuid team = reply_to<sm::TeamCreated>(*c, headless).team.id;
    // Their group may rename, or replace, what root's git makes there.
    const fs::path worktrees = their_groups(ws / ".velk" / "worktrees");

    const auto outcome = answer(*c, assignment(team, "hello"),
                                [](const wire::ServerMessage& r) { return r.kind() == Kind::WorkerAssigned; });
    ASSERT_TRUE(outcome.refused) << outcome.text;
    EXPECT_NE(outcome.text.find("the team's worker was not started in " + worktrees.string() + "/"), std::string::npos)
        << outcome.text;
    EXPECT_NE(outcome.text.find(": " + worktrees.string() + " can be changed by " + its_group()), std::string::npos)
        << outcome.text;
    EXPECT_TRUE(fs::is_empty(worktrees));
    auto listed =
        platform::run_program("git", {"-C", ws.string(), "worktree", "list", "--porcelain"}, std::chrono::seconds(60));
    EXPECT_EQ(listed.out.find("worktree " + worktrees.string()), std::string::npos) << listed.out;
    EXPECT_TRUE(teams(*c).front().worker_session_ids.empty());
    for (const auto& folder : agent_folders()) EXPECT_NE(folder.find(worktrees.string()), 0u) << folder;
}

// A team member revived after a restart is started again only where its folder is root's alone
// then: one refused is logged with the reason and not revived; one whose folder stayed root's is.
TEST_F(RootsAgents, AMemberRevivedAfterARestartIsJudgedOnItsFolderAsItIsThen) {
    start_daemon();
    std::vector<std::pair<fs::path, Uuid>> leaders;  // their folders and sessions
    Uuid own;
    {
        auto c = connect();
        for (std::size_t i = 0; i <= shapes().size(); ++i) {
            const fs::path ws = roots_workspace("team" + std::to_string(i));
            cm::CreateTeam m;
            m.name = ws.filename().string();
            m.working_dir = ws.string();
            const auto created = request<sm::TeamCreated>(*c, m);
            ASSERT_TRUE(created.leader_session);
            leaders.emplace_back(ws, created.leader_session->id);
        }
        own = leaders.back().second;
    }
    ASSERT_TRUE(daemon->stop());
    std::vector<std::string> refusals;
    for (std::size_t i = 0; i < shapes().size(); ++i) {
        const auto shape = shapes()[i];
        const fs::path& ws = leaders[i].first;
        refusals.push_back(refusal("the team's leader was not started", ws, shape.arrange(ws), shape.who));
    }
    start_daemon();
    auto c = connect();
    std::vector<wire::SessionInfo> listed;
    ASSERT_TRUE(wait_until(
        [&] {
            listed = sessions(*c);
            return std::any_of(listed.begin(), listed.end(), [&](const auto& s) { return s.id == own; });
        },
        60s))
        << "the leader in root's own folder was not revived";
    for (const auto& r : refusals)
        EXPECT_TRUE(wait_until([&] { return daemon->stderr_text().find(r) != std::string::npos; }, 60s)) << r;
    listed = sessions(*c);
    for (std::size_t i = 0; i < refusals.size(); ++i)
        for (const auto& s : listed) EXPECT_NE(s.id, leaders[i].second) << leaders[i].first;
}

// Each turn the daemon hands root's running agent, a session's or a team member's, is judged on
// its folder as it is then: one refused is answered with the reason and never reaches the agent,
// and the next goes on once the folder is root's alone again.
TEST_F(RootsAgents, EachTurnHandedToRootsAgentIsJudgedOnItsFolderAsItIsThen) {
    start_daemon();
    auto c = connect();
    const fs::path session_ws = roots_workspace("session");
    const auto created = new_session(*c, session_in(session_ws, wire::SessionMode::Sdk, std::nullopt));
    ASSERT_FALSE(created.refused) << created.text;
    const Uuid session = Uuid::parse(at(created.text, "session.id"));
    cm::ClaimSession claim;
    claim.session_id = session;
    c->send(claim);
    ASSERT_TRUE(c->next<sm::SessionUpdated>(
        [&](const sm::SessionUpdated& m) { return m.session.id == session && m.session.claim_id; }, 60s));
    auto history = [&] {
        cm::GetSessionHistory m;
        m.session_id = session;
        std::string text;
        for (const auto& l : request<sm::SessionHistory>(*c, m).lines) text += l;
        return text;
    };
    auto turn = [&](const std::string& text) {
        return answer(*c, cm::SendInput{session, text, std::nullopt}, [](const wire::ServerMessage&) { return false; });
    };
    auto answered = [&](const std::string& text) {
        return wait_until([&] { return history().find("done: " + text) != std::string::npos; }, 60s);
    };
    c->send(cm::SendInput{session, "first", std::nullopt});
    ASSERT_TRUE(answered("first")) << daemon->stderr_text();

    const Uuid team = headless_team(*c, "members");
    const fs::path worker_ws = roots_workspace("worker");
    const auto spawned = new_worker(*c, team, worker_ws);
    ASSERT_FALSE(spawned.refused) << spawned.text;
    const Uuid worker = Uuid::parse(at(spawned.text, "worker_session.id"));
    // A message to the worker, and the error that says why it was not delivered, if any.
    auto relay = [&](const std::string& text) -> std::pair<bool, std::string> {
        c->send(cm::RelayTeamMessage{team, Uuid::nil(), worker, text});
        auto delivery = c->next<sm::TeamMessageDelivery>({}, 90s);
        if (!delivery) return {false, "no delivery"};
        const auto& d = delivery->delivered;
        if (std::find(d.begin(), d.end(), worker) != d.end()) return {true, ""};
        auto error = c->next<sm::Error>({}, 10s);
        return {false, error ? error->message : "no error"};
    };
    ASSERT_TRUE(relay("first").first);

    struct Change {
        std::string name;
        std::function<fs::path(const fs::path& ws)> make;  // the entry the refusal names
        std::function<void(const fs::path& ws)> undo;
        std::string who;
    };
    const std::vector<Change> changes{
        {"their file put deep in it", [&](const fs::path& ws) { return theirs(ws / "docs" / "later" / "plan.md"); },
         [](const fs::path& ws) { fs::remove(ws / "docs" / "later" / "plan.md"); }, its_owner()},
        {"root's file opened to every account",
         [](const fs::path& ws) {
             EXPECT_EQ(::chmod((ws / "README.md").c_str(), 0666), 0);
             return ws / "README.md";
         },
         [](const fs::path& ws) { ::chmod((ws / "README.md").c_str(), 0644); }, "every account"},
    };
    int n = 0;
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        const std::string refused = "refused-" + std::to_string(++n);
        const auto session_entry = change.make(session_ws);
        const auto to_session = turn(refused);
        EXPECT_TRUE(to_session.refused) << to_session.text;
        EXPECT_NE(to_session.text.find(refusal("the message was not sent to the session's agent", session_ws,
                                               session_entry, change.who)),
                  std::string::npos)
            << to_session.text;
        const auto worker_entry = change.make(worker_ws);
        const auto [delivered, why] = relay(refused);
        EXPECT_FALSE(delivered);
        EXPECT_NE(why.find(refusal("the message was not sent to the team member's agent", worker_ws, worker_entry,
                                   change.who)),
                  std::string::npos)
            << why;

        change.undo(session_ws);
        change.undo(worker_ws);
        const std::string again = "again-" + std::to_string(n);
        c->send(cm::SendInput{session, again, std::nullopt});
        EXPECT_TRUE(answered(again)) << daemon->stderr_text();
        EXPECT_TRUE(relay(again).first);
    }
    EXPECT_EQ(history().find("refused-"), std::string::npos);
}

}  // namespace
}  // namespace velk::test::teams
