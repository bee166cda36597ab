#pragma once
// A session manager on a runtime of its own with a real SQLite file; helpers to run its
// coroutines and to watch its sessions.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "daemon/core/runtime.hpp"
#include "daemon/db/database.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "support/test_support.hpp"

namespace velk::test {

class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        db_path_ = dir_.path() / "data.sqlite3";
        db_ = db::Database::open(db_path_);
        work_ = dir_.path() / "work";
        std::filesystem::create_directory(work_);
        manager_ = make_manager(db_);
    }
    void TearDown() override {
        if (manager_) {
            for (const auto& id : all_ids()) run(manager_->lifecycle().kill(id));
        }
        manager_.reset();
    }

    std::shared_ptr<sessions::SessionManager> make_manager(std::shared_ptr<db::Database> db,
                                                           sessions::SessionManagerOptions options = {}) {
        sessions::SessionManagerSettings settings;
        settings.claude_bin = "claude";
        settings.db = std::move(db);
        settings.base_session_env = {{"VELK_TOKEN", "t"}};
        // The clock's state is shared, not the fixture's: a task the test started (the reaper) may
        // still ask the time after the fixture is gone.
        options.clock = [clock = clock_] {
            if (const auto pinned = clock->pinned.load())
                return sessions::SteadyTime(sessions::SteadyTime::duration(pinned));
            return std::chrono::steady_clock::now() + std::chrono::seconds(clock->offset_s.load());
        };
        options.capture_tick = capture_tick_;
        return sessions::SessionManager::create(runtime_.executor(), std::move(settings), std::move(options));
    }

    template <typename T>
    T run(boost::asio::awaitable<T> a) {
        return boost::asio::co_spawn(runtime_.executor(), std::move(a), boost::asio::use_future).get();
    }

    std::vector<Uuid> all_ids() {
        std::vector<Uuid> ids;
        for (const auto& id : manager_->lookups().list()) ids.push_back(id);
        return ids;
    }

    wire::SessionInfo start_shell(std::string command = "sh") {
        sessions::SpawnRequest r;
        r.working_dir = work_.string();
        r.name = "shell";
        r.command = std::move(command);
        return run(manager_->spawner().spawn_session(std::move(r)));
    }

    void claim(const Uuid& id, const std::string& connection) {
        manager_->lookups().get_session(id)->change([&](sessions::SessionState& st) {
            st.claimed_by_connection = connection;
            st.info.claim_id = connection;
        });
    }

    void type(const Uuid& id, const std::string& text) { run(manager_->input().send_pty_input(id, text, "conn")); }

    bool output_contains(const Uuid& id, const std::string& needle) {
        return wait_until([&] {
            auto text = manager_->lookups().output_text(id, 1 << 20);
            return text && text->find(needle) != std::string::npos;
        });
    }

    bool has_exited(const Uuid& id) { return exited_at(id).has_value(); }
    std::optional<sessions::SteadyTime> exited_at(const Uuid& id) {
        return manager_->lookups().get_session(id)->read([](const sessions::SessionState& st) { return st.exited_at; });
    }
    // The manager's clock stands at `at` from now on, however long the test takes.
    void pin_clock(sessions::SteadyTime at) { pinned_clock_ = at.time_since_epoch().count(); }

    TempDir dir_;
    std::filesystem::path db_path_, work_;
    std::shared_ptr<db::Database> db_;
    struct ClockState {
        std::atomic<int> offset_s{0};
        std::atomic<sessions::SteadyTime::rep> pinned{0};
    };
    std::shared_ptr<ClockState> clock_ = std::make_shared<ClockState>();
    std::atomic<int>& clock_offset_s_ = clock_->offset_s;
    std::atomic<sessions::SteadyTime::rep>& pinned_clock_ = clock_->pinned;
    std::chrono::steady_clock::duration capture_tick_ = std::chrono::seconds(50);
    // One runtime for the whole test program, never freed: a terminal's end may still be handed
    // to it after a test has ended. Its threads stop once all tests ran,
    // before static destructors pull objects out from under a task still running on them.
    struct StopRuntimeAtEnd : ::testing::Environment {
        Runtime& runtime;
        explicit StopRuntimeAtEnd(Runtime& r) : runtime(r) {}
        void TearDown() override { runtime.shutdown(); }
    };
    static Runtime& shared_runtime() {
        static Runtime* runtime = [] {
            auto* r = new Runtime("velk-test", 2);
            ::testing::AddGlobalTestEnvironment(new StopRuntimeAtEnd(*r));
            return r;
        }();
        return *runtime;
    }
    Runtime& runtime_ = shared_runtime();
    std::shared_ptr<sessions::SessionManager> manager_;
};

}  // namespace velk::test
