// Teams against a real velkd, real git repositories and the stand-in agent: creation with the
// coordination wiring, workers on their own worktrees, messages, assignments, hand-offs,
// results, waits, merges, deletion, the worker cap, the velk tool's server and command line, and a
// restart.
#include <algorithm>
#include <chrono>
#include <fstream>

#include "e2e/teams_fixture.hpp"
#include "platform/program_output.hpp"
#include "util/utf8.hpp"

namespace velk::test::teams {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;

const wire::ClientMessage kListTeams{wire::ClientMessage::Kind::ListTeams};

cm::ReportWorkerResult report_of(const Uuid& team, const Uuid& worker, std::optional<std::string> result,
                                 std::optional<bool> success = std::nullopt) {
    cm::ReportWorkerResult m;
    m.team_id = team;
    m.worker_session_id = worker;
    m.success = success;
    m.result = std::move(result);
    return m;
}
template <typename T>
bool holds(const std::vector<T>& all, const T& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

TEST_F(TeamsE2e, WorkersOnWorktreesAssignHandOffReportWaitMergeAndDelete) {
    start_daemon();
    auto c = connect_typed();
    auto waiter = connect_typed();
    const auto created = create_team(*c);
    ASSERT_TRUE(created.leader_session);
    const Uuid team = created.team.id;
    const Uuid leader = created.leader_session->id;
    const std::string team_text = team.to_string();
    EXPECT_EQ(created.leader_session->mode, wire::SessionMode::Sdk);
    EXPECT_EQ(created.leader_session->name, "alpha (leader)");

    auto assign = [&](const std::string& prompt) {
        auto r = request<sm::WorkerAssigned>(*c, assignment(team, prompt));
        EXPECT_FALSE(r.queued);
        return r.worker_session_id.value_or(Uuid::nil());
    };
    const Uuid w1 = assign("first task");
    const Uuid w2 = assign("second task");

    // Each worker runs in its own worktree on its own branch, wired to the velk tool beside velkd.
    for (const auto& id : {w1, w2}) {
        const std::string w = id.to_string();
        const fs::path tree = repo_ / ".velk" / "worktrees" / w;
        ASSERT_TRUE(fs::is_directory(tree)) << tree;
        const std::string branch = "velk/team-" + team_text.substr(0, 8) + "/worker-" + w.substr(0, 8);
        EXPECT_EQ(git_in(tree, {"rev-parse", "--abbrev-ref", "HEAD"}), branch + "\n");
        auto record = start_record(w);
        ASSERT_TRUE(record) << "the worker's agent never started";
        EXPECT_NE(record->find(claude_wiring_json()), std::string::npos) << *record;
        EXPECT_NE(record->find("\"cwd\": " + toml_quoted(tree.string())), std::string::npos) << *record;
    }
    const auto roster = request<sm::TeamRoster>(*c, cm::GetTeamRoster{team});
    const std::string w1_branch = "velk/team-" + team_text.substr(0, 8) + "/worker-" + w1.to_string().substr(0, 8);
    EXPECT_TRUE(std::any_of(roster.members.begin(), roster.members.end(),
                            [&](const wire::TeamMember& m) { return m.session_id == w1 && m.branch == w1_branch; }));
    EXPECT_TRUE(std::any_of(roster.members.begin(), roster.members.end(),
                            [](const wire::TeamMember& m) { return m.is_leader; }));

    // The workers' work: a new file on one branch, a change of base.txt on the other that
    // conflicts with the leader's own change.
    commit_file(repo_ / ".velk" / "worktrees" / w1.to_string(), "feature.txt", "feature\n", "feature");
    commit_file(repo_ / ".velk" / "worktrees" / w2.to_string(), "base.txt", "worker\n", "worker edit");
    commit_file(repo_, "base.txt", "leader\n", "leader edit");

    // A hand-off waits for its worker's result.
    waiter->send(handoff_of(team, "third task"));
    Uuid w3;
    ASSERT_TRUE(wait_until(
        [&] {
            auto r = request<sm::TeamRoster>(*c, cm::GetTeamRoster{team});
            if (r.members.size() < 4) return false;
            w3 = r.members.back().session_id;
            return true;
        },
        std::chrono::seconds(60)));
    request<sm::WorkerResultReceived>(*c, report_of(team, w3, "third done", true));
    auto handoff = waiter->next<sm::HandoffResult>({}, std::chrono::seconds(60));
    ASSERT_TRUE(handoff);
    EXPECT_TRUE(handoff->completed);
    EXPECT_EQ(handoff->result, "third done");
    EXPECT_EQ(handoff->worker_session_id, w3);

    // TeamWait returns once both remaining workers have reported.
    cm::TeamWait wait;
    wait.team_id = team;
    wait.for_session_ids = std::vector<Uuid>{w1, w2};
    wait.timeout_ms = 60000;
    waiter->send(wait);
    auto report = [&](const Uuid& w, const std::string& text) {
        return request<sm::WorkerResultReceived>(*c, report_of(team, w, text, true));
    };
    report(w1, "first done");
    const auto last = report(w2, "second done");
    EXPECT_EQ(last.reported_count, 3u);
    auto waited = waiter->next<sm::TeamWaitResult>({}, std::chrono::seconds(60));
    ASSERT_TRUE(waited);
    EXPECT_FALSE(waited->timed_out);
    EXPECT_EQ(waited->completed_workers, (std::vector<Uuid>{w1, w2}));
    EXPECT_TRUE(waited->pending_workers.empty());

    // The leader is not a worker.
    auto refused = request<sm::Error>(*c, report_of(team, leader, std::nullopt));
    EXPECT_EQ(refused.message, "session " + leader.to_string() + " is not a worker in team " + team_text);

    // A branch beginning with '-' is never handed to git.
    cm::TeamMerge bad_merge;
    bad_merge.team_id = team;
    bad_merge.target_branch = "--output=x";
    bad_merge.dry_run = false;
    auto bad = request<sm::Error>(*c, bad_merge);
    EXPECT_NE(bad.message.find("invalid target branch"), std::string::npos) << bad.message;

    // Merge: the clean branch goes in, the conflicting one is reported and changes nothing.
    cm::TeamMerge merge;
    merge.team_id = team;
    merge.worker_session_ids = std::vector<Uuid>{w1, w2};
    merge.dry_run = false;
    auto merged = request<sm::TeamMergeResult>(*c, merge);
    const auto& rows = merged.entries;
    ASSERT_EQ(rows.size(), 2u) << wire::serialize_server_message(merged);
    EXPECT_TRUE(rows[0].merged);
    EXPECT_EQ(rows[0].ahead_commits, 1u);
    EXPECT_FALSE(rows[1].merged);
    EXPECT_EQ(rows[1].conflicts, std::vector<std::string>{"base.txt"});
    EXPECT_FALSE(rows[1].error) << *rows[1].error;
    EXPECT_EQ(merged.target_branch, "main");
    EXPECT_EQ(read_file(repo_ / "feature.txt"), "feature\n");
    EXPECT_EQ(read_file(repo_ / "base.txt"), "leader\n");
    EXPECT_EQ(git_in(repo_, {"status", "--porcelain"}), "");

    // Deletion ends the members and removes their worktrees.
    request<sm::TeamDeleted>(*c, cm::DeleteTeam{team});
    EXPECT_FALSE(fs::exists(repo_ / ".velk" / "worktrees" / w1.to_string()));
    EXPECT_FALSE(fs::exists(repo_ / ".velk" / "worktrees" / w2.to_string()));
    EXPECT_TRUE(request<sm::TeamList>(*c, kListTeams).teams.empty());
    auto gone = request<sm::Error>(*c, cm::GetTeam{team});
    EXPECT_EQ(gone.message, "team " + team_text + " not found");
}

TEST_F(TeamsE2e, TheSixthActiveWorkerIsRefusedAndAssignmentsQueue) {
    start_daemon();
    auto c = connect_typed();
    const Uuid team = create_team(*c, true).team.id;
    cm::SpawnWorker spawn;
    spawn.team_id = team;
    spawn.working_dir = repo_.string();
    for (int i = 0; i < 5; ++i) request<sm::WorkerSpawned>(*c, spawn);
    auto refused = request<sm::Error>(*c, spawn);
    EXPECT_EQ(refused.message, "active worker cap of 5 reached for team " + team.to_string());
    auto queued = request<sm::WorkerAssigned>(*c, assignment(team, "later"));
    EXPECT_TRUE(queued.queued);
    EXPECT_EQ(queued.queue_position, 1u);
    cm::Handoff now;
    now.team_id = team;
    now.prompt = "now";
    auto handoff = request<sm::Error>(*c, now);
    EXPECT_EQ(handoff.message, "active worker cap of 5 reached for team " + team.to_string());

    // A report frees a place: the queued assignment starts on a worker of its own.
    auto roster = request<sm::TeamRoster>(*c, cm::GetTeamRoster{team});
    ASSERT_FALSE(roster.members.empty());
    const Uuid first = roster.members[0].session_id;
    c->send(report_of(team, first, "done"));
    auto spawned = c->next<sm::WorkerSpawned>({}, std::chrono::seconds(60));
    ASSERT_TRUE(spawned);
    EXPECT_TRUE(spawned->team.queued_assignments.empty());
}

TEST_F(TeamsE2e, VelkTeamMcpRelaysTeamSendToTheLeadersInbox) {
    start_daemon();
    auto c = connect_typed();
    const auto created = create_team(*c);
    ASSERT_TRUE(created.leader_session);
    const Uuid team_id = created.team.id;
    const Uuid leader_id = created.leader_session->id;
    const Uuid worker_id =
        request<sm::WorkerAssigned>(*c, assignment(team_id, "task")).worker_session_id.value_or(Uuid::nil());
    const std::string team = team_id.to_string(), worker = worker_id.to_string();

    // The agent's side: JSON-RPC over the tool's standard input, acting as the worker.
    const fs::path in = dir.path() / "mcp-in.jsonl";
    const fs::path out = dir.path() / "mcp-out.jsonl";
    write_file(
        in,
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"team_send","arguments":{"to":"leader","message":"hello from the worker"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"team_report_result","arguments":{}}})"
        "\n");
    const std::string command = "env VELK_TEAM_ID=" + team + " VELK_SESSION_ID=" + worker +
                                " VELK_DAEMON_SOCKET=127.0.0.1:" + std::to_string(daemon->port()) +
                                " VELK_TOKEN=" + kToken + " VELK_TLS=false '" + kVelk.string() + "' team mcp < '" +
                                in.string() + "' > '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream replies(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(replies, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << read_file(out);
    EXPECT_EQ(at(lines[0], "result.serverInfo.name"), "velk-team");
    EXPECT_EQ(json::parse(lines[1]).find("result")->find("tools")->as_array().size(), 13u);
    EXPECT_EQ(at(lines[2], "result.isError"), "false") << lines[2];
    EXPECT_EQ(at(lines[3], "result.isError"), "true") << lines[3];

    auto inbox = request<sm::TeamInbox>(*c, cm::GetTeamInbox{team_id, leader_id, std::nullopt});
    ASSERT_EQ(inbox.messages.size(), 1u) << wire::serialize_server_message(inbox);
    EXPECT_EQ(inbox.messages[0].payload, "hello from the worker");
    EXPECT_EQ(inbox.messages[0].from_session_id, worker_id);
    EXPECT_EQ(inbox.next_seq, 1u);

    // The message became the leader's turn, and the leader runs with the coordination wiring.
    auto record = start_record(leader_id.to_string());
    ASSERT_TRUE(record);
    EXPECT_NE(record->find(claude_wiring_json()), std::string::npos) << *record;
    auto history = request<sm::TeamMessageHistory>(*c, cm::GetTeamMessages{team_id});
    EXPECT_TRUE(std::any_of(history.messages.begin(), history.messages.end(), [](const wire::TeamChatMessage& m) {
        return m.payload.find("hello from the worker") != std::string::npos;
    }));
}

// The leader's MCP client asks `team_wait` with no arguments while a worker has not reported:
// the wait runs out, and is answered, before the 60 s a client of the reference MCP SDK allows
// a request by default.
TEST_F(TeamsE2e, VelkTeamMcpAnswersAWaitWithoutArgumentsWithinAClientsDefaultTimeOut) {
    start_daemon();
    auto c = connect_typed();
    const auto created = create_team(*c);
    ASSERT_TRUE(created.leader_session);
    const Uuid team_id = created.team.id;
    ASSERT_TRUE(request<sm::WorkerAssigned>(*c, assignment(team_id, "task")).worker_session_id);

    const fs::path in = dir.path() / "mcp-in.jsonl";
    const fs::path out = dir.path() / "mcp-out.jsonl";
    write_file(
        in,
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"team_wait","arguments":{}}})"
        "\n");
    const std::string command =
        "env VELK_TEAM_ID=" + team_id.to_string() + " VELK_SESSION_ID=" + created.leader_session->id.to_string() +
        " VELK_DAEMON_SOCKET=127.0.0.1:" + std::to_string(daemon->port()) + " VELK_TOKEN=" + kToken +
        " VELK_TLS=false '" + kVelk.string() + "' team mcp < '" + in.string() + "' > '" + out.string() + "'";
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto took = std::chrono::steady_clock::now() - began;
    std::ifstream replies(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(replies, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << read_file(out);
    EXPECT_EQ(at(lines[1], "result.isError"), "false") << lines[1];
    EXPECT_NE(lines[1].find(R"(\"timed_out\":true)"), std::string::npos) << lines[1];
    EXPECT_LT(took, std::chrono::seconds(58))
        << "the wait was answered after " << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
}

// A wait that runs out is told by the exit status, so that a script can tell it from one that
// saw every report; its --help says so.
TEST_F(TeamsE2e, VelkTeamWaitThatRunsOutExitsThree) {
    start_daemon();
    const auto created = run_velk({"team", "create", "alpha", "--dir=" + repo_.string()});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    const std::string team = at(created.out, "team.id");
    const auto spawned = run_velk({"team", "spawn-worker", team, "--dir", repo_.string(), "--name", "w0"});
    ASSERT_EQ(spawned.exit_code, 0) << spawned.err;
    const std::string w0 = at(spawned.out, "worker_session.id");

    const auto waited = run_velk({"team", "wait", team, "--worker", w0, "--timeout", "1"});
    EXPECT_EQ(waited.exit_code, 3) << waited.out << waited.err;
    EXPECT_EQ(at(waited.out, "timed_out"), "true") << waited.out;
    const auto reported =
        run_velk({"team", "report", "w0 is done", "--success"}, {{"VELK_TEAM_ID", team}, {"VELK_SESSION_ID", w0}});
    ASSERT_EQ(reported.exit_code, 0) << reported.err;
    const auto done = run_velk({"team", "wait", team, "--worker", w0, "--timeout", "30"});
    EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
    EXPECT_EQ(at(done.out, "timed_out"), "false") << done.out;

    const auto help = run_velk({"team", "wait", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("3 when the time-out came first"), std::string::npos) << help.out;
}

// Each operation the team skill's command-line mirror lists, as a shell runs it: the request of
// its tool, and the daemon's reply printed.
TEST_F(TeamsE2e, EveryVelkTeamOperationMakesItsRequest) {
    start_daemon();
    auto velk = [&](std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
        return run_velk(std::move(args), env);
    };
    auto reply_of = [&](const std::vector<std::string>& args, const std::string& type,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
        std::vector<std::string> line{"team"};
        line.insert(line.end(), args.begin(), args.end());
        const auto run = velk(line, std::move(env));
        EXPECT_EQ(run.exit_code, 0) << args[0] << ": " << run.err;
        EXPECT_EQ(at(run.out.empty() ? "{}" : run.out, "type"), type) << args[0] << ": " << run.out << run.err;
        return run.out.empty() ? std::string("{}") : run.out;
    };

    const std::string created = reply_of({"create", "alpha", "--dir=" + repo_.string()}, "team_created");
    const std::string team = at(created, "team.id"), leader = at(created, "leader_session.id");
    const std::string w0 =
        at(reply_of({"spawn-worker", team, "--dir", repo_.string(), "--name", "w0"}, "worker_spawned"),
           "worker_session.id");
    const std::string w1 =
        at(reply_of({"assign", team, "echo hi", "--name=w1", "--tier", "fast", "--role", "tester"}, "worker_assigned"),
           "worker_session_id");
    // A member names itself and its team in its environment, as the daemon gives them.
    const std::vector<std::pair<std::string, std::string>> as_w0{{"VELK_TEAM_ID", team}, {"VELK_SESSION_ID", w0}};
    struct Case {
        std::vector<std::string> args;
        std::string type;
        std::vector<std::pair<std::string, std::string>> env = {};
        std::string holds = {};
    };
    const std::vector<Case> cases = {
        {{"ls"}, "team_list", {}, team},
        {{"get", team}, "team_list", {}, "\"name\":\"alpha\""},
        {{"models"}, "agent_model_list"},
        {{"send", "leader", "hello from w0"}, "team_message_delivery", as_w0, leader},
        {{"inbox", "--team", team, "--session", leader}, "team_inbox", {}, "hello from w0"},
        {{"status", team}, "team_roster", {}, w1},
        {{"report", "w0 is done", "--success"}, "worker_result_received", as_w0, "\"success\":true"},
        {{"wait", team, "--worker", w0, "--timeout", "30"}, "team_wait_result", {}, w0},
        {{"handoff", team, "report handed off", "--timeout=60"}, "handoff_result", {}, "handed off"},
        {{"summary", team, "half way there"}, "team_updated", {}, "half way there"},
        {{"merge", team}, "team_merge_result"},
        {{"merge", team, "--apply", "--worker", w0}, "team_merge_result", {}, "\"dry_run\":false"},
        {{"refresh-context", team, "--carryover", "where we are"}, "team_leader_refresh_scheduled"},
    };
    for (const auto& c : cases) {
        const std::string out = reply_of(c.args, c.type, c.env);
        EXPECT_NE(out.find(c.holds), std::string::npos) << c.args[0] << ": " << out;
    }
    const auto workers = velk({"team", "workers", team});
    EXPECT_EQ(workers.exit_code, 0) << workers.err;
    EXPECT_NE(workers.out.find(w0 + "\n"), std::string::npos) << workers.out;
    EXPECT_NE(workers.out.find(w1 + "\n"), std::string::npos) << workers.out;
    EXPECT_EQ(workers.out.find(leader), std::string::npos) << workers.out;
    const auto roster = velk({"team", "roster", "--team=" + team});
    EXPECT_EQ(roster.exit_code, 0) << roster.err;
    EXPECT_EQ(roster.out.rfind("SESSION", 0), 0u) << roster.out;
    for (const std::string& row : {w0 + "  w0", w1 + "  w1", leader})
        EXPECT_NE(roster.out.find(row), std::string::npos) << row << " in\n" << roster.out;
    EXPECT_NE(roster.out.find("explicit ok"), std::string::npos) << roster.out;
    EXPECT_NE(roster.out.find("tester"), std::string::npos) << roster.out;

    // What the command line gets wrong is told with the usage; nothing is asked.
    const auto missing = velk({"team", "send", "leader"}, as_w0);
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("velk: missing MESSAGE\nusage: velk team send"), std::string::npos) << missing.err;
    const auto both = velk({"team", "report", "x", "--success", "--failure"}, as_w0);
    EXPECT_EQ(both.exit_code, 2);
    EXPECT_NE(both.err.find("exclude each other"), std::string::npos) << both.err;
    const auto help = velk({"team", "handoff", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* named :
         {"--agent AGENT", "--model MODEL", "--tier TIER", "--role ROLE", "--timeout SECONDS", "VELK_TEAM_ID"})
        EXPECT_NE(help.out.find(named), std::string::npos) << named << " in\n" << help.out;

    reply_of({"delete", team}, "team_deleted");
    EXPECT_EQ(request<sm::TeamList>(*connect_typed(), kListTeams).teams.size(), 0u);
}

// The command line answers a person finding their way: the team commands listed for the group
// alone or its --help, and a message for the leader of a team that runs without one refused so.
TEST_F(TeamsE2e, TheTeamCommandLineAnswersEveryHelpRequest) {
    start_daemon();
    auto velk = [&](std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
        return run_velk(std::move(args), env);
    };
    for (const auto& asked : std::vector<std::vector<std::string>>{{"team"}, {"team", "--help"}, {"team", "-h"}}) {
        const auto run = velk(asked);
        EXPECT_EQ(run.exit_code, 0) << asked.back() << ": " << run.err;
        for (const char* named : {"usage: velk team <command>", "team ls", "team send", "team roster", "team mcp"})
            EXPECT_NE(run.out.find(named), std::string::npos) << named << " in\n" << run.out;
    }
    const auto unknown = velk({"team", "nope"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.err.find("velk: unknown command team nope\nusage: velk team <command>"), std::string::npos)
        << unknown.err;

    const auto created = velk({"team", "create", "quiet", "--dir=" + repo_.string(), "--headless"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    const std::string team = at(created.out, "team.id");
    const auto spawned = velk({"team", "spawn-worker", team, "--dir", repo_.string(), "--name", "w0"});
    ASSERT_EQ(spawned.exit_code, 0) << spawned.err;
    const std::string w0 = at(spawned.out, "worker_session.id");
    const auto sent = velk({"team", "send", "leader", "hello"}, {{"VELK_TEAM_ID", team}, {"VELK_SESSION_ID", w0}});
    EXPECT_EQ(sent.exit_code, 1);
    EXPECT_EQ(sent.err, "velk: team " + team + " has no leader: it runs headless\n");

    // Members the deletion ends are no fault of theirs: no warning says they failed.
    const auto assigned = velk({"team", "assign", team, "echo hi", "--name=w1"});
    ASSERT_EQ(assigned.exit_code, 0) << assigned.err;
    ASSERT_TRUE(wait_until([&] { return daemon->stderr_text().find("SDK process spawned") != std::string::npos; },
                           std::chrono::seconds(60)));
    const auto deleted = velk({"team", "delete", team});
    EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
    EXPECT_TRUE(
        wait_until([&] { return daemon->stderr_text().find("SDK process ended as asked") != std::string::npos; },
                   std::chrono::seconds(60)))
        << daemon->stderr_text();
    EXPECT_EQ(daemon->stderr_text().find("SDK process exited with non-zero code"), std::string::npos);
    EXPECT_EQ(daemon->stderr_text().find("SDK process terminated without exit code"), std::string::npos);
}

// A member's name and role are whatever a token that may spawn workers says: the roster prints
// every control character in them escaped, so that a terminal never takes one as a command.
TEST_F(TeamsE2e, TheRosterTableEscapesWhatATerminalWouldObey) {
    start_daemon();
    const auto created = run_velk({"team", "create", "quiet", "--dir=" + repo_.string(), "--headless"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    const std::string team = at(created.out, "team.id");
    const std::string name = "w\x1b]0;owned\x07\x1b[2J", role =
                                                             "\x1b[31mred\xc2\x9b"
                                                             "6n\\x";
    const auto spawned =
        run_velk({"team", "spawn-worker", team, "--dir", repo_.string(), "--name", name, "--role", role});
    ASSERT_EQ(spawned.exit_code, 0) << spawned.err;
    const auto roster = run_velk({"team", "roster", team});
    ASSERT_EQ(roster.exit_code, 0) << roster.err;
    for (const char raw : {'\x1b', '\x07'}) EXPECT_EQ(roster.out.find(raw), std::string::npos) << roster.out;
    EXPECT_EQ(roster.out.find("\xc2\x9b"), std::string::npos) << roster.out;
    EXPECT_NE(roster.out.find("w\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << roster.out;
    EXPECT_NE(roster.out.find("\\x1b[31mred\\u009b6n\\\\x"), std::string::npos) << roster.out;
    // The columns stay in line: every row is as long as the header up to the last column.
    const auto header_end = roster.out.find("RESULT");
    ASSERT_NE(header_end, std::string::npos) << roster.out;
    for (std::size_t at = roster.out.find('\n') + 1; at < roster.out.size(); at = roster.out.find('\n', at) + 1)
        EXPECT_GE(roster.out.find('\n', at) - at, header_end) << roster.out;
    run_velk({"team", "delete", team});
}

// What a terminal would take as a command in `out`: a control character (C0 but the line break
// a layout needs, DEL, C1) or bytes that are not UTF-8. Empty when there is none.
std::string obeyed_in(const std::string& out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto b = static_cast<unsigned char>(out[i]);
        const bool c1 = b == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(out[i + 1]) <= 0x9f;
        if ((b < 0x20 && b != '\n') || b == 0x7f || c1) return "control byte at " + std::to_string(i) + " in " + out;
    }
    if (!is_valid_utf8(out)) return "bytes that are not UTF-8 in " + out;
    return {};
}

// A team's name, a member's name and role, a summary, a message and the daemon's error texts
// are whatever a token says: every command that prints them prints what a terminal would obey
// escaped, as JSON escapes in a reply printed as JSON, as "\x1b" and "\u009b" in a table or a
// message line; other text, whatever its script, as it came.
TEST_F(TeamsE2e, EveryPrintOfDaemonHeldTextEscapesWhatATerminalWouldObey) {
    start_daemon();
    struct Shape {
        std::string label;
        std::string held;
        std::string as_json;  // in a reply printed as JSON
        std::string as_line;  // in a table cell or a message line
    };
    const std::vector<Shape> shapes = {
        {"a title change and a bell", "w\x1b]0;owned\x07", "w\\u001b]0;owned\\u0007", "w\\x1b]0;owned\\x07"},
        {"a return and a backspace", "a\rb\x08", "a\\rb\\b", "a\\x0db\\x08"},
        {"an escape sequence", "\x1b[2Jgone", "\\u001b[2Jgone", "\\x1b[2Jgone"},
        {"CSI as C1",
         "\xc2\x9b"
         "31mred",
         "\\u009b31mred", "\\u009b31mred"},
        {"the last C1", "q\xc2\x9fq", "q\\u009fq", "q\\u009fq"},
        {"DEL", "x\x7fy", "x\\u007fy", "x\\x7fy"},
        // The tool sends what is not UTF-8 as U+FFFD, as every text frame must be UTF-8.
        {"not UTF-8", "b\xff\xc0z", "b\xef\xbf\xbd\xef\xbf\xbdz", "b\xef\xbf\xbd\xef\xbf\xbdz"},
        {"other scripts", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\xc2\xa0\xc2\xa9",
         "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\xc2\xa0\xc2\xa9",
         "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\xc2\xa0\xc2\xa9"},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.label);
        auto printed = [&](const std::string& command, const platform::ProgramOutput& run, const std::string& form) {
            EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
            EXPECT_EQ(obeyed_in(run.out), "") << command;
            EXPECT_NE(run.out.find(form), std::string::npos) << command << ": " << form << " in\n" << run.out;
        };
        const auto created = run_velk({"team", "create", "team " + s.held, "--dir=" + repo_.string(), "--headless"});
        printed("create", created, "team " + s.as_json);
        const std::string team = at(created.out, "team.id");
        const auto spawned =
            run_velk({"team", "spawn-worker", team, "--dir", repo_.string(), "--name", s.held, "--role", s.held});
        printed("spawn-worker", spawned, s.as_json);
        const std::string worker = at(spawned.out, "worker_session.id");
        printed("summary", run_velk({"team", "summary", team, "half " + s.held}), "half " + s.as_json);
        const std::vector<std::pair<std::string, std::string>> as_worker{{"VELK_TEAM_ID", team},
                                                                         {"VELK_SESSION_ID", worker}};
        printed("send", run_velk({"team", "send", worker, "note " + s.held}, as_worker), "");
        printed("inbox", run_velk({"team", "inbox"}, as_worker), "note " + s.as_json);
        printed("ls", run_velk({"team", "ls"}), "team " + s.as_json);
        const auto got = run_velk({"team", "get", team});
        printed("get", got, "team " + s.as_json);
        EXPECT_NE(got.out.find("half " + s.as_json), std::string::npos) << got.out;
        const auto status = run_velk({"team", "status", team});
        printed("status", status, "\"name\":\"" + s.as_json + "\"");
        EXPECT_NE(status.out.find("\"role\":\"" + s.as_json + "\""), std::string::npos) << status.out;
        printed("roster", run_velk({"team", "roster", team}), s.as_line + "  " + s.as_line);
        // A refusal that names the text is a line on standard error, escaped alike.
        const auto refused = run_velk({"team", "merge", team, "--target=-" + s.held});
        EXPECT_EQ(refused.exit_code, 1) << refused.out;
        EXPECT_EQ(obeyed_in(refused.err), "");
        EXPECT_NE(refused.err.find("'-" + s.as_line + "'"), std::string::npos) << refused.err;
        run_velk({"team", "delete", team});
    }
}

// A team leaves the user's repository as it was: the files it writes into the checkouts are named
// in the repository's own .git/info/exclude, once and after the user's lines, so neither git
// status nor a worker's `git add -A` and the merge that follows carry them into the history.
TEST_F(TeamsE2e, TheTeamsFilesStayOutOfTheRepositoryAndItsHistory) {
    // No .gitignore of the fixture's here; an exclude file of the user's own.
    const fs::path repo = dir.path() / "plain";
    fs::create_directories(repo);
    init_repo(repo);
    commit_file(repo, "base.txt", "base\n", "base");
    const fs::path exclude = repo / ".git" / "info" / "exclude";
    fs::create_directories(exclude.parent_path());
    write_file(exclude, "# mine\n*.log");
    start_daemon();
    auto c = connect_typed();
    cm::CreateTeam create;
    create.name = "clean";
    create.working_dir = repo.string();
    const Uuid team = request<sm::TeamCreated>(*c, create).team.id;
    ASSERT_TRUE(fs::exists(repo / ".velk" / "team.json"));
    ASSERT_TRUE(fs::exists(repo / ".claude" / "settings.json"));
    EXPECT_EQ(git_in(repo, {"status", "--porcelain", "--untracked-files=all"}), "");
    const std::string excluded = read_file(exclude);
    EXPECT_EQ(excluded.rfind("# mine\n*.log\n", 0), 0u) << excluded;
    for (const char* pattern : {"\n.velk/\n", "\n.claude/settings.json\n", "\n.claude/skills/velk-team/\n"})
        EXPECT_NE(excluded.find(pattern), std::string::npos) << pattern << " in\n" << excluded;

    // The worker stages everything in its checkout and commits; the merge brings its work alone.
    const auto assigned = request<sm::WorkerAssigned>(*c, assignment(team, "commit-all work.txt from the worker"));
    ASSERT_TRUE(assigned.worker_session_id);
    cm::TeamMerge merge;
    merge.team_id = team;
    merge.worker_session_ids = std::vector<Uuid>{*assigned.worker_session_id};
    merge.dry_run = true;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto preview = request<sm::TeamMergeResult>(*c, merge);
            return preview.entries.size() == 1 && preview.entries[0].ahead_commits == 1;
        },
        std::chrono::seconds(90)))
        << daemon->stderr_text();
    merge.dry_run = false;
    const auto merged = request<sm::TeamMergeResult>(*c, merge);
    ASSERT_EQ(merged.entries.size(), 1u) << wire::serialize_server_message(merged);
    EXPECT_TRUE(merged.entries[0].merged) << merged.entries[0].error.value_or("");
    EXPECT_EQ(read_file(repo / "work.txt"), "from the worker\n");
    const std::string history = git_in(repo, {"log", "--name-only", "--format=", "main"});
    EXPECT_EQ(history, "work.txt\nbase.txt\n") << history;
    EXPECT_EQ(git_in(repo, {"status", "--porcelain", "--untracked-files=all"}), "");

    // Another team in the same repository finds the lines there and adds none.
    create.name = "again";
    request<sm::TeamCreated>(*c, create);
    EXPECT_EQ(read_file(exclude), excluded);
}

TEST_F(TeamsE2e, ATeamItsMembersAndItsInboxComeBackAfterARestart) {
    start_daemon();
    Uuid team, leader, worker;
    {
        auto c = connect_typed();
        const auto created = create_team(*c);
        ASSERT_TRUE(created.leader_session);
        team = created.team.id;
        leader = created.leader_session->id;
        worker =
            request<sm::WorkerAssigned>(*c, assignment(team, "keep going")).worker_session_id.value_or(Uuid::nil());
    }
    ASSERT_TRUE(daemon->stop());
    start_daemon();
    auto c = connect_typed();
    auto listed = request<sm::TeamList>(*c, kListTeams);
    EXPECT_TRUE(std::any_of(listed.teams.begin(), listed.teams.end(), [&](const wire::Team& t) {
        return t.id == team && holds(t.worker_session_ids, worker);
    })) << wire::serialize_server_message(listed);
    auto inbox = request<sm::TeamInbox>(*c, cm::GetTeamInbox{team, worker, std::nullopt});
    EXPECT_TRUE(std::any_of(inbox.messages.begin(), inbox.messages.end(), [](const wire::InboxEntry& m) {
        return m.payload.find("keep going") != std::string::npos;
    })) << wire::serialize_server_message(inbox);
    auto sessions = request<sm::SessionList>(*c, wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
    std::vector<Uuid> ids;
    for (const auto& s : sessions.sessions) ids.push_back(s.id);
    EXPECT_TRUE(holds(ids, leader)) << wire::serialize_server_message(sessions);
    EXPECT_TRUE(holds(ids, worker)) << wire::serialize_server_message(sessions);
}

TEST_F(TeamsE2e, WithoutTheVelkToolATeamCannotBeCreated) {
    // A daemon whose directory holds no velk, with a PATH that has none either.
    const fs::path alone = dir.path() / "alone";
    fs::create_directories(alone);
    std::error_code ec;
    fs::create_hard_link(VELKD_BINARY, alone / "velkd", ec);
    if (ec) fs::copy_file(VELKD_BINARY, alone / "velkd");
    VelkdProcess::Options options;
    options.binary = (alone / "velkd").string();
    options.env["PATH"] = "/usr/bin:/bin";
    start_daemon(options);
    auto c = connect_typed();
    cm::CreateTeam alpha;
    alpha.name = "alpha";
    alpha.working_dir = repo_.string();
    auto r = request<sm::Error>(*c, alpha);
    EXPECT_EQ(r.message,
              "team coordination is unavailable: could not locate velk CLI. Wait for velkd to finish installing the "
              "matching velk CLI, then retry creating the team.");

    // A tool beside velkd is checked on every creation: its version, then its team server.
    const fs::path tool = alone / "velk";
    struct Case {
        std::string script;
        std::string cause;
    };
    const Case cases[] = {
        {"echo 'velk 1.14.1'", "velk CLI 1.14.1 does not match velkd 1.14.2"},
        {"echo", "velk CLI unknown does not match velkd 1.14.2"},
        {"echo 1.14.2; exit 1", "velk CLI 1.14.2 does not match velkd 1.14.2"},
        {"[ \"$1\" = --version ] && echo 'velk 1.14.2' && exit 0; exit 2",
         tool.string() + " does not support `team mcp`"},
    };
    for (const auto& c2 : cases) {
        write_file(tool, "#!/bin/sh\n" + c2.script + "\n");
        fs::permissions(tool, fs::perms::owner_all);
        auto refused = request<sm::Error>(*c, alpha);
        EXPECT_EQ(refused.message, "team coordination is unavailable: " + c2.cause +
                                       ". Wait for velkd to finish installing the matching velk CLI, then retry "
                                       "creating the team.")
            << c2.script;
    }
}

}  // namespace
}  // namespace velk::test::teams
