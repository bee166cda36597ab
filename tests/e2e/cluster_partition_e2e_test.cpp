// Three real velkd processes on loopback under trouble: the same record edited on two nodes at
// once ends the same on all three, and a member frozen (SIGSTOP) is cut by its peers, once its
// link has been silent for a few heartbeats or as soon as its queue is full, is dialled again a
// second later and then on a back-off, and once it runs again reconnects and catches up by
// snapshot.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <memory>
#include <sstream>
#include <thread>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

class ClusterPartitionE2e : public ::testing::Test {
protected:
    void SetUp() override {
        TestCluster::Options o;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        cluster_ = std::make_unique<TestCluster>(o);
        // Every member at 127.0.0.1, so that a link a member dialled comes from the address its
        // peers dial it at, as on a network: a redial of that address then answers for the link.
        for (int i = 0; i < cluster_->size(); ++i) cluster_->node(i).peer_host = "127.0.0.1";
        ASSERT_TRUE(cluster_->start_all());
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i)
            if (cluster_ && cluster_->node(i).process && cluster_->process(i).running())
                cluster_->process(i).signal(SIGCONT);
    }

    std::string log(int i) { return cluster_->process(i).stderr_text(); }
    int peers_connected(int i) const { return cluster_->peers_connected(i); }
    std::unique_ptr<TypedClient> connect(int i) { return cluster_->typed_client(i, "partition-test"); }
    // Whether node i holds a link to node j, as its cluster status lists its peers.
    bool linked_to(int i, int j) {
        auto status = ask_node<sm::ClusterStatus>(*cluster_, i,
                                                  wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus), 20s);
        return status &&
               std::any_of(status->cluster.peers.begin(), status->cluster.peers.end(),
                           [&](const wire::NodeInfo& p) { return p.id == cluster_->node(j).id && p.connected; });
    }
    Uuid create_project(int i, const std::string& name) {
        cm::CreateProject m;
        m.name = name;
        m.working_dir = cluster_->node(i).dir->path().string();
        auto created = ask_node<sm::ProjectCreated>(*cluster_, i, m, 30s);
        return created ? created->project.id : Uuid::nil();
    }
    // The project as node i lists it, or nothing.
    std::optional<wire::Project> project_on(int i, const Uuid& id) {
        auto list =
            ask_node<sm::ProjectList>(*cluster_, i, wire::ClientMessage(wire::ClientMessage::Kind::ListProjects), 20s);
        if (!list) return std::nullopt;
        for (const auto& p : list->projects)
            if (p.id == id) return p;
        return std::nullopt;
    }
    // A record made on i reaches j and one made on j reaches i: the link carries both ways now
    // (the count of connected peers can include a link that is just ending), and what i last
    // heard from j is moments old, so j is far from looking silent when it is frozen next.
    void expect_linked(int i, int j) {
        const Uuid to_j = create_project(i, "link-check-" + std::to_string(i) + "-" + std::to_string(j));
        const Uuid to_i = create_project(j, "link-check-" + std::to_string(j) + "-" + std::to_string(i));
        ASSERT_TRUE(wait_until([&] { return project_on(j, to_j) && project_on(i, to_i); }, 60s)) << log(i) << log(j);
    }
    std::string description_on(int i, const Uuid& id) {
        auto p = project_on(i, id);
        if (!p) return "<missing>";
        return p->description.value_or("<none>");
    }

    std::unique_ptr<TestCluster> cluster_;
};

TEST_F(ClusterPartitionE2e, ConcurrentEditsOfOneRecordConvergeOnAllThree) {
    const Uuid id = create_project(0, "contested");
    ASSERT_TRUE(wait_until([&] { return project_on(1, id) && project_on(2, id); }, 60s));
    // Rounds of edits made on a and b at the same moment, each round with its own pair of values.
    for (int round = 0; round < 3; ++round) {
        const std::array<std::string, 2> values{"from-a-" + std::to_string(round), "from-b-" + std::to_string(round)};
        std::array<std::unique_ptr<TypedClient>, 2> clients{connect(0), connect(1)};
        std::array<std::thread, 2> editors;
        for (int e = 0; e < 2; ++e)
            editors[e] = std::thread([&, e] {
                cm::UpdateProject edit;
                edit.project_id = id;
                edit.description = values[e];
                clients[e]->send(edit);
            });
        for (auto& t : editors) t.join();
        for (auto& c : clients) EXPECT_TRUE(c->next<sm::ProjectUpdated>({}, 30s));
        std::string settled;
        EXPECT_TRUE(wait_until(
            [&] {
                settled = description_on(0, id);
                return (settled == values[0] || settled == values[1]) && description_on(1, id) == settled &&
                       description_on(2, id) == settled;
            },
            60s))
            << "round " << round << ": " << description_on(0, id) << " / " << description_on(1, id) << " / "
            << description_on(2, id);
    }
}

TEST_F(ClusterPartitionE2e, FrozenMemberIsCutRedialledThenBackedOffAndCatchesUp) {
    const std::string c_id = cluster_->node(2).id.to_string();
    ASSERT_NO_FATAL_FAILURE(expect_linked(0, 2));
    ASSERT_NO_FATAL_FAILURE(expect_linked(1, 2));
    cluster_->process(2).signal(SIGSTOP);
    // Nothing arrives from c any more, not even its pings, while its sockets stay open: a and b
    // close its links within a few heartbeats.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(wait_until(
            [&] {
                return log(i).find("peer link silent past its liveness limit - closing it as dead peer=" + c_id) !=
                       std::string::npos;
            },
            30s))
            << log(i);
    EXPECT_TRUE(wait_until([&] { return peers_connected(0) == 1 && peers_connected(1) == 1; }, 30s));
    // Made while c is away: only a snapshot can bring it there.
    const Uuid id = create_project(0, "made-while-frozen");
    ASSERT_TRUE(wait_until([&] { return project_on(1, id).has_value(); }, 30s));
    // a dials the frozen c again a second later, finds no answer within its 3 s, and backs off.
    const std::string c_addr = "addr=" + cluster_->node(2).peer_address();
    ASSERT_TRUE(wait_until(
        [&] { return log(0).find("no answer within 3 s " + c_addr + " backoff_ms=10000") != std::string::npos; }, 30s))
        << log(0);

    cluster_->process(2).signal(SIGCONT);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait_until([&] { return peers_connected(i) == 2; }, 30s)) << log(i);
    EXPECT_TRUE(wait_until([&] { return project_on(2, id).has_value(); }, 60s));
    // The cluster goes on replicating after the bounce.
    const Uuid after = create_project(2, "made-after-thaw");
    EXPECT_TRUE(wait_until([&] { return project_on(0, after) && project_on(1, after); }, 60s));
}

// A read forwarded to a member that then dies waits for its answer only while the member may be
// back: the first redial that finds nobody there fails it, well before the reconnect grace ends.
TEST_F(ClusterPartitionE2e, AReadOfAMemberThatDiesFailsOnceItsRedialFindsNobody) {
    ASSERT_NO_FATAL_FAILURE(expect_linked(0, 2));
    cluster_->process(2).signal(SIGSTOP);
    auto reader = connect(0);
    reader->send(cm::ListOsUsers{cluster_->node(2).id.to_string()});
    // Frozen, the member answers nothing; it dies before its link could be judged silent.
    ASSERT_FALSE(reader->next<sm::Error>({}, 1s));
    cluster_->process(2).signal(SIGKILL);
    auto failed = reader->next<sm::Error>({}, 30s);
    ASSERT_TRUE(failed) << log(0);
    EXPECT_NE(failed->message.find("peer disconnected before responding"), std::string::npos) << failed->message;
    // The redial failed it, not the end of the grace: it found the read still waiting. The line
    // is written once the read is failed, so it may follow the answer.
    const std::string unreachable =
        "peer unreachable - failing the requests that wait on it peer=" + cluster_->node(2).id.to_string();
    std::string line;
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string text = log(0);
            const auto at = text.find(unreachable);
            if (at == std::string::npos) return false;
            line = text.substr(at, text.find('\n', at) - at);
            return true;
        },
        30s))
        << log(0);
    EXPECT_NE(line.find(" requests=1"), std::string::npos) << line;
}

// Asked of a node cut off from the session's owner, a kill cannot stop the session: it is
// refused, and the session stays listed everywhere rather than hidden while it runs on.
TEST_F(ClusterPartitionE2e, AKillWhileTheOwnerIsCutOffIsRefusedNotReportedDone) {
    auto owner = connect(2);
    const Uuid id = new_shell(*owner, "/tmp", "survivor");
    ASSERT_FALSE(id.is_nil());
    auto listed_on = [&](int i) {
        auto list =
            ask_node<sm::SessionList>(*cluster_, i, wire::ClientMessage(wire::ClientMessage::Kind::ListSessions), 20s);
        return list && std::any_of(list->sessions.begin(), list->sessions.end(),
                                   [&](const wire::SessionInfo& s) { return s.id == id; });
    };
    ASSERT_TRUE(wait_until([&] { return listed_on(0); }, 30s));
    cluster_->process(2).signal(SIGSTOP);
    // Until a has ended its link to the frozen owner, the owner may still count as heard from
    // (a count of answering peers falls as well for a b that is quiet a moment).
    ASSERT_TRUE(wait_until([&] { return !linked_to(0, 2); }, 30s)) << log(0);
    auto killer = connect(0);
    kill_session(*killer, id);
    auto refused = killer->next<sm::Error>({}, 30s);
    cluster_->process(2).signal(SIGCONT);
    ASSERT_TRUE(refused) << log(0);
    EXPECT_NE(refused->message.find("is not connected; the session was not killed"), std::string::npos)
        << refused->message;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait_until([&] { return peers_connected(i) == 2; }, 30s)) << log(i);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(listed_on(i)) << i;
    // Asked again with the owner back, the kill is done there, and the session is gone everywhere.
    kill_session(*killer, id);
    EXPECT_TRUE(killer->next<sm::SessionKilled>({}, 30s));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait_until([&] { return !listed_on(i); }, 30s)) << i;
}

TEST_F(ClusterPartitionE2e, MemberCutWhileFrozenUnderAFloodLearnsOfItReconnectsAndCatchesUp) {
    const std::string c_id = cluster_->node(2).id.to_string();
    ASSERT_NO_FATAL_FAILURE(expect_linked(0, 2));
    cluster_->process(2).signal(SIGSTOP);
    // Large records fill c's buffers and then a's queue to it; a cuts c at the first that finds
    // no room, or for its silence, whichever comes first.
    const std::string description(64 * 1024, 'x');
    const std::string overload =
        "critical broadcast message dropped: peer outbound channel full - disconnecting to force "
        "resnapshot on reconnect peer=" +
        c_id;
    const std::string silence = "peer link silent past its liveness limit - closing it as dead peer=" + c_id;
    auto cut = [&] { return log(0).find(overload) != std::string::npos || log(0).find(silence) != std::string::npos; };
    auto flooder = connect(0);
    Uuid last;
    for (int made = 0; made < 2000 && !cut();) {
        for (int k = 0; k < 50; ++k, ++made) {
            cm::CreateProject flood;
            flood.name = "flood-" + std::to_string(made);
            flood.working_dir = cluster_->node(0).dir->path().string();
            flood.description = description;
            flooder->send(flood);
        }
        for (int k = 0; k < 50; ++k) {
            auto reply = flooder->next<sm::ProjectCreated>({}, 60s);
            ASSERT_TRUE(reply);
            last = reply->project.id;
        }
    }
    ASSERT_TRUE(cut()) << log(0);
    cluster_->process(2).signal(SIGCONT);
    // c's link to a was ended, so c drops it too and the next link is registered on both sides.
    EXPECT_TRUE(wait_until(
        [&] {
            const auto c = log(2);
            return c.find("peer disconnected peer=" + cluster_->node(0).id.to_string()) != std::string::npos ||
                   c.find("incoming peer disconnected peer=" + cluster_->node(0).id.to_string()) != std::string::npos;
        },
        30s))
        << log(2);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait_until([&] { return peers_connected(i) == 2; }, 120s)) << log(i);
    EXPECT_TRUE(wait_until([&] { return project_on(2, last).has_value(); }, 60s));
    const Uuid after = create_project(2, "made-after-the-cut");
    EXPECT_TRUE(wait_until([&] { return project_on(0, after).has_value(); }, 60s));
}

}  // namespace
}  // namespace velk::test
