// What a node remembers of its peers in config.toml, and how a remembered peer is listed while
// it is offline.
#include <gtest/gtest.h>

#include <map>

#include "daemon/cluster/settings_sync.hpp"
#include "daemon/cluster/state/cluster_settings.hpp"
#include "daemon/cluster/state/peer_identities.hpp"
#include "daemon/config/daemon_config.hpp"

namespace velk::cluster {
namespace {

const Uuid kB = *Uuid::try_parse("0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f");
const Uuid kC = *Uuid::try_parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427");

PeerEntry entry(std::optional<Uuid> id, std::optional<std::string> name, std::vector<std::string> addresses) {
    return PeerEntry{id, std::move(name), std::move(addresses)};
}

TEST(PeerIdentities, LivePeersAreRecordedOneNodePerHost) {
    struct Case {
        const char* what;
        std::vector<std::string> peers;
        std::vector<PeerEntry> before;
        std::string address;
        std::optional<std::string> tunnel;
        std::set<std::string> kept;
        bool changed;
        std::vector<PeerEntry> after;
    };
    const std::vector<Case> cases{
        {"a new peer gets an entry",
         {},
         {},
         "10.0.0.7:9179",
         std::nullopt,
         {},
         true,
         {entry(kB, "b", {"10.0.0.7:9179"})}},
        {"a configured address is claimed by the peer that answers there",
         {"10.0.0.7:9179"},
         {},
         "10.0.0.7:9179",
         std::nullopt,
         {},
         true,
         {entry(kB, "b", {"10.0.0.7:9179"})}},
        {"nothing new: nothing changes",
         {"10.0.0.7:9179"},
         {entry(kB, "b", {"10.0.0.7:9179"})},
         "10.0.0.7:9179",
         std::nullopt,
         {},
         false,
         {entry(kB, "b", {"10.0.0.7:9179"})}},
        {"a new port on the same host is added, the old one kept",
         {},
         {entry(kB, "b", {"10.0.0.7:9179"})},
         "10.0.0.7:9180",
         std::nullopt,
         {},
         true,
         {entry(kB, "b", {"10.0.0.7:9179", "10.0.0.7:9180"})}},
        {"another node on that host loses the address, and its empty entry goes",
         {},
         {entry(kC, "c", {"10.0.0.7:9181"}), entry(kB, "b", {"10.0.0.8:9179"})},
         "10.0.0.7:9179",
         std::nullopt,
         {},
         true,
         {entry(kB, "b", {"10.0.0.8:9179", "10.0.0.7:9179"})}},
        {"a live link of another node on the same machine is kept",
         {},
         {entry(kC, "c", {"127.0.0.1:9181"})},
         "127.0.0.1:9179",
         std::nullopt,
         {"127.0.0.1:9181"},
         true,
         {entry(kC, "c", {"127.0.0.1:9181"}), entry(kB, "b", {"127.0.0.1:9179"})}},
        {"over the tunnel: the link address, and the endpoint's label beside it",
         {},
         {},
         "tunnel:ep1",
         std::string("ep2"),
         {},
         true,
         {entry(kB, "b", {"tunnel:ep1", "tunnel:ep2"})}},
        {"the same tunnel address is not repeated",
         {},
         {},
         "tunnel:ep1",
         std::string("ep1"),
         {},
         true,
         {entry(kB, "b", {"tunnel:ep1"})}},
        {"a member known without an address stays when another is recorded",
         {},
         {entry(kC, "c", {})},
         "10.0.0.7:9179",
         std::nullopt,
         {},
         true,
         {entry(kC, "c", {}), entry(kB, "b", {"10.0.0.7:9179"})}},
        {"an earlier daemon's entry that repeats a configured line goes, the line stays",
         {"10.0.0.9:9179"},
         {entry(std::nullopt, std::nullopt, {"10.0.0.9:9179"})},
         "10.0.0.7:9179",
         std::nullopt,
         {},
         true,
         {entry(kB, "b", {"10.0.0.7:9179"})}},
        {"an entry with neither id nor address goes",
         {},
         {entry(std::nullopt, std::nullopt, {})},
         "10.0.0.7:9179",
         std::nullopt,
         {},
         true,
         {entry(kB, "b", {"10.0.0.7:9179"})}},
    };
    for (const auto& c : cases) {
        ClusterSection section;
        section.peers = c.peers;
        section.peer_nodes = c.before;
        EXPECT_EQ(record_peer_identity(section, kB, std::string("b"), c.address, c.tunnel, c.kept), c.changed)
            << c.what;
        EXPECT_EQ(section.peer_nodes, c.after) << c.what;
    }
}

TEST(PeerIdentities, RememberedPeersAreListedOffline) {
    auto info = remembered_peer_info(entry(kB, "b", {"tunnel:ep1", "10.0.0.7:9179"}));
    EXPECT_EQ(info.id, kB);
    EXPECT_EQ(info.display_name.value_or(""), "b");
    EXPECT_FALSE(info.connected);
    EXPECT_EQ(info.address, "10.0.0.7:9179");
    EXPECT_EQ(info.peer_address, "10.0.0.7:9179");
    EXPECT_EQ(info.tunnel_endpoint_id.value_or(""), "ep1");
    EXPECT_EQ(info.addresses, (std::vector<std::string>{"tunnel:ep1", "10.0.0.7:9179"}));
    EXPECT_FALSE(info.metrics);

    auto tunnel_only = remembered_peer_info(entry(kB, std::nullopt, {"tunnel:ep1", "tunnel:ep2"}));
    EXPECT_EQ(tunnel_only.address, "tunnel:ep1");
    EXPECT_EQ(tunnel_only.tunnel_endpoint_id.value_or(""), "ep1");
    EXPECT_FALSE(tunnel_only.display_name);

    auto nowhere = remembered_peer_info(entry(kB, std::nullopt, {}));
    EXPECT_EQ(nowhere.address, "");
    EXPECT_EQ(nowhere.peer_address, "");
    EXPECT_FALSE(nowhere.tunnel_endpoint_id);
}

TEST(PeerIdentities, AddressHost) {
    const std::vector<std::pair<std::string, std::string>> cases{{"tunnel:abc", "tunnel:abc"},
                                                                 {"[fe80::1]:9179", "[fe80::1]"},
                                                                 {"[::1]", "[::1]"},
                                                                 {"a]b:1", "a]"},
                                                                 {"192.168.1.5:9179", "192.168.1.5"},
                                                                 {"host:", "host"},
                                                                 {":9179", ""},
                                                                 {"::1", ":"},
                                                                 {"fe80::1", "fe80:"},
                                                                 {"fe80::1:9179", "fe80::1"},
                                                                 {"host", "host"},
                                                                 {"", ""}};
    for (const auto& [in, out] : cases) EXPECT_EQ(address_host(in), out) << in;
}

TEST(PeerIdentities, MembersOnOneMachineAreToldApartByPortAndTheirOwnAddress) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"10.0.0.7:9179", "10.0.0.7"},       {"127.0.0.1:9179", "loopback:9179"}, {"127.0.0.5:9179", "127.0.0.5:9179"},
        {"localhost:9300", "loopback:9300"}, {"[::1]:9179", "loopback:9179"},     {"[fe80::1]:9179", "[fe80::1]"},
        {"tunnel:ep1", "tunnel:ep1"},        {"127.0.0.1", "loopback:"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(address_member(in), out) << in;
    // Daemons sharing one of this machine's interface addresses are told apart by port too.
    const std::set<std::string> machine{"192.0.2.2"};
    const std::vector<std::pair<std::string, std::string>> on_machine{{"192.0.2.2:9300", "192.0.2.2:9300"},
                                                                      {"192.0.2.2:9301", "192.0.2.2:9301"},
                                                                      {"192.0.2.3:9300", "192.0.2.3"},
                                                                      {"127.0.0.1:9300", "loopback:9300"}};
    for (const auto& [in, out] : on_machine) EXPECT_EQ(address_member(in, machine), out) << in;

    // Merged entries of members that share the machine keep each member's own address.
    std::vector<PeerEntry> entries{entry(kB, "b", {"127.0.0.1:9301"})};
    merge_peer_entries(entries, {wire::PeerEntry{kC, std::string("c"), {"127.0.0.1:9302"}}}, Uuid::new_v4(), {});
    EXPECT_EQ(entries,
              (std::vector<PeerEntry>{entry(kB, "b", {"127.0.0.1:9301"}), entry(kC, "c", {"127.0.0.1:9302"})}));
    // So do members each bound to an address of its own, all on one port.
    entries = {entry(kB, "b", {"127.0.0.3:9179"})};
    merge_peer_entries(entries, {wire::PeerEntry{kC, std::string("c"), {"127.0.0.4:9179"}}}, Uuid::new_v4(), {});
    EXPECT_EQ(entries,
              (std::vector<PeerEntry>{entry(kB, "b", {"127.0.0.3:9179"}), entry(kC, "c", {"127.0.0.4:9179"})}));
    // Elsewhere one host holds one member.
    entries = {entry(kB, "b", {"10.0.0.7:9179"})};
    merge_peer_entries(entries, {wire::PeerEntry{kC, std::string("c"), {"10.0.0.7:9180"}}}, Uuid::new_v4(), {});
    EXPECT_EQ(entries, (std::vector<PeerEntry>{entry(kB, "b", {}), entry(kC, "c", {"10.0.0.7:9180"})}));
}

// A member bound to an address of its own that advertises none is told of that address by its
// peers (in their peer lists and entries): it neither records nor dials it, while another member
// bound to the same address on another port is dialled.
TEST(PeerIdentities, TheAddressAMemberIsBoundToIsItsOwn) {
    DaemonConfig config;
    config.bind = "10.77.0.2";
    config.cluster = ClusterSection{};
    config.cluster->peer_port = 9179;
    wire::peer_message::SyncClusterConfig sync;
    sync.peers = {"10.77.0.2:9179", "10.77.0.3:9179", "10.77.0.2:9180"};
    sync.peer_nodes = {wire::PeerEntry{std::nullopt, std::nullopt, {"10.77.0.2:9179"}},
                       wire::PeerEntry{kB, std::string("b"), {"10.77.0.3:9179"}}};
    const auto result = merge_cluster_config_sync(config, Uuid::new_v4(), sync);
    EXPECT_TRUE(config.cluster->peers.empty());
    EXPECT_EQ(config.cluster->peer_nodes, (std::vector<PeerEntry>{entry(kB, "b", {"10.77.0.3:9179"})}));
    std::vector<std::string> dialled;
    for (const auto& m : result.dial) dialled.push_back(m.addr);
    EXPECT_EQ(dialled, (std::vector<std::string>{"10.77.0.3:9179", "10.77.0.2:9180"}));
}

// A sync lists a member's address among the peers and again in its entry: it is dialled as that
// member's, so that news of a member already linked wakes no loop to dial it again.
TEST(PeerIdentities, AnAddressInThePeerListAndInAnEntryIsDialledAsItsMembers) {
    DaemonConfig config;
    config.cluster = ClusterSection{};
    config.cluster->peer_port = 9179;
    wire::peer_message::SyncClusterConfig sync;
    sync.peers = {"10.77.0.3:9179", "10.77.0.4:9179"};
    sync.peer_nodes = {wire::PeerEntry{kB, std::string("b"), {"10.77.0.3:9179"}}};
    const auto result = merge_cluster_config_sync(config, Uuid::new_v4(), sync);
    std::map<std::string, std::optional<Uuid>> dialled;
    for (const auto& m : result.dial) dialled[m.addr] = m.node_id;
    EXPECT_EQ(dialled,
              (std::map<std::string, std::optional<Uuid>>{{"10.77.0.3:9179", kB}, {"10.77.0.4:9179", std::nullopt}}));
}

// Members list their peers each in an order of their own, and peers of their own: the peer list
// is the operator's, and no sync changes it (the config is not written again for one), while what
// a sender lists is dialled.
TEST(PeerIdentities, ASyncListingTheSamePeersInAnotherOrderChangesNothing) {
    DaemonConfig config;
    config.cluster = ClusterSection{};
    config.cluster->peer_port = 9179;
    config.cluster->peers = {"10.77.0.3:9179", "10.77.0.4:9179", "10.77.0.5:9179"};
    const DaemonConfig before = config;
    wire::peer_message::SyncClusterConfig sync;
    sync.peers = {"10.77.0.5:9179", "10.77.0.3:9179", "10.77.0.4:9179"};
    merge_cluster_config_sync(config, Uuid::new_v4(), sync);
    EXPECT_EQ(config, before);
    sync.peers = {"10.77.0.6:9179", "10.77.0.5:9179", "10.77.0.3:9179"};
    const auto result = merge_cluster_config_sync(config, Uuid::new_v4(), sync);
    EXPECT_EQ(config, before);
    std::vector<std::string> dialled;
    for (const auto& m : result.dial) dialled.push_back(m.addr);
    EXPECT_EQ(dialled,
              (std::vector<std::string>{"10.77.0.3:9179", "10.77.0.4:9179", "10.77.0.5:9179", "10.77.0.6:9179"}));
}

// Each member lists its own peers: the operator's lines and the members this node knows stay
// whatever a sender lists, or syncs from two senders in turn changed the config with each (and
// emptied the operator's list).
TEST(PeerIdentities, SyncsFromSendersListingOtherPeersKeepTheAddressesOfKnownMembers) {
    DaemonConfig config;
    config.cluster = ClusterSection{};
    config.cluster->peer_port = 9179;
    config.cluster->peers = {"10.0.0.7:9179", "10.0.0.9:9179"};
    config.cluster->peer_nodes = {entry(kB, "b", {"10.0.0.7:9179"}), entry(kC, "c", {"10.0.0.8:9179"})};
    wire::peer_message::SyncClusterConfig from_c;
    wire::peer_message::SyncClusterConfig from_b;
    from_b.peers = {"10.0.0.8:9179"};
    const DaemonConfig settled = config;
    for (const auto* sync : {&from_c, &from_b, &from_c}) {
        merge_cluster_config_sync(config, Uuid::new_v4(), *sync);
        EXPECT_EQ(config, settled);
    }
}

// A sync names a member's address both in the member's entry and on its own (from a peer list):
// the address stays the member's whichever comes first, and syncs that say the same again change
// nothing. Taken by the nameless mention, it went back and forth with every sync.
TEST(PeerIdentities, AnAddressNamedWithoutItsMemberStaysInTheMembersEntry) {
    const std::vector<PeerEntry> known{entry(kB, "b", {"10.0.0.7:9179"})};
    const std::vector<std::vector<wire::PeerEntry>> syncs{
        {wire::PeerEntry{std::nullopt, std::nullopt, {"10.0.0.7:9179"}}},
        {wire::PeerEntry{std::nullopt, std::nullopt, {"10.0.0.7:9179"}},
         wire::PeerEntry{kB, std::string("b"), {"10.0.0.7:9179"}}},
        {wire::PeerEntry{kB, std::string("b"), {"10.0.0.7:9179"}},
         wire::PeerEntry{std::nullopt, std::nullopt, {"10.0.0.7:9179"}}}};
    for (std::size_t i = 0; i < syncs.size(); ++i) {
        auto entries = known;
        merge_peer_entries(entries, syncs[i], Uuid::new_v4(), {});
        EXPECT_EQ(entries, known) << i;
    }
    // An address named without its member is no record: the member found there is recorded once linked.
    auto entries = known;
    merge_peer_entries(entries, {wire::PeerEntry{std::nullopt, std::nullopt, {"10.0.0.8:9179"}}}, Uuid::new_v4(), {});
    EXPECT_EQ(entries, known);
}

}  // namespace
}  // namespace velk::cluster
