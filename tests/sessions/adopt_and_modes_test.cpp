// Adoption of outside processes, structured and team sessions, run-as and replication.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/db/sessions.hpp"
#include "platform/os_users.hpp"
#include "platform/process.hpp"
#include "session_fixture.hpp"
#include "util/error.hpp"

namespace velk::test {
namespace {

// A child that the daemon did not start through a session.
struct OutsideProcess {
    pid_t pid = -1;
    OutsideProcess() {
        pid = ::fork();
        if (pid == 0) {
            ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~OutsideProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Reaps the child once it died, so it is gone rather than a zombie.
    bool reaped() {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == pid;
    }
};

class Adoption : public SessionFixture {};

TEST_F(Adoption, RefusesTheDaemonItsAncestorsAndMissingProcesses) {
    for (std::uint32_t pid :
         {0u, 1u, static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(::getppid())}) {
        EXPECT_THROW(run(manager_->spawner().adopt_process(pid, std::nullopt, std::nullopt)), Error) << pid;
    }
    OutsideProcess gone;
    ::kill(gone.pid, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return gone.reaped(); }));
    try {
        run(manager_->spawner().adopt_process(static_cast<std::uint32_t>(gone.pid), std::nullopt, std::nullopt));
        FAIL() << "adopted a dead process";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "no process with PID " + std::to_string(gone.pid) + " found");
    }
    gone.pid = -1;
    EXPECT_EQ(manager_->lookups().session_count(), 0u);
}

TEST_F(Adoption, AdoptedSessionHasItsRecordAndIsKilledWithItsTree) {
    OutsideProcess p;
    auto info = run(manager_->spawner().adopt_process(static_cast<std::uint32_t>(p.pid), std::nullopt, std::nullopt));
    EXPECT_EQ(info.mode, wire::SessionMode::Adopted);
    EXPECT_EQ(info.adopted_pid, static_cast<std::uint32_t>(p.pid));
    EXPECT_EQ(info.working_dir, ".");
    EXPECT_FALSE(info.name);
    EXPECT_FALSE(info.pty_cols);
    EXPECT_TRUE(db::db_load_sessions(*db_).empty());  // never stored
    EXPECT_FALSE(manager_->lookups().is_local_live_session(info.id));
    EXPECT_TRUE(manager_->lookups().list().empty());

    // Adopting the same process twice gives two sessions.
    auto again = run(manager_->spawner().adopt_process(static_cast<std::uint32_t>(p.pid), std::string("twice"),
                                                       std::string("/nowhere")));
    EXPECT_NE(again.id, info.id);
    EXPECT_EQ(again.working_dir, "/nowhere");

    run(manager_->lifecycle().kill(info.id));
    EXPECT_TRUE(wait_until([&] { return p.reaped(); }));
    p.pid = -1;
}

TEST_F(Adoption, ReaperRemovesAnAdoptedSessionOnceItsProcessIsGone) {
    OutsideProcess p;
    auto info =
        run(manager_->spawner().adopt_process(static_cast<std::uint32_t>(p.pid), std::string("x"), std::nullopt));
    run(manager_->lifecycle().reap_dead_sessions());
    EXPECT_NO_THROW(manager_->lookups().get_session(info.id));
    ::kill(p.pid, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return p.reaped(); }));
    p.pid = -1;
    run(manager_->lifecycle().reap_dead_sessions());
    EXPECT_THROW(manager_->lookups().get_session(info.id), Error);
}

TEST_F(Adoption, KillNeverTouchesAProcessThatTookOverTheAdoptedPid) {
    OutsideProcess p;
    auto info = run(manager_->spawner().adopt_process(static_cast<std::uint32_t>(p.pid), std::nullopt, std::nullopt));
    {
        // As if the pid had been recycled: the recorded start time no longer matches.
        manager_->lookups().get_session(info.id)->change(
            [](sessions::SessionState& st) { st.adopted_identity->start_time += 1; });
    }
    run(manager_->lifecycle().kill(info.id));
    EXPECT_TRUE(platform::process_is_running(static_cast<std::uint32_t>(p.pid)));
}

class Modes : public SessionFixture {};

TEST_F(Modes, StructuredSessionStartsNoProcessAndCountsAsLive) {
    sessions::SpawnRequest r;
    r.working_dir = work_.string();
    r.name = "agent";
    r.command = "claude";
    r.mode = wire::SessionMode::Sdk;
    r.resume_id = "conv-1";
    auto info = run(manager_->spawner().spawn_session(std::move(r)));
    EXPECT_FALSE(info.pty_cols);
    EXPECT_FALSE(info.pty_rows);
    EXPECT_EQ(info.command, "claude");
    EXPECT_TRUE(manager_->lookups().is_local_live_session(info.id));
    EXPECT_EQ(manager_->lookups().list(), std::vector<Uuid>{info.id});
    EXPECT_EQ(manager_->lookups().output_ring_since(info.id, 0).chunks.size(), 0u);
    auto ids = db::db_load_session_resume_ids(*db_);
    EXPECT_EQ(ids[info.id], "conv-1");
}

TEST_F(Modes, TeamWorkerGetsItsEnvironmentAndBootstrapLine) {
    sessions::TeamSessionContext team;
    team.team_name = "say \"hi\"";
    team.provider_id = "claude";
    team.daemon_socket = "127.0.0.1:1";
    team.team_id = Uuid::new_v4();
    team.leader_session_id = Uuid::new_v4();
    team.role = sessions::TeamRole::worker;
    sessions::SpawnRequest r;
    r.extra_env = pty::EnvMap{{"VELK_WORKER_X", "1"}};
    r.working_dir = work_.string();
    r.team = team;
    r.name = "w";
    r.command = "sh";
    auto info = run(manager_->spawner().spawn_team_session(std::move(r), "tok", false));
    EXPECT_EQ(info.team_id, team.team_id);
    EXPECT_FALSE(info.is_team_leader);
    claim(info.id, "conn");
    type(info.id, "echo R=$VELK_TEAM_ROLE T=$VELK_TOKEN S=$VELK_SESSION_ID W=$VELK_WORKER_X TLS=$VELK_TLS\n");
    EXPECT_TRUE(output_contains(info.id, "R=worker T=tok S=" + info.id.to_string() + " W=1 TLS=false"));
    auto replay = manager_->lookups().output_ring_since(info.id, 0);
    std::vector<std::string> control;
    for (const auto& c : replay.chunks) {
        if (c.control) control.push_back(c.data());
    }
    ASSERT_GE(control.size(), 2u);
    EXPECT_EQ(control[0], "__VELK_RESIZE__:80x24");
    EXPECT_EQ(control[1], "__VELK_BOOTSTRAP__:{\"leader_session_id\":\"" + team.leader_session_id.to_string() +
                              "\",\"role\":\"worker\",\"session_id\":\"" + info.id.to_string() + "\",\"team_id\":\"" +
                              team.team_id.to_string() + "\",\"team_name\":\"say \\\"hi\\\"\"}");
    // The bootstrap line is no output line.
    auto text = manager_->lookups().output_text(info.id, 1 << 20);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("__VELK_BOOTSTRAP__"), std::string::npos);
}

TEST_F(Modes, UnknownRunAsUserFailsWithTheNodesName) {
    sessions::SpawnRequest r;
    r.working_dir = work_.string();
    r.command = "sh";
    r.run_as_user = "no-such-user-velk";
    try {
        run(manager_->spawner().spawn_session(std::move(r)));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "run-as user 'no-such-user-velk' does not exist on " + platform::local_host_name() +
                                   ". Pick a user that exists on this node (Projects > Run as), or clear "
                                   "default_session_user in its config.");
    }
    EXPECT_EQ(manager_->lookups().session_count(), 0u);
}

TEST_F(Modes, StructuredLeaderAnswersBecomeTeamMessages) {
    std::mutex mutex;
    std::vector<std::pair<Uuid, wire::TeamChatMessage>> stored;
    sessions::SessionManagerOptions options;
    options.team_message_writer = [&](const Uuid& team, const wire::TeamChatMessage& m) {
        std::lock_guard lock(mutex);
        stored.emplace_back(team, m);
    };
    manager_ = make_manager(db_, std::move(options));
    sessions::TeamSessionContext team;
    team.team_id = Uuid::new_v4();
    team.leader_session_id = Uuid::new_v4();
    team.role = sessions::TeamRole::leader;
    sessions::SpawnRequest r;
    r.working_dir = work_.string();
    r.team = team;
    r.name = "lead";
    r.mode = wire::SessionMode::Sdk;
    auto info = run(manager_->spawner().spawn_team_session(std::move(r), "tok", false));
    EXPECT_TRUE(info.is_team_leader);
    auto rx = manager_->subscribe_output(info.id);
    auto output = manager_->lookups().get_session(info.id)->output();
    // What the structured backend prints, one event per chunk; only two are answers.
    for (const char* line :
         {R"({"type":"result","result":" \n "})", R"({"type":"velk_result","success":"true","summary":"x"})",
          "{\"type\":\"result\",\"result\":\"a\"}\n{\"type\":\"result\",\"result\":\"b\"}",
          R"({"type":"result","is_error":true,"result":"  first  "})",
          R"({"type":"velk_result","success":true,"summary":"second"})"}) {
        output->publish(line);
    }
    std::vector<std::string> status;
    ASSERT_TRUE(wait_until([&] {
        for (auto r = rx.try_recv(); r.status != RecvStatus::empty; r = rx.try_recv()) {
            if (r.status == RecvStatus::ok && r.value->control) status.push_back(r.value->data());
        }
        return status.size() >= 2;
    }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].first, team.team_id);
    EXPECT_EQ(stored[0].second.payload, "  first  ");
    EXPECT_EQ(stored[0].second.from_session_id, info.id);
    EXPECT_EQ(stored[0].second.to_session_id, Uuid::nil());
    EXPECT_EQ(stored[1].second.payload, "second");
    EXPECT_TRUE(status[0].starts_with("__STATUS__:{\"type\":\"team_message\",\"team_id\":\"" +
                                      team.team_id.to_string() + "\",\"message\":{\"id\":\"" +
                                      stored[0].second.id.to_string() + "\""))
        << status[0];
    EXPECT_NE(status[1].find("\"payload\":\"second\""), std::string::npos);
}

class RunAsSession : public SessionFixture {
protected:
    static int sh(const std::string& command) {
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a user";
        SessionFixture::SetUp();
        user_ = "velkss" + std::to_string(::getpid());
        ASSERT_TRUE(wait_until([&] { return sh("useradd -M -s /bin/sh " + user_ + " >/dev/null 2>&1") == 0; }));
        created_ = true;
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
        std::filesystem::permissions(work_, std::filesystem::perms::all);
        // The helper sits beside the daemon; for the tests, on PATH.
        std::string path = std::filesystem::path(VELK_RUNAS_BINARY).parent_path().string() + ":" + std::getenv("PATH");
        ::setenv("PATH", path.c_str(), 1);
    }
    void TearDown() override {
        SessionFixture::TearDown();
        if (created_) {
            EXPECT_TRUE(wait_until([&] { return sh("userdel " + user_ + " >/dev/null 2>&1") == 0; }));
        }
    }
    std::string user_;
    bool created_ = false;
};

TEST_F(RunAsSession, RunsAsTheUser) {
    sessions::SpawnRequest r;
    r.working_dir = work_.string();
    r.command = "sh";
    r.run_as_user = user_;
    auto info = run(manager_->spawner().spawn_session(std::move(r)));
    EXPECT_EQ(info.run_as_user, user_);
    claim(info.id, "conn");
    type(info.id, "echo who=$(id -un)\n");
    EXPECT_TRUE(output_contains(info.id, "who=" + user_));
}

}  // namespace
}  // namespace velk::test
