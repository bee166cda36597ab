/*
 * Checks how nodes found by several discovery sources become one list and one optional message.
 * Each test fills the per-source lists of an AllSources, passes it to merge_discovery and compares
 * the resulting addresses in order, so both dropped duplicates and sorting are covered. The
 * address helpers for host and port are tested on their own first. Nothing here touches the
 * network: all nodes are built by hand.
 */
#include "daemon/discovery/discovery_merge.hpp"

#include <gtest/gtest.h>

namespace velk::discovery {
namespace {

// By default a reachable daemon without names. The source is a plain label, independent of the
// list the node is put in: several tests place nodes labelled lan in the subnet list.
wire::DiscoveredNode node(std::string address, std::string source, bool daemon = true, bool reachable = true,
                          std::optional<std::string> name = std::nullopt,
                          std::optional<std::string> hostname = std::nullopt) {
    wire::DiscoveredNode n;
    n.address = std::move(address);
    n.source = std::move(source);
    n.is_velk_daemon = daemon;
    n.reachable = reachable;
    n.display_name = std::move(name);
    n.hostname = std::move(hostname);
    return n;
}

// Keeps order and repeats, so a comparison with its result checks sorting and duplicates at once.
std::vector<std::string> addresses(const MergedDiscovery& m) {
    std::vector<std::string> out;
    for (const auto& n : m.nodes) out.push_back(n.address);
    return out;
}

TEST(DiscoveryMerge, AddressParts) {
    EXPECT_EQ(address_host_part("10.0.0.5:9178"), "10.0.0.5");
    EXPECT_EQ(address_host_part("nocolon"), "nocolon");
    EXPECT_EQ(address_host_part(":9178"), "");
    // The split is at the last colon, and the brackets of an IPv6 address stay in the host part.
    EXPECT_EQ(address_host_part("[fd00::1]:9178"), "[fd00::1]");
    struct Case {
        std::string address;
        std::optional<std::uint16_t> port;
    };
    // A port is an optional plus sign followed by digits, up to 65535. A bare plus, a minus sign,
    // trailing letters or 65536 give no port, not a cut-off number.
    for (const auto& c : std::vector<Case>{{"a:9178", 9178},
                                           {"a:+9178", 9178},
                                           {"a:", std::nullopt},
                                           {"a:+", std::nullopt},
                                           {"a:-1", std::nullopt},
                                           {"a:65536", std::nullopt},
                                           {"a:65535", 65535},
                                           {"a:12x", std::nullopt},
                                           {"a", std::nullopt}})
        EXPECT_EQ(address_port(c.address), c.port) << c.address;
}

TEST(DiscoveryMerge, MessagesWhenNothingOrSomethingIsFound) {
    auto empty = merge_discovery({});
    EXPECT_TRUE(empty.nodes.empty());
    EXPECT_EQ(empty.message, std::string(kNothingFoundMessage));

    AllSources only_tailscale_message;
    // A message from a source takes the place of the general text for an empty result.
    only_tailscale_message.tailscale.message = "Tailscale not detected (x)";
    EXPECT_EQ(merge_discovery(only_tailscale_message).message, "Tailscale not detected (x)");

    AllSources both;
    // Messages are joined with "; ", tailscale before lan, and are kept even though localhost
    // found a node.
    both.tailscale.message = "T";
    both.lan.message = "M";
    both.localhost.nodes = {node("127.0.0.1:9150", "localhost")};
    auto m = merge_discovery(both);
    EXPECT_EQ(m.message, "T; M");
    EXPECT_EQ(m.nodes.size(), 1u);

    AllSources found;
    found.subnet.nodes = {node("192.168.1.20:9178", "lan")};
    // With a node found and no source reporting anything, there is no message at all.
    EXPECT_FALSE(merge_discovery(found).message);
}

TEST(DiscoveryMerge, DuplicateRulesPerSource) {
    AllSources s;
    s.tailscale.nodes = {node("100.64.0.7:9178", "tailscale")};
    s.tailscale.self_ports = {9150};
    s.lan.nodes = {node("100.64.0.7:9180", "lan"), node("192.168.1.5:9190", "lan"), node("192.168.1.5:9191", "lan")};
    // Loopback entries are matched by port: 9178 and 9190 are already listed at a tailscale and a
    // lan address, and 9150 is in self_ports, so just 9179 is left.
    s.localhost.nodes = {node("127.0.0.1:9178", "localhost"), node("127.0.0.1:9150", "localhost"),
                         node("127.0.0.1:9190", "localhost"), node("127.0.0.1:9179", "localhost")};
    s.docker.nodes = {node("127.0.0.1:9179", "docker"), node("172.17.0.2:9178", "docker"),
                      node("172.17.0.2:9178", "docker")};
    s.subnet.nodes = {node("172.17.0.2:9178", "subnet"), node("192.168.1.5:9191", "lan"),
                      node("192.168.1.9:9178", "lan")};
    auto m = merge_discovery(std::move(s));
    EXPECT_EQ(addresses(m),
              (std::vector<std::string>{"100.64.0.7:9178", "192.168.1.5:9190", "192.168.1.5:9191", "192.168.1.9:9178",
                                        "127.0.0.1:9179", "172.17.0.2:9178", "172.17.0.2:9178"}));
}

TEST(DiscoveryMerge, SameNameKeepsTheLowestRankedSource) {
    AllSources s;
    s.tailscale.nodes = {node("100.64.0.7:9178", "tailscale", true, true, "office")};
    // The second "office" has a different host, so its name alone removes it in favour of the
    // tailscale entry. Empty names do not count as equal, and both of those nodes stay.
    s.lan.nodes = {node("192.168.1.5:9178", "lan", true, true, "office"),
                   node("192.168.1.6:9178", "lan", true, true, ""), node("192.168.1.7:9178", "lan", true, true, "")};
    // Nodes without a name are not merged with each other either.
    s.docker.nodes = {node("172.17.0.2:9178", "docker", false, false), node("172.17.0.3:9178", "docker", false, false)};
    auto m = merge_discovery(std::move(s));
    EXPECT_EQ(addresses(m), (std::vector<std::string>{"100.64.0.7:9178", "192.168.1.6:9178", "192.168.1.7:9178",
                                                      "172.17.0.2:9178", "172.17.0.3:9178"}));
}

TEST(DiscoveryMerge, FinalOrder) {
    AllSources s;
    // Tailscale would rank first by source, but this node is neither a daemon nor reachable, so it
    // ends up last.
    s.tailscale.nodes = {node("100.64.0.9:9178", "tailscale", false, false)};
    s.lan.nodes = {node("192.168.1.5:9178", "lan", false, true)};
    s.localhost.nodes = {node("127.0.0.1:9151", "localhost", true, true)};
    // Given as b, ab, a to show that nodes alike in state and source are sorted, not left in the
    // order they arrived.
    s.subnet.nodes = {node("10.0.0.9:9178", "lan", true, true, std::nullopt, "b"),
                      node("10.0.0.8:9178", "lan", true, true, std::nullopt, "ab"),
                      node("10.0.0.7:9178", "lan", true, true, std::nullopt, "a"),
                      node("172.17.0.9:9178", "subnet", true, true, std::nullopt, "172.17.0.9")};
    auto m = merge_discovery(std::move(s));
    // State decides before source: reachable daemons lead, then the reachable node that is no
    // daemon, then the unreachable one. Among the daemons the order is lan, localhost, subnet.
    EXPECT_EQ(addresses(m),
              (std::vector<std::string>{"10.0.0.7:9178", "10.0.0.8:9178", "10.0.0.9:9178", "127.0.0.1:9151",
                                        "172.17.0.9:9178", "192.168.1.5:9178", "100.64.0.9:9178"}));
}

}  // namespace
}  // namespace velk::discovery
