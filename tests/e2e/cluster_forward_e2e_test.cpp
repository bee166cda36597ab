// A change a member forwards ("forward_mutation") to one node of three: that node applies it,
// keeps it and sends it on once; every node ends up holding it, and none sends it back to the
// member or on again. Only a session's owner removes it that way while it is linked.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/peer_frames.hpp"
#include "support/ws_test_client.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"
#include "wire/state_mutation.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
namespace pm = wire::peer_message;
namespace mu = wire::state_mutation;
using namespace std::chrono_literals;

class ClusterForwardE2e : public ::testing::Test {
protected:
    ClusterForwardE2e() : cluster_(TestCluster::Options{}) {}
    void SetUp() override { ASSERT_TRUE(cluster_.start_all()); }

    bool project_listed(int i, const Uuid& id) { return test::project_listed(cluster_, i, id, 20s); }
    bool session_listed(int i, const Uuid& id) { return test::session_listed(cluster_, i, id, 20s); }

    // Reads `link` up to the barrier (a project named `barrier` that node `i` made after the
    // forwarded changes had reached it), each message decoded strictly; the messages before it
    // that speak of any of `ids` (in any member), other than whole snapshots.
    std::vector<std::string> echoes_before(WsTestClient& link, int i, const std::string& barrier,
                                           const std::vector<std::string>& ids) {
        cm::CreateProject project;
        project.name = barrier;
        project.working_dir = cluster_.node(i).dir->path().string();
        EXPECT_TRUE(ask_node<sm::ProjectCreated>(cluster_, i, project, 30s));
        std::vector<std::string> echoes;
        for (;;) {
            auto m = link.read(30s);
            if (!m.is_text()) {
                ADD_FAILURE() << "no barrier from node " << i << ": " << m.data;
                return echoes;
            }
            const auto message = decode_peer_strictly(m.data);
            if (!message) return echoes;
            if (const auto* p = message->get_if<pm::ProjectUpserted>(); p && p->project.name == barrier) return echoes;
            if (message->kind() == wire::PeerMessage::Kind::StateSnapshot) continue;
            const auto text = wire::serialize_peer_message(*message);
            for (const auto& id : ids)
                if (text.find(id) != std::string::npos) echoes.push_back(text);
        }
    }

    TestCluster cluster_;
};

TEST_F(ClusterForwardE2e, AChangeForwardedToOneNodeReachesEveryNodeOnceAndIsNotRelayedAgain) {
    const Uuid member = Uuid::new_v4();
    std::vector<std::unique_ptr<WsTestClient>> links;
    // Each link talks all along: the test reads them one at a time, and one silent for 4 s is closed.
    std::deque<KeepAlive> talking;
    for (int i = 0; i < 3; ++i) {
        links.push_back(fake_peer(cluster_.node(i).peer_port, cluster_.options().cluster_token, member));
        talking.emplace_back(*links.back(), KeepAlive::Reads::test);
    }
    const Uuid project_id = Uuid::new_v4();
    const Uuid session_id = Uuid::new_v4();
    const std::string project = project_id.to_string();
    const std::string session = session_id.to_string();
    // A project and a session of the member's: a session copy changes the state each time it is
    // applied, so one relayed without end would never stop.
    const auto at = parse_rfc3339("2026-01-02T03:04:05.120Z");
    wire::Project forwarded_project;
    forwarded_project.id = project_id;
    forwarded_project.name = "forwarded-project";
    forwarded_project.working_dir = "/tmp/forwarded-project";
    forwarded_project.created_at = forwarded_project.updated_at = at;
    forwarded_project.node_id = member;
    send_peer(*links[0], pm::ForwardMutation{mu::ProjectUpdated{forwarded_project}});
    wire::SessionSnapshot forwarded_session;
    forwarded_session.info.id = session_id;
    forwarded_session.info.name = "forwarded-shell";
    forwarded_session.info.mode = wire::SessionMode::Pty;
    forwarded_session.info.working_dir = "/tmp";
    forwarded_session.info.created_at = forwarded_session.info.last_active = at;
    forwarded_session.info.node_id = member;
    forwarded_session.node_id = member;
    forwarded_session.generation = 7;
    send_peer(*links[0], pm::ForwardMutation{mu::SessionUpdated{forwarded_session}});
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(wait_until([&] { return project_listed(i, project_id); }, 30s)) << "node " << i;
        EXPECT_TRUE(wait_until([&] { return session_listed(i, session_id); }, 30s)) << "node " << i;
    }
    // Node 0 sends neither back to the member; nodes 1 and 2, which had them from node 0, send
    // them on to nobody.
    for (int i = 0; i < 3; ++i) {
        const auto echoes = echoes_before(*links[i], i, "barrier-" + std::to_string(i), {project, session});
        EXPECT_TRUE(echoes.empty()) << "node " << i << " sent on: " << echoes.front();
    }

    // A removal it forwards of a session node 1 owns is ignored while node 1 is linked; of its
    // own session, taken everywhere.
    auto b = cluster_.typed_client(1);
    const Uuid owned_id = new_shell(*b, cluster_.node(1).dir->path(), "owned-by-b");
    ASSERT_FALSE(owned_id.is_nil());
    const std::string owned = owned_id.to_string();
    ASSERT_TRUE(wait_until([&] { return session_listed(0, owned_id); }, 30s));
    send_peer(*links[0], pm::ForwardMutation{mu::SessionRemoved{owned_id}});
    send_peer(*links[0], pm::ForwardMutation{mu::SessionRemoved{session_id}});
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(wait_until([&] { return !session_listed(i, session_id); }, 30s)) << "node " << i;
    EXPECT_NE(cluster_.process(0).stderr_text().find("ignoring forwarded SessionRemoved from non-owner while owner is "
                                                     "connected (owner-authoritative) session_id=" +
                                                     owned),
              std::string::npos);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(session_listed(i, owned_id)) << "node " << i;
}

}  // namespace
}  // namespace velk::test
