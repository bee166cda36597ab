// A structured session's turns in their order and their failures, with the agent backend a
// stand-in: the first turn starts a backend, hands it the turn, and only then is the backend the
// session's (its end watched under a new generation) and the change replicated; a later turn goes
// to the backend that runs, one that has ended is replaced. A fresh backend that refuses its
// first turn, or whose session ended while it started, is stopped and never the session's; a
// busy backend's refusal is the answer; a connection without the claim is refused before
// anything starts; a terminal's turn is no turn.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/sessions/agent_backend.hpp"
#include "daemon/sessions/agent_usage.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_turns.hpp"

namespace velk::sessions {
namespace {

namespace asio = boost::asio;

struct Steps {
    std::mutex mutex;
    std::vector<std::string> seen;
    void note(std::string s) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(s));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
};

struct StandIn : AgentBackend {
    std::shared_ptr<Steps> steps;
    int number;
    bool ended = false;
    std::function<void()> on_deliver;
    StandIn(std::shared_ptr<Steps> s, int n) : steps(std::move(s)), number(n) {}
    asio::awaitable<void> deliver(std::string text) override {
        if (on_deliver) on_deliver();
        steps->note("backend " + std::to_string(number) + " takes " + text);
        co_return;
    }
    void stop() override {
        ended = true;
        steps->note("backend " + std::to_string(number) + " stopped");
    }
    bool exited() const override { return ended; }
};

struct Turns : ::testing::Test {
    asio::thread_pool pool{2};
    SessionTable table;
    SessionLookups lookups{table};
    std::shared_ptr<Steps> steps = std::make_shared<Steps>();
    std::vector<std::shared_ptr<StandIn>> started;
    // What the next backend started does as it starts, and as it takes its first turn.
    std::function<void(const Uuid&)> on_start;
    std::function<void()> on_first_deliver;
    TaskScope tasks;
    SessionManagerOptions options;
    SessionSettings settings{SessionManagerSettings{}};
    rpc::SessionTokens tokens;
    std::optional<SessionSpawner> spawner;
    std::optional<SessionTurns> turns;

    void SetUp() override {
        options.backend_starters[wire::AgentProvider::Codex] =
            [this](BackendLaunch launch) -> asio::awaitable<std::shared_ptr<AgentBackend>> {
            auto b = std::make_shared<StandIn>(steps, static_cast<int>(started.size()) + 1);
            steps->note("backend " + std::to_string(b->number) + " started");
            if (on_start) on_start(launch.session_id);
            b->on_deliver = std::exchange(on_first_deliver, nullptr);
            started.push_back(b);
            co_return b;
        };
        spawner.emplace(settings, options, nullptr, tokens, SessionSpawner::Table{});
        SessionTurns::Table t;
        t.get = [this](const Uuid& id) { return lookups.get_session(id); };
        t.live_here = [this](const Uuid& id) { return lookups.is_local_live_session(id); };
        t.replicate = [this](wire::StateMutation) -> asio::awaitable<void> {
            steps->note("replicated");
            co_return;
        };
        t.watch_end = [this](const Uuid&, std::uint64_t generation, CompletionSlot&) {
            steps->note("end watched, generation " + std::to_string(generation));
        };
        t.tasks = &tasks;
        turns.emplace(pool.get_executor(), settings, options, nullptr, *spawner, std::move(t));
    }
    void TearDown() override {
        for (auto& b : started) b->ended = true;
        tasks.cancel();
        pool.join();
    }

    Uuid add(wire::SessionMode mode) {
        SessionState st;
        st.info.id = Uuid::new_v4();
        st.info.mode = mode;
        st.info.provider = wire::AgentProvider::Codex;
        st.startable = true;
        st.claimed_by_connection = "owner";
        SessionParts parts;
        parts.output = std::make_shared<SessionOutput>();
        parts.resume_id = std::make_shared<ResumeIdCell>();
        parts.usage = new_session_usage();
        const Uuid id = st.info.id;
        table.insert(id, std::make_shared<Session>(std::move(st), std::move(parts)));
        return id;
    }
    void turn(const Uuid& id, std::string text, std::optional<std::string> connection = std::nullopt) {
        asio::co_spawn(pool, turns->send_input(id, std::move(text), std::move(connection)), asio::use_future).get();
    }
};

using Seen = std::vector<std::string>;

TEST_F(Turns, AFreshBackendIsTheSessionsOnlyOnceItTookTheTurn) {
    const Uuid id = add(wire::SessionMode::Sdk);
    turn(id, "one", "owner");
    EXPECT_EQ(steps->take(),
              (Seen{"backend 1 started", "backend 1 takes one", "end watched, generation 1", "replicated"}));
    turn(id, "two");
    EXPECT_EQ(steps->take(), (Seen{"backend 1 takes two", "replicated"}));
    started[0]->ended = true;
    turn(id, "three");
    EXPECT_EQ(steps->take(), (Seen{"backend 1 stopped", "backend 2 started", "backend 2 takes three",
                                   "end watched, generation 2", "replicated"}));
}

TEST_F(Turns, AFreshBackendThatFailsIsStoppedAndNeverTheSessions) {
    const Uuid id = add(wire::SessionMode::Sdk);
    on_first_deliver = [] { throw Error("agent gone"); };
    EXPECT_THROW(turn(id, "one"), Error);
    EXPECT_EQ(steps->take(), (Seen{"backend 1 started", "backend 1 stopped"}));

    // The session ended while its backend started.
    on_start = [this](const Uuid& session) {
        table.find(session)->change([](SessionState& st) { st.exited_at = SteadyTime{}; });
    };
    try {
        turn(id, "two");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "session " + id.to_string() + " ended while its agent started");
    }
    EXPECT_EQ(steps->take(), (Seen{"backend 2 started", "backend 2 takes two", "backend 2 stopped"}));
    EXPECT_FALSE(table.find(id)->read([](const SessionState& st) { return st.agent_backend; }));
}

TEST_F(Turns, ABusyBackendsRefusalIsTheAnswerAndItIsKept) {
    const Uuid id = add(wire::SessionMode::Sdk);
    turn(id, "one");
    steps->take();
    started[0]->on_deliver = [] { throw TurnBusy("busy"); };
    EXPECT_THROW(turn(id, "two"), TurnBusy);
    EXPECT_EQ(steps->take(), Seen{});
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(Turns, WhatIsNoTurnStartsNothing) {
    const Uuid sdk = add(wire::SessionMode::Sdk), pty = add(wire::SessionMode::Pty);
    try {
        turn(sdk, "one", "someone else");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "session is read-only for this connection");
    }
    turn(pty, "one");
    EXPECT_THROW(turn(Uuid::new_v4(), "one"), SessionNotFound);
    EXPECT_EQ(steps->take(), Seen{});
}

TEST_F(Turns, AResetStopsTheAgentAndForgetsItsConversation) {
    const Uuid sdk = add(wire::SessionMode::Sdk), pty = add(wire::SessionMode::Pty);
    auto reset = [&](const Uuid& id) { asio::co_spawn(pool, turns->reset_agent_context(id), asio::use_future).get(); };
    try {
        reset(pty);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "session " + pty.to_string() + " is not an SDK session");
    }
    turn(sdk, "one");
    table.find(sdk)->resume_id()->replace("conversation");
    steps->take();
    reset(sdk);
    EXPECT_EQ(steps->take(), Seen{"backend 1 stopped"});
    EXPECT_FALSE(table.find(sdk)->resume_id()->value());
    turn(sdk, "two");
    EXPECT_EQ(steps->take()[0], "backend 2 started");
}

}  // namespace
}  // namespace velk::sessions
