// What a member keeps in config.toml of the members it links to: each once, by its node id, and
// the operator's own peer lines as they were written, whoever dialled whom and in what order the
// members' settings came.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "daemon/config/daemon_config.hpp"
#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/test_support.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

ClusterSection stored_section(const TestCluster& cluster, int i) {
    auto& process = const_cast<TestCluster&>(cluster).process(i);
    auto config = deserialize_daemon_config(read_file(process.config_path()));
    return config.cluster.value_or(ClusterSection{});
}

// How often each node id is recorded; a record without one counts under the nil id.
std::map<Uuid, int> recorded(const ClusterSection& section) {
    std::map<Uuid, int> out;
    for (const auto& entry : section.peer_nodes) ++out[entry.node_id.value_or(Uuid::nil())];
    return out;
}

std::string describe(const ClusterSection& section) {
    std::string out = "peers:";
    for (const auto& p : section.peers) out += " " + p;
    for (const auto& e : section.peer_nodes) {
        out += "\nentry " + (e.node_id ? e.node_id->to_string() : std::string("(no id)")) + ":";
        for (const auto& a : e.addresses) out += " " + a;
    }
    return out;
}

// Three members on loopback addresses of their own, each listing the other two, each advertising
// the machine's own address (the default): crossed dials, links from source addresses that are
// nobody's, and every member's settings told to each. Each member records the other two once, by
// node id, and its peer list stays the two lines its operator wrote.
TEST(MemberRecordsE2e, EachMemberIsRecordedOnceByIdAndThePeerLinesStayAsWritten) {
    TestCluster::Options o;
    o.nodes = 3;
    o.token = kTestToken;
    o.cluster_token = kTestClusterToken;
    TestCluster cluster(o);
    ASSERT_TRUE(cluster.start_all());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("node " + std::to_string(i));
        std::vector<std::string> written;
        std::map<Uuid, int> members;
        for (int j = 0; j < 3; ++j)
            if (j != i) {
                written.push_back(cluster.node(j).peer_address());
                members[cluster.node(j).id] = 1;
            }
        // Recorded as the links come and their members' settings are taken.
        EXPECT_TRUE(wait_until([&] { return recorded(stored_section(cluster, i)) == members; }, 30s))
            << describe(stored_section(cluster, i));
        EXPECT_EQ(stored_section(cluster, i).peers, written) << describe(stored_section(cluster, i));
    }
    // Settings told again (a member restarted) change none of it.
    ASSERT_TRUE(cluster.restart(1));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("after the restart, node " + std::to_string(i));
        const auto section = stored_section(cluster, i);
        EXPECT_EQ(section.peers.size(), 2u) << describe(section);
        EXPECT_EQ(recorded(section).size(), 2u) << describe(section);
        EXPECT_FALSE(recorded(section).contains(Uuid::nil())) << describe(section);
    }
}

// Members that pass the hello and leave at once, one after another, each under a new node id:
// every one of them is recorded, once, however soon its link ended. Which of them a record kept
// depended on whether the link still stood when it was written.
TEST(MemberRecordsE2e, EveryMemberThatPassedTheHelloIsRecordedWhateverBecameOfItsLink) {
    TestCluster::Options o;
    o.nodes = 1;
    o.token = kTestToken;
    o.cluster_token = kTestClusterToken;
    TestCluster cluster(o);
    ASSERT_TRUE(cluster.start_all());
    constexpr int kLinks = 40;
    std::set<Uuid> came;
    for (int i = 0; i < kLinks; ++i) {
        const Uuid id = Uuid::new_v4();
        came.insert(id);
        auto link = fake_peer(cluster.node(0).peer_port, kTestClusterToken, id);
        link->close();
    }
    // One more comes back under an id already recorded: still once.
    auto again = fake_peer(cluster.node(0).peer_port, kTestClusterToken, *came.begin());
    again->close();
    auto all_recorded = [&] {
        const auto counts = recorded(stored_section(cluster, 0));
        return std::all_of(came.begin(), came.end(), [&](const Uuid& id) {
            auto it = counts.find(id);
            return it != counts.end() && it->second == 1;
        });
    };
    EXPECT_TRUE(wait_until(all_recorded, 60s)) << describe(stored_section(cluster, 0));
    EXPECT_EQ(stored_section(cluster, 0).peer_nodes.size(), came.size()) << describe(stored_section(cluster, 0));
}

}  // namespace
}  // namespace velk::test
