// A spawn's steps in their order and its failures, with a real terminal and a real database and
// the table it joins recorded: the watchers subscribe before the program starts; the record is
// stored before the session joins the table; the session joins, is owned and its creation goes
// out before its watchers start, and the watch of its program's end starts last. A record the
// database refuses is answered with the refusal and nothing joins; a program that cannot start
// leaves no record behind and nothing joins. An adopted process joins, is owned and announced,
// and is never stored; the daemon itself or a process that is gone is refused and nothing joins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/db/connection.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/sessions/output_capture.hpp"
#include "session_fixture.hpp"

namespace velk::test {
namespace {

using sessions::SessionSpawner;

class Spawner : public SessionFixture {
protected:
    void TearDown() override {
        for (const auto& s : joined_) s->change([](sessions::SessionState& st) { sessions::stop_processes(st); });
        SessionFixture::TearDown();
    }

    SessionSpawner& spawner() {
        if (spawner_) return *spawner_;
        sessions::SessionManagerSettings s;
        s.claude_bin = "claude";
        s.base_session_env = {{"VELK_TOKEN", "t"}};
        settings_.emplace(std::move(s));
        options_.spawn_watchers.push_back([this](const sessions::SpawnWatch& watch) -> sessions::SpawnWatchStart {
            note("watcher subscribed");
            return [this](const std::shared_ptr<sessions::Session>&) { note("watcher started"); };
        });
        SessionSpawner::Table t;
        t.owner = [] { return std::weak_ptr<sessions::SessionManager>(); };
        t.watch_executor = [this](const Uuid&) { return runtime_.executor(); };
        t.start_capture = [this](const Uuid&, auto, auto, auto, auto) -> std::shared_ptr<sessions::CaptureTask> {
            note("capture started");
            return nullptr;
        };
        t.tasks = &tasks_;
        t.insert = [this](const Uuid& id, sessions::SessionPtr s) -> sessions::SessionPtr {
            note(stored(id) ? "joined, its record stored" : "joined, no record");
            std::lock_guard lock(mutex_);
            joined_.push_back(std::move(s));
            return nullptr;
        };
        t.find = [](const Uuid&) { return nullptr; };
        t.owned = [this](const Uuid&) { note("owned"); };
        t.replicate = [this](wire::StateMutation m) -> boost::asio::awaitable<void> {
            note(m.get_if<wire::state_mutation::SessionCreated>() ? "creation replicated" : "other change");
            co_return;
        };
        t.watch_exit = [this](const Uuid&, const sessions::SessionPtr&, pty::PtyExitWatch watch) {
            note("exit watched");
            pty::start_pty_exit_watch(std::move(watch), [](std::optional<std::int32_t>) {});
        };
        spawner_.emplace(*settings_, options_, db_, tokens_, std::move(t));
        return *spawner_;
    }

    sessions::SpawnRequest shell(std::optional<Uuid> id = std::nullopt) {
        sessions::SpawnRequest r;
        r.working_dir = work_.string();
        r.command = "sh";
        r.session_id = id;
        return r;
    }

    void note(std::string step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    std::vector<std::string> steps() {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    bool stored(const Uuid& id) {
        for (const auto& row : db::db_load_sessions(*db_))
            if (row.id == id) return true;
        return false;
    }
    void refuse_records() {
        db_->with([](db::Connection& c) {
            c.execute_batch(
                "CREATE TEMP TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        });
    }

    std::optional<sessions::SessionSettings> settings_;
    sessions::SessionManagerOptions options_;
    rpc::SessionTokens tokens_;
    TaskScope tasks_;
    std::optional<SessionSpawner> spawner_;
    std::mutex mutex_;
    std::vector<std::string> steps_;
    std::vector<sessions::SessionPtr> joined_;
};

TEST_F(Spawner, ATerminalJoinsTheTableStoredAndAnnouncedBeforeItsWatchesStart) {
    for (const bool new_id : {true, false}) {
        steps_.clear();
        const auto info = run(spawner().spawn_session(shell(new_id ? std::nullopt : std::optional(Uuid::new_v4()))));
        EXPECT_TRUE(stored(info.id));
        const std::vector<std::string> expected{
            "watcher subscribed", "capture started", "joined, its record stored", "owned", "creation replicated",
            "watcher started",    "exit watched"};
        EXPECT_EQ(steps(), expected) << (new_id ? "a new id" : "a given id");
    }
}

TEST_F(Spawner, ARefusedRecordIsTheAnswerAndNothingJoins) {
    spawner();
    refuse_records();
    for (const bool new_id : {true, false}) {
        steps_.clear();
        try {
            run(spawner().spawn_session(shell(new_id ? std::nullopt : std::optional(Uuid::new_v4()))));
            FAIL() << "spawned";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("disk full"), std::string::npos) << e.what();
        }
        EXPECT_EQ(steps(), std::vector<std::string>{"watcher subscribed"});
    }
    EXPECT_TRUE(joined_.empty());
}

TEST_F(Spawner, AProgramThatCannotStartLeavesNoRecord) {
    auto request = shell();
    request.working_dir = (work_ / "missing").string();
    EXPECT_THROW(run(spawner().spawn_session(std::move(request))), Error);
    EXPECT_TRUE(db::db_load_sessions(*db_).empty());
    EXPECT_EQ(steps(), std::vector<std::string>{"watcher subscribed"});
    EXPECT_TRUE(joined_.empty());
}

TEST_F(Spawner, AnAdoptedProcessJoinsOwnedAndAnnouncedButUnstored) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto info = run(spawner().adopt_process(static_cast<std::uint32_t>(child), std::nullopt, std::nullopt));
    EXPECT_EQ(info.mode, wire::SessionMode::Adopted);
    EXPECT_EQ(steps(), (std::vector<std::string>{"joined, no record", "owned", "creation replicated"}));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // Neither the daemon itself nor a process that is gone.
    steps_.clear();
    for (const auto pid : {static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(child)})
        EXPECT_THROW(run(spawner().adopt_process(pid, std::nullopt, std::nullopt)), Error) << pid;
    EXPECT_TRUE(steps().empty());
    EXPECT_EQ(joined_.size(), 1u);
}

}  // namespace
}  // namespace velk::test
