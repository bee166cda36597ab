// Teams against a real velkd, real git repositories and the stand-in agent: creation with the
// coordination wiring, workers on their own worktrees, messages, assignments, hand-offs,
// results, waits, merges, deletion, the worker cap, the velk tool's server and a restart.
#include "e2e/teams_fixture.hpp"

namespace velk::test::teams {
namespace {

TEST_F(TeamsE2e, WorkersOnWorktreesAssignHandOffReportWaitMergeAndDelete) {
    start_daemon();
    auto c = connect();
    auto waiter = connect();
    const std::string created = create_team(*c);
    const std::string team = at(created, "team.id");
    const std::string leader = at(created, "leader_session.id");
    EXPECT_EQ(at(created, "leader_session.mode"), "sdk");
    EXPECT_EQ(at(created, "leader_session.name"), "alpha (leader)");

    auto assign = [&](const std::string& prompt) {
        auto r = request(*c, R"({"type":"assign","team_id":")" + team + R"(","prompt":")" + prompt + "\"}", "worker_assigned");
        EXPECT_EQ(at(r, "queued"), "false");
        return at(r, "worker_session_id");
    };
    const std::string w1 = assign("first task");
    const std::string w2 = assign("second task");

    // Each worker runs in its own worktree on its own branch, wired to the velk tool beside velkd.
    for (const auto& w : {w1, w2}) {
        const fs::path tree = repo_ / ".velk" / "worktrees" / w;
        ASSERT_TRUE(fs::is_directory(tree)) << tree;
        const std::string branch = "velk/team-" + team.substr(0, 8) + "/worker-" + w.substr(0, 8);
        EXPECT_EQ(git_in(tree, {"rev-parse", "--abbrev-ref", "HEAD"}), branch + "\n");
        auto record = start_record(w);
        ASSERT_TRUE(record) << "the worker's agent never started";
        EXPECT_NE(record->find(claude_wiring_json()), std::string::npos) << *record;
        EXPECT_NE(record->find("\"cwd\": " + toml_quoted(tree.string())), std::string::npos) << *record;
    }
    const std::string roster = request(*c, R"({"type":"get_team_roster","team_id":")" + team + "\"}", "team_roster");
    EXPECT_NE(roster.find("\"branch\":\"velk/team-" + team.substr(0, 8) + "/worker-" + w1.substr(0, 8) + "\""), std::string::npos);
    EXPECT_NE(roster.find("\"is_leader\":true"), std::string::npos);

    // The workers' work: a new file on one branch, a change of base.txt on the other that
    // conflicts with the leader's own change.
    commit_file(repo_ / ".velk" / "worktrees" / w1, "feature.txt", "feature\n", "feature");
    commit_file(repo_ / ".velk" / "worktrees" / w2, "base.txt", "worker\n", "worker edit");
    commit_file(repo_, "base.txt", "leader\n", "leader edit");

    // A hand-off waits for its worker's result.
    waiter->send_text(R"({"type":"handoff","team_id":")" + team + R"(","prompt":"third task","timeout_ms":60000})");
    std::string w3;
    ASSERT_TRUE(wait_until([&] {
        auto r = request(*c, R"({"type":"get_team_roster","team_id":")" + team + "\"}", "team_roster");
        json::Value v = json::parse(r);
        const auto& members = v.find("members")->as_array();
        if (members.size() < 4) return false;
        w3 = members.back().find("session_id")->as_string();
        return true;
    }, std::chrono::seconds(60)));
    request(*c, R"({"type":"report_worker_result","team_id":")" + team + R"(","worker_session_id":")" + w3 +
                    R"(","success":true,"result":"third done","reported_via":"explicit"})",
            "worker_result_received");
    auto handoff = waiter->next_of_type("handoff_result", std::chrono::seconds(60));
    ASSERT_TRUE(handoff);
    EXPECT_EQ(at(*handoff, "completed"), "true");
    EXPECT_EQ(at(*handoff, "result"), "third done");
    EXPECT_EQ(at(*handoff, "worker_session_id"), w3);

    // TeamWait returns once both remaining workers have reported.
    waiter->send_text(R"({"type":"team_wait","team_id":")" + team + R"(","for_session_ids":[")" + w1 + "\",\"" + w2 +
                      R"("],"timeout_ms":60000})");
    auto report = [&](const std::string& w, const std::string& text) {
        auto r = request(*c, R"({"type":"report_worker_result","team_id":")" + team + R"(","worker_session_id":")" + w +
                                 R"(","success":true,"result":")" + text + R"(","reported_via":"explicit"})",
                         "worker_result_received");
        return r;
    };
    report(w1, "first done");
    const std::string last = report(w2, "second done");
    EXPECT_EQ(at(last, "reported_count"), "3");
    auto waited = waiter->next_of_type("team_wait_result", std::chrono::seconds(60));
    ASSERT_TRUE(waited);
    EXPECT_EQ(at(*waited, "timed_out"), "false");
    EXPECT_EQ(string_list(at(*waited, "completed_workers")), (std::vector<std::string>{w1, w2}));
    EXPECT_EQ(at(*waited, "pending_workers"), "[]");

    // The leader is not a worker.
    auto refused = request(*c, R"({"type":"report_worker_result","team_id":")" + team + R"(","worker_session_id":")" + leader +
                                   R"(","reported_via":"explicit"})",
                           "error");
    EXPECT_EQ(at(refused, "message"), "session " + leader + " is not a worker in team " + team);

    // A branch beginning with '-' is never handed to git.
    auto bad = request(*c, R"({"type":"team_merge","team_id":")" + team + R"(","target_branch":"--output=x","dry_run":false})", "error");
    EXPECT_NE(at(bad, "message").find("invalid target branch"), std::string::npos);

    // Merge: the clean branch goes in, the conflicting one is reported and changes nothing.
    auto merged = request(*c, R"({"type":"team_merge","team_id":")" + team + R"(","worker_session_ids":[")" + w1 + "\",\"" +
                                  w2 + R"("],"dry_run":false})",
                          "team_merge_result");
    json::Value m = json::parse(merged);
    const auto& rows = m.find("entries")->as_array();
    ASSERT_EQ(rows.size(), 2u) << merged;
    EXPECT_TRUE(rows[0].find("merged")->as_bool()) << merged;
    EXPECT_EQ(rows[0].find("ahead_commits")->as_u64(), 1u);
    EXPECT_FALSE(rows[1].find("merged")->as_bool()) << merged;
    ASSERT_EQ(rows[1].find("conflicts")->as_array().size(), 1u) << merged;
    EXPECT_EQ(rows[1].find("conflicts")->as_array()[0].as_string(), "base.txt");
    EXPECT_TRUE(rows[1].find("error")->is_null()) << merged;
    EXPECT_EQ(at(merged, "target_branch"), "main");
    EXPECT_EQ(read_file(repo_ / "feature.txt"), "feature\n");
    EXPECT_EQ(read_file(repo_ / "base.txt"), "leader\n");
    EXPECT_EQ(git_in(repo_, {"status", "--porcelain"}), "");

    // Deletion ends the members and removes their worktrees.
    request(*c, R"({"type":"delete_team","team_id":")" + team + "\"}", "team_deleted");
    EXPECT_FALSE(fs::exists(repo_ / ".velk" / "worktrees" / w1));
    EXPECT_FALSE(fs::exists(repo_ / ".velk" / "worktrees" / w2));
    auto listed = request(*c, R"({"type":"list_teams"})", "team_list");
    EXPECT_EQ(at(listed, "teams"), "[]");
    auto gone = request(*c, R"({"type":"get_team","team_id":")" + team + "\"}", "error");
    EXPECT_EQ(at(gone, "message"), "team " + team + " not found");
}

TEST_F(TeamsE2e, TheSixthActiveWorkerIsRefusedAndAssignmentsQueue) {
    start_daemon();
    auto c = connect();
    const std::string team = at(create_team(*c, true), "team.id");
    for (int i = 0; i < 5; ++i) {
        request(*c, R"({"type":"spawn_worker","team_id":")" + team + R"(","working_dir":)" + toml_quoted(repo_.string()) + "}",
                "worker_spawned");
    }
    auto refused = request(*c, R"({"type":"spawn_worker","team_id":")" + team + R"(","working_dir":)" + toml_quoted(repo_.string()) + "}",
                           "error");
    EXPECT_EQ(at(refused, "message"), "active worker cap of 5 reached for team " + team);
    auto queued = request(*c, R"({"type":"assign","team_id":")" + team + R"(","prompt":"later"})", "worker_assigned");
    EXPECT_EQ(at(queued, "queued"), "true");
    EXPECT_EQ(at(queued, "queue_position"), "1");
    auto handoff = request(*c, R"({"type":"handoff","team_id":")" + team + R"(","prompt":"now"})", "error");
    EXPECT_EQ(at(handoff, "message"), "active worker cap of 5 reached for team " + team);

    // A report frees a place: the queued assignment starts on a worker of its own.
    auto roster = request(*c, R"({"type":"get_team_roster","team_id":")" + team + "\"}", "team_roster");
    const std::string first = json::parse(roster).find("members")->as_array()[0].find("session_id")->as_string();
    c->send_text(R"({"type":"report_worker_result","team_id":")" + team + R"(","worker_session_id":")" + first +
                 R"(","result":"done","reported_via":"explicit"})");
    auto spawned = c->next_of_type("worker_spawned", std::chrono::seconds(60));
    ASSERT_TRUE(spawned);
    EXPECT_EQ(at(*spawned, "team.queued_assignments"), "[]");
}

TEST_F(TeamsE2e, VelkTeamMcpRelaysTeamSendToTheLeadersInbox) {
    start_daemon();
    auto c = connect();
    const std::string created = create_team(*c);
    const std::string team = at(created, "team.id");
    const std::string leader = at(created, "leader_session.id");
    const std::string worker =
        at(request(*c, R"({"type":"assign","team_id":")" + team + R"(","prompt":"task"})", "worker_assigned"),
           "worker_session_id");

    // The agent's side: JSON-RPC over the tool's standard input, acting as the worker.
    const fs::path in = dir.path() / "mcp-in.jsonl";
    const fs::path out = dir.path() / "mcp-out.jsonl";
    write_file(in,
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
                                " VELK_DAEMON_SOCKET=127.0.0.1:" + std::to_string(daemon->port()) + " VELK_TOKEN=" + kToken +
                                " VELK_TLS=false '" + kVelk.string() + "' team mcp < '" + in.string() + "' > '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream replies(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(replies, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << read_file(out);
    EXPECT_EQ(at(lines[0], "result.serverInfo.name"), "velk-team");
    EXPECT_EQ(json::parse(lines[1]).find("result")->find("tools")->as_array().size(), 13u);
    EXPECT_EQ(at(lines[2], "result.isError"), "false") << lines[2];
    EXPECT_EQ(at(lines[3], "result.isError"), "true") << lines[3];

    auto inbox = request(*c, R"({"type":"get_team_inbox","team_id":")" + team + R"(","session_id":")" + leader + "\"}", "team_inbox");
    json::Value v = json::parse(inbox);
    const auto& entries = v.find("messages")->as_array();
    ASSERT_EQ(entries.size(), 1u) << inbox;
    EXPECT_EQ(entries[0].find("payload")->as_string(), "hello from the worker");
    EXPECT_EQ(entries[0].find("from_session_id")->as_string(), worker);
    EXPECT_EQ(at(inbox, "next_seq"), "1");

    // The message became the leader's turn, and the leader runs with the coordination wiring.
    auto record = start_record(leader);
    ASSERT_TRUE(record);
    EXPECT_NE(record->find(claude_wiring_json()), std::string::npos) << *record;
    auto history = request(*c, R"({"type":"get_team_messages","team_id":")" + team + "\"}", "team_message_history");
    EXPECT_NE(history.find("hello from the worker"), std::string::npos);
}

TEST_F(TeamsE2e, ATeamItsMembersAndItsInboxComeBackAfterARestart) {
    start_daemon();
    std::string team, leader, worker;
    {
        auto c = connect();
        const std::string created = create_team(*c);
        team = at(created, "team.id");
        leader = at(created, "leader_session.id");
        worker = at(request(*c, R"({"type":"assign","team_id":")" + team + R"(","prompt":"keep going"})", "worker_assigned"),
                    "worker_session_id");
    }
    ASSERT_TRUE(daemon->stop());
    start_daemon();
    auto c = connect();
    auto listed = request(*c, R"({"type":"list_teams"})", "team_list");
    EXPECT_NE(listed.find(team), std::string::npos);
    EXPECT_NE(listed.find(worker), std::string::npos);
    auto inbox = request(*c, R"({"type":"get_team_inbox","team_id":")" + team + R"(","session_id":")" + worker + "\"}", "team_inbox");
    EXPECT_NE(inbox.find("keep going"), std::string::npos) << inbox;
    auto sessions = request(*c, R"({"type":"list_sessions"})", "session_list");
    EXPECT_NE(sessions.find(leader), std::string::npos) << sessions;
    EXPECT_NE(sessions.find(worker), std::string::npos) << sessions;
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
    auto c = connect();
    auto r = request(*c, R"({"type":"create_team","name":"alpha","working_dir":)" + toml_quoted(repo_.string()) + "}", "error");
    EXPECT_EQ(at(r, "message"),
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
        {"[ \"$1\" = --version ] && echo 'velk 1.14.2' && exit 0; exit 2", tool.string() + " does not support `team mcp`"},
    };
    for (const auto& c2 : cases) {
        write_file(tool, "#!/bin/sh\n" + c2.script + "\n");
        fs::permissions(tool, fs::perms::owner_all);
        auto refused = request(*c, R"({"type":"create_team","name":"alpha","working_dir":)" + toml_quoted(repo_.string()) + "}", "error");
        EXPECT_EQ(at(refused, "message"), "team coordination is unavailable: " + c2.cause +
                                              ". Wait for velkd to finish installing the matching velk CLI, then retry "
                                              "creating the team.")
            << c2.script;
    }
}

}  // namespace
}  // namespace velk::test::teams
