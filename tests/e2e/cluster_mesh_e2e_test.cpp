// Real velkd processes on loopback that each know one other member link every member to every
// other: the members a node learns of are told to the rest, at the addresses they advertise, and
// a change made on any member reaches all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/ws_test_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

bool project_listed(TestCluster& cluster, int i, const std::string& name) {
    auto list = ask_node<wire::server_message::ProjectList>(
        cluster, i, wire::ClientMessage(wire::ClientMessage::Kind::ListProjects), 20s);
    return list && std::any_of(list->projects.begin(), list->projects.end(),
                               [&](const wire::Project& p) { return p.name == name; });
}

// The [cluster] table of a config.toml with its peer entries.
std::string cluster_section(const std::string& config) {
    std::string out;
    bool in = false;
    std::istringstream lines(config);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("[")) in = line == "[cluster]" || line == "[[cluster.peer_nodes]]";
        if (in) out += line + "\n";
    }
    return out;
}

TEST(ClusterMeshE2e, MembersThatKnowOneOtherLinkToEveryMember) {
    TestCluster::Options o;
    o.nodes = 5;
    o.token = kTestToken;
    o.cluster_token = kTestClusterToken;
    // Three know only the first; the last knows only the one before it, and comes later.
    o.peers_of = {{}, {0}, {0}, {0}, {3}};
    TestCluster cluster(o);
    cluster.start(0);
    ASSERT_TRUE(cluster.wait_healthy(0));
    for (int i = 1; i < 4; ++i) cluster.start(i);
    for (int i = 1; i < 4; ++i) ASSERT_TRUE(cluster.wait_healthy(i));
    ASSERT_TRUE(cluster.wait_linked(60s));

    cluster.start(4);
    ASSERT_TRUE(cluster.wait_healthy(4));
    ASSERT_TRUE(cluster.wait_linked(60s));

    // Made on a member that none of the others was configured to know.
    wire::client_message::CreateProject project;
    project.name = "made-on-the-newest";
    project.working_dir = cluster.node(4).dir->path().string();
    ASSERT_TRUE(ask_node<wire::server_message::ProjectCreated>(cluster, 4, project, 30s));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(wait_until([&] { return project_listed(cluster, i, "made-on-the-newest"); }, 30s)) << "node " << i;

    // What each member learnt is saved: the first remembers every member that linked to it.
    std::string config;
    const bool remembered = wait_until(
        [&] {
            config = read_file(cluster.process(0).config_path());
            for (int i = 1; i < 5; ++i)
                if (config.find(cluster.node(i).id.to_string()) == std::string::npos) return false;
            return true;
        },
        30s);
    EXPECT_TRUE(remembered) << config;
}

// Members laid out as on a host with an address for each: every one bound to its own address on
// the same two ports, advertising that address, and given one seed (the first the second, the
// others the first). Their connections to each other leave from the host's first address, where
// none of them listens: each member is known, listed and remembered only at the address it
// advertises.
TEST(ClusterMeshE2e, MembersOnAddressesOfTheirOwnWithOneSeedEachLinkAtWhatTheyAdvertise) {
    TestCluster::Options o;
    o.nodes = 4;
    o.token = kTestToken;
    o.cluster_token = kTestClusterToken;
    o.bind_own_address = true;
    o.advertise_own_address = true;
    o.same_ports = true;
    o.peers_of = {{1}, {0}, {0}, {0}};
    TestCluster cluster(o);
    ASSERT_TRUE(cluster.start_all(60s));

    std::map<std::string, std::string> advertised;
    for (int i = 0; i < cluster.size(); ++i)
        advertised[cluster.node(i).id.to_string()] = cluster.node(i).peer_address();
    for (int i = 0; i < cluster.size(); ++i) {
        auto status = ask_node<wire::server_message::ClusterStatus>(
            cluster, i, wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus), 30s);
        ASSERT_TRUE(status);
        std::set<std::string> seen;
        for (const auto& p : status->cluster.peers) {
            const std::string id = p.id.to_string();
            EXPECT_TRUE(p.connected) << "node " << i << ": " << id;
            EXPECT_EQ(p.peer_address, advertised.at(id)) << "node " << i;
            seen.insert(id);
        }
        EXPECT_EQ(seen.size(), 3u) << wire::serialize_server_message(*status);
    }
    // What each remembers of the others in config.toml is where they listen.
    for (int i = 0; i < cluster.size(); ++i) {
        auto remembered = [&] {
            const std::string section = cluster_section(read_file(cluster.process(i).config_path()));
            if (section.find("127.0.0.1:") != std::string::npos) return false;
            for (int j = 0; j < cluster.size(); ++j)
                if (j != i && section.find(toml_quoted(cluster.node(j).peer_address())) == std::string::npos)
                    return false;
            return true;
        };
        EXPECT_TRUE(wait_until(remembered, 30s)) << "node " << i << ":\n"
                                                 << read_file(cluster.process(i).config_path());
    }
}

}  // namespace
}  // namespace velk::test
