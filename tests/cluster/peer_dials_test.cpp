// How the node dials its peers, over the real dialler and link table, with tunnel dials the test
// answers and a hello that only names the peer: the tunnel a peer's hello names is dialled through
// the relay it announced, a member told of is dialled at once unless it is this node or linked,
// a failed dial fails what waits on the departed member there by each request's rule, and the
// loops that dial a peer are the ones that reached it or where its link came from.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/peer_dials.hpp"
#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/parts/dialler.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/task_scope.hpp"
#include "util/error.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using parts_test::heard;
using parts_test::id_of;
using parts_test::make_link;
using parts_test::make_waiter;
using OnLinkEnd = ClusterNode::OnLinkEnd;

struct TunnelDialled {
    std::string endpoint_id;
    std::optional<std::string> relay_url;
};

struct PeerDialsTest : ::testing::Test {
    asio::io_context io;
    const Uuid self = id_of(1), peer = id_of(2), other = id_of(3);
    std::atomic<bool> stopped{false};
    RelayedOutput relay{self};
    WaitingRequests waiting;
    LinkTable table{self, stopped, relay, waiting};
    Dialler dials;
    TaskScope tasks;
    std::shared_ptr<PeerTls> tls = make_peer_tls(std::nullopt, std::nullopt);
    std::vector<TunnelDialled> tunnel_dials;
    int rejected = 0;
    PeerDials dialling{
        self, PeerDials::Parts{dials, table, tasks, stopped, io.get_executor(), tls},
        PeerDials::Hooks{[] { return std::make_shared<int>(0); },
                         [this](std::shared_ptr<PeerSocket>, std::string) -> asio::awaitable<Uuid> { co_return peer; },
                         [] {
                             wire::NodeMetadata own;
                             own.tunnel_endpoint_id = "ours";
                             own.tunnel_relay_url = "wss://our-relay";
                             return own;
                         },
                         [this] { ++rejected; },
                         {},
                         {}}};

    void SetUp() override {
        // Every tunnel dial is told and fails: the loop goes on to its back-off.
        dials.set_tunnel_dialer(
            [this](std::string endpoint_id,
                   std::optional<std::string> relay_url) -> asio::awaitable<std::shared_ptr<PeerSocket>> {
                tunnel_dials.push_back({std::move(endpoint_id), std::move(relay_url)});
                throw Error("no relay here");
                co_return nullptr;
            });
    }
    void TearDown() override {
        stopped = true;
        dialling.stop();
        tasks.close();
        EXPECT_TRUE(run_until([&] { return tasks.running() == 0; }, 10s));
    }
    bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) run_for(20ms);
        return done();
    }
    // Runs what is due for a moment; the loop may have run out of work before.
    void run_for(std::chrono::milliseconds moment) {
        io.restart();
        io.run_for(moment);
    }
};

TEST_F(PeerDialsTest, APeersAnnouncedTunnelIsDialledThroughTheRelayItNamed) {
    struct Case {
        const char* what;
        std::optional<std::string> endpoint;
        std::optional<std::string> relay;
        std::string link_addr;
        std::optional<std::string> dialled_at;  // the loop's address; none: no loop
        std::optional<std::string> relay_used;
    };
    const std::vector<Case> cases{
        {"its own relay", "far", "wss://far-relay", "10.0.0.2:7001", "tunnel:far", "wss://far-relay"},
        {"no relay named: ours", "near", std::nullopt, "10.0.0.3:7001", "tunnel:near", "wss://our-relay"},
        {"this node's endpoint", "ours", "wss://far-relay", "10.0.0.4:7001", std::nullopt, std::nullopt},
        {"linked there already", "there", std::nullopt, "tunnel:there", std::nullopt, std::nullopt},
        {"no endpoint", std::nullopt, "wss://far-relay", "10.0.0.5:7001", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tunnel_dials.clear();
        const auto loops_before = dials.loops().size();
        wire::NodeMetadata metadata;
        metadata.tunnel_endpoint_id = c.endpoint;
        metadata.tunnel_relay_url = c.relay;
        dialling.tunnel_announced(peer, metadata, c.link_addr);
        if (!c.dialled_at) {
            run_for(50ms);
            EXPECT_EQ(dials.loops().size(), loops_before);
            EXPECT_TRUE(tunnel_dials.empty());
            continue;
        }
        const auto loop = dials.loop_of(*c.dialled_at);
        ASSERT_NE(loop, nullptr);
        // A loop started on a running node waits its back-off first: cut short here.
        run_for(50ms);
        EXPECT_TRUE(tunnel_dials.empty());
        loop->wake();
        ASSERT_TRUE(run_until([&] { return !tunnel_dials.empty(); }));
        EXPECT_EQ(tunnel_dials[0].endpoint_id, c.dialled_at->substr(7));
        EXPECT_EQ(tunnel_dials[0].relay_url, c.relay_used);
    }
}

TEST_F(PeerDialsTest, AMemberToldOfIsDialledAtOnceUnlessItIsThisNodeOrLinked) {
    table.add(make_link(io, other, 1, "10.0.0.3:7001"));
    // This node, and a linked member: nothing dials; what was said of the linked one's address is kept.
    dialling.told_member("10.0.0.1:7001", self);
    dialling.told_member("10.0.0.3:7001", other);
    run_for(50ms);
    EXPECT_TRUE(dials.loops().empty());
    EXPECT_EQ(dials.told_at("10.0.0.1:7001"), std::nullopt);
    EXPECT_EQ(dials.told_at("10.0.0.3:7001"), other);

    // A member nothing stands between: dialled without the back-off.
    dialling.told_member("tunnel:far", peer);
    ASSERT_TRUE(run_until([&] { return tunnel_dials.size() == 1; }));

    // A loop that waits out its back-off dials now when its member is told of again.
    dialling.start_loop("tunnel:later", std::nullopt, true);
    run_for(50ms);
    ASSERT_EQ(tunnel_dials.size(), 1u);
    dialling.told_member("tunnel:later", std::nullopt);
    ASSERT_TRUE(run_until([&] { return tunnel_dials.size() == 2; }));
    EXPECT_EQ(tunnel_dials[1].endpoint_id, "later");
    EXPECT_EQ(rejected, 0);
}

TEST_F(PeerDialsTest, AFailedDialFailsWhatWaitsOnTheDepartedMemberThereByItsRule) {
    struct Case {
        OnLinkEnd on_end;
        bool fails_now;
    };
    const std::vector<Case> cases{{OnLinkEnd::wait, false}, {OnLinkEnd::fail, true}, {OnLinkEnd::ask_again, true}};
    auto link = make_link(io, peer, 1, "tunnel:far");
    table.add(link);
    std::vector<std::shared_ptr<Waiter>> waiters;
    for (const auto& c : cases) {
        waiters.push_back(make_waiter(io, peer, 1, c.on_end));
        waiting.add(Uuid::new_v4(), waiters.back());
    }
    // A request to a member still linked is left alone by a failed dial.
    dialling.start_loop("tunnel:far", std::nullopt, false);
    ASSERT_TRUE(run_until([&] { return tunnel_dials.size() == 1; }));
    run_for(50ms);
    for (const auto& w : waiters) EXPECT_EQ(heard(*w), std::nullopt);

    // Departed (its link kept as the departed one): the next failed dial there fails them.
    table.cut(peer);
    dials.loop_of("tunnel:far")->wake();
    ASSERT_TRUE(run_until([&] { return tunnel_dials.size() == 2; }));
    run_for(50ms);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(static_cast<int>(cases[i].on_end));
        const auto got = heard(*waiters[i]);
        EXPECT_EQ(got.has_value(), cases[i].fails_now);
        if (got) {
            EXPECT_EQ(*got, asio::error::connection_aborted);
        }
    }
}

TEST_F(PeerDialsTest, TheLoopsDiallingAPeerAreThoseThatReachedItOrWhereItsLinkCameFrom) {
    dialling.start_loop("10.0.0.2:7001", std::nullopt, true);
    dialling.start_loop("10.0.0.9:7001", std::nullopt, true);
    dialling.start_loop("tunnel:far", std::nullopt, true);
    dialling.start_loop("10.0.0.3:7001", std::nullopt, true);
    dials.dial_reached("10.0.0.2:7001", peer);
    dials.dial_reached("10.0.0.3:7001", other);
    auto link = make_link(io, peer, 1, "tunnel:far");
    table.add(link);
    table.cut(peer);
    const auto loops = dialling.dialling(peer);
    ASSERT_EQ(loops.size(), 2u);
    for (const auto& wake : {dials.loop_of("10.0.0.2:7001"), dials.loop_of("tunnel:far")})
        EXPECT_NE(std::find(loops.begin(), loops.end(), wake), loops.end());
    EXPECT_EQ(dialling.dialling(other), std::vector{dials.loop_of("10.0.0.3:7001")});
    EXPECT_TRUE(dialling.dialling(id_of(4)).empty());
}

}  // namespace
}  // namespace velk::cluster
