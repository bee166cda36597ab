/*
 * Checks two ways of finding hosts to probe without mDNS: sweeping the private networks this host
 * is on, and reading the published ports of containers from Docker's inspect output. Both work on
 * plain strings, so no network or Docker is needed here.
 */
#include "daemon/discovery/scan_sources.hpp"

#include <gtest/gtest.h>

namespace velk::discovery {
namespace {

using Strings = std::vector<std::string>;

TEST(SubnetSweep, PrivateNetworksAndTheirHosts) {
    EXPECT_EQ(private_ipv4_addresses({"192.168.1.10", "100.64.0.1", "127.0.0.1", "169.254.3.4", "172.20.0.3",
                                      "172.32.0.1", "10.1.2.3", "192.168.1.10", "fd00::1", "8.8.8.8"}),
              (Strings{"192.168.1.10", "172.20.0.3", "10.1.2.3"}));

    auto c = subnet_candidates({"192.168.1.10", "192.168.1.11", "172.20.0.3"});
    // Each /24 has hosts 1 to 254, less the own address: 253. The second address in 192.168.1 adds
    // no second sweep, and it stays a candidate itself. Index 253 therefore starts the next
    // network.
    ASSERT_EQ(c.size(), 253u * 2);
    EXPECT_EQ(c[0].host, "192.168.1.1");
    EXPECT_EQ(c[0].source, "lan");
    auto own = std::find_if(c.begin(), c.end(), [](const auto& x) { return x.host == "192.168.1.10"; });
    EXPECT_EQ(own, c.end());
    auto second = std::find_if(c.begin(), c.end(), [](const auto& x) { return x.host == "192.168.1.11"; });
    EXPECT_NE(second, c.end());
    EXPECT_EQ(c[253].host, "172.20.0.1");
    EXPECT_EQ(c[253].source, "subnet");
    EXPECT_EQ(c.back().host, "172.20.0.254");
    EXPECT_TRUE(subnet_candidates({}).empty());
}

TEST(DockerSource, CandidateOfEachContainer) {
    const std::string inspect = R"([
      {"Name": "/web-1", "NetworkSettings": {"Ports": {"9178/tcp": [{"HostIp": "0.0.0.0", "HostPort": "19100"}]}}},
      {"Name": "//api", "NetworkSettings": {"Ports": {"9178/tcp": [{"HostIp": "", "HostPort": ""}, {"HostPort": "19101"}]}}},
      {"Name": "bound", "NetworkSettings": {"Ports": {"9178/tcp": [{"HostIp": "192.168.1.2", "HostPort": "19102"}]}}},
      {"NetworkSettings": {"Ports": {"9178/tcp": null}, "Networks": {"zeta": {"IPAddress": "172.18.0.4"}, "bridge": {"IPAddress": ""}, "alpha": {"IPAddress": "172.17.0.2"}}}},
      {"Name": "other-port", "NetworkSettings": {"Ports": {"80/tcp": [{"HostPort": "8080"}]}}},
      {"Name": "no-settings"}
    ])";
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(docker_candidates(inspect, 9178), (std::vector<Pair>{{"127.0.0.1:19100", "web-1"},
                                                                   {"127.0.0.1:19101", "api"},
                                                                   {"192.168.1.2:19102", "bound"},
                                                                   {"172.17.0.2:9178", ""}}));
    // Text that does not parse, or a JSON object in place of the array, gives an empty list.
    EXPECT_TRUE(docker_candidates("not json", 9178).empty());
    EXPECT_TRUE(docker_candidates(R"({"Name": "x"})", 9178).empty());
}

}  // namespace
}  // namespace velk::discovery
