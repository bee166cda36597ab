// A team worker whose program ends before it reports is reported so at once, with how its
// program ended, to whoever waits for it and in the team's record; and while a worker's program
// runs, reported or not, no other worker is given its slot (index, ports, database).
#include "e2e/teams_fixture.hpp"

namespace velk::test::teams {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

// The worker's result as the team's record holds it, once it holds one.
std::optional<wire::WorkerResult> stored_result(TeamsE2e& t, TypedClient& c, const Uuid& team, const Uuid& worker) {
    std::optional<wire::WorkerResult> found;
    wait_until(
        [&] {
            c.send(cm::GetTeam{team});
            auto list = c.next<sm::TeamList>({}, 30s);
            if (!list || list->teams.empty()) return false;
            if (const auto* r = list->teams[0].worker_results.find(worker.to_string())) found = *r;
            return found.has_value();
        },
        60s);
    return found;
}

TEST_F(TeamsE2e, AWorkerWhoseProgramEndsUnreportedIsReportedAtOnceWithHowItEnded) {
    start_daemon();
    auto c = connect_typed();
    const Uuid team = create_team(*c).team.id;

    // A hand-off whose worker's program dies mid-turn ends with that, long before its time runs out.
    auto crash = handoff_of(team, "crash");
    crash.timeout_ms = 600000;
    const auto start = std::chrono::steady_clock::now();
    const auto crashed = request<sm::HandoffResult>(*c, crash, 300s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
    EXPECT_TRUE(crashed.completed) << wire::serialize_server_message(crashed);
    EXPECT_EQ(crashed.success, std::optional<bool>(false));
    EXPECT_EQ(crashed.reported_via, wire::ReportedVia::StopHookFallback);
    ASSERT_TRUE(crashed.result);
    EXPECT_NE(crashed.result->find("ended without reporting"), std::string::npos) << *crashed.result;
    EXPECT_NE(crashed.result->find("exit code 3"), std::string::npos) << *crashed.result;
    const auto kept = stored_result(*this, *c, team, crashed.worker_session_id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->result, crashed.result);

    // One that ends cleanly without a word: reported, its success unknown.
    const auto quit = request<sm::HandoffResult>(*c, handoff_of(team, "quit and say nothing more"), 120s);
    EXPECT_TRUE(quit.completed) << wire::serialize_server_message(quit);
    EXPECT_EQ(quit.success, std::nullopt);
    ASSERT_TRUE(quit.result);
    EXPECT_NE(quit.result->find("exit code 0"), std::string::npos) << *quit.result;

    // A worker whose session is killed while a wait waits for it: the wait ends with it completed.
    const auto assigned = request<sm::WorkerAssigned>(*c, assignment(team, "slow 2000"));
    ASSERT_TRUE(assigned.worker_session_id);
    const Uuid killed = *assigned.worker_session_id;
    ASSERT_TRUE(start_record(killed.to_string()));
    cm::TeamWait wait;
    wait.team_id = team;
    wait.for_session_ids = std::vector<Uuid>{killed};
    wait.timeout_ms = 600000;
    c->send(wait);
    auto other = connect_typed();
    other->send(cm::KillSession{killed});
    auto waited = c->next<sm::TeamWaitResult>({}, 120s);
    ASSERT_TRUE(waited);
    EXPECT_FALSE(waited->timed_out);
    EXPECT_EQ(waited->completed_workers, std::vector<Uuid>{killed});
    const auto ended = stored_result(*this, *c, team, killed);
    ASSERT_TRUE(ended && ended->result);
    EXPECT_NE(ended->result->find("killed by signal 9"), std::string::npos) << *ended->result;
    EXPECT_EQ(ended->success, std::optional<bool>(false));

    // A worker that reported is left as it reported when its program ends later.
    const auto reported = request<sm::HandoffResult>(*c, handoff_of(team, "report all green"), 120s);
    EXPECT_EQ(reported.reported_via, wire::ReportedVia::Explicit) << wire::serialize_server_message(reported);
    other->send(cm::KillSession{reported.worker_session_id});
    ASSERT_TRUE(other->next<sm::SessionKilled>({}, 60s));
    const auto still = stored_result(*this, *c, team, reported.worker_session_id);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->reported_via, wire::ReportedVia::Explicit);
    EXPECT_NE(still->result.value_or("").find("all green"), std::string::npos);
}

// A worker's slot as its program was given it: index, first port, database.
struct Slot {
    std::string index, port_base, database;
    bool operator==(const Slot&) const = default;
};

TEST_F(TeamsE2e, AWorkersSlotIsNotGivenToAnotherWhileItsProgramRuns) {
    start_daemon();
    auto c = connect_typed();
    const Uuid team = create_team(*c).team.id;
    auto slot_of = [&](const Uuid& worker) {
        const auto line = start_record(worker.to_string());
        EXPECT_TRUE(line) << "worker " << worker.to_string() << " never started";
        if (!line) return Slot{};
        return Slot{at(*line, "worker.VELK_WORKER_INDEX"), at(*line, "worker.VELK_WORKER_PORT_BASE"),
                    at(*line, "worker.VELK_WORKER_DB_NAME")};
    };
    auto assign = [&](const std::string& prompt) {
        const auto assigned = request<sm::WorkerAssigned>(*c, assignment(team, prompt));
        EXPECT_TRUE(assigned.worker_session_id);
        return assigned.worker_session_id.value_or(Uuid::nil());
    };

    // The first reports, and its program runs on (a dev server it started still serves).
    const auto first = request<sm::HandoffResult>(*c, handoff_of(team, "report first part done"), 120s);
    ASSERT_TRUE(first.completed);
    const Slot reported = slot_of(first.worker_session_id);
    EXPECT_EQ(reported.index, "0");
    // The next two run beside it, reported or not: each slot its own.
    const Uuid second = assign("second part");
    const Uuid third = assign("report third part done");
    const Slot second_slot = slot_of(second), third_slot = slot_of(third);
    const std::vector<std::pair<Slot, Slot>> beside{
        {reported, second_slot}, {reported, third_slot}, {second_slot, third_slot}};
    for (const auto& [a, b] : beside) {
        EXPECT_NE(a.index, b.index);
        EXPECT_NE(a.port_base, b.port_base);
        EXPECT_NE(a.database, b.database);
    }

    // Once the first's program has ended, its slot is free again: the team's ports stay within
    // its range.
    auto other = connect_typed();
    other->send(cm::KillSession{first.worker_session_id});
    ASSERT_TRUE(other->next<sm::SessionKilled>({}, 60s));
    const Uuid fourth = assign("fourth part");
    const Slot fourth_slot = slot_of(fourth);
    EXPECT_EQ(fourth_slot, reported);
    EXPECT_NE(fourth_slot, second_slot);
    EXPECT_NE(fourth_slot, third_slot);
}

}  // namespace
}  // namespace velk::test::teams
