// A member's records given by position: one that stops short of a value it must give is refused
// naming that value's position (values before it that may be left off count as left off), and
// one that stops after its last required value is taken with the rest at their defaults.
#include <gtest/gtest.h>

#include "support/scripted_peer.hpp"
#include "support/typed_client.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

class PeerArrayFormE2e : public ScriptedPeerE2e {
protected:
    static std::string quoted(const Uuid& id) { return "\"" + id.to_string() + "\""; }
    // The first values of a team, by position: its id, name and leader.
    static std::string team_head(const Uuid& id) { return quoted(id) + ",\"by position\"," + quoted(Uuid::new_v4()); }
    static std::string upserted(const std::string& team) { return R"({"type":"team_upserted","team":)" + team + "}"; }
};

TEST_F(PeerArrayFormE2e, ARecordShortOfARequiredValueIsRefusedNamingItsPosition) {
    const std::string stamp = "\"2025-01-02T03:04:05Z\"";
    const Uuid worker = Uuid::new_v4();
    const struct {
        std::string frame, refusal;
    } cases[] = {
        // A team of three values: `worker_session_ids` (3) may be left off, `status` (4) not.
        {upserted("[" + team_head(Uuid::new_v4()) + "]"), "invalid length 4, expected struct Team with "},
        // Four values: the position is the count.
        {upserted("[" + team_head(Uuid::new_v4()) + ",[]]"), "invalid length 4, expected struct Team with "},
        // A worker's record of one value: `branch` and `working_dir` may be left off, `started_at` (3) not.
        {upserted(R"({"id":)" + quoted(Uuid::new_v4()) + R"(,"name":"n","leader_session_id":)" +
                  quoted(Uuid::new_v4()) + R"(,"status":"active","created_at":)" + stamp + R"(,"last_active":)" +
                  stamp + R"(,"worker_meta":{)" + quoted(worker) + R"(:["w"]}})"),
         "invalid length 3, expected struct WorkerMeta with 6 elements"},
        // A worker's result of two values: `reported_at` (2) must be given.
        {upserted(R"({"id":)" + quoted(Uuid::new_v4()) + R"(,"name":"n","leader_session_id":)" +
                  quoted(Uuid::new_v4()) + R"(,"status":"active","created_at":)" + stamp + R"(,"last_active":)" +
                  stamp + R"(,"worker_results":{)" + quoted(worker) + R"(:[true,"r"]}})"),
         "invalid length 2, expected struct WorkerResult with 4 elements"},
    };
    for (const auto& c : cases) {
        const std::size_t before = log().size();
        peer_->send_text(c.frame);
        const bool said = wait_until(
            [&] {
                const std::string now = log();
                const auto at = now.find("failed to decode peer message", before);
                return at != std::string::npos && now.find(c.refusal, at) != std::string::npos;
            },
            30s);
        EXPECT_TRUE(said) << c.refusal << " for " << c.frame << " in\n" << log().substr(before);
    }

    // Seven values, the last required one `last_active`: the rest take their defaults.
    const Uuid taken = Uuid::new_v4();
    peer_->send_text(upserted("[" + team_head(taken) + ",[],\"active\"," + stamp + "," + stamp + "]"));
    auto client = cluster_.typed_client(0);
    const bool listed = wait_until(
        [&] {
            client->send(wire::ClientMessage(wire::ClientMessage::Kind::ListTeams));
            auto list = client->next<sm::TeamList>({}, 30s);
            if (!list) return false;
            for (const auto& t : list->teams)
                if (t.id == taken) return t.name == "by position" && t.worker_meta.empty();
            return false;
        },
        30s);
    EXPECT_TRUE(listed) << log();
}

}  // namespace
}  // namespace velk::test
