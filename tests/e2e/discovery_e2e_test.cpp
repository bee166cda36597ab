// Real velkd processes in network namespaces the test makes: the loopback, Docker and Tailscale
// sources (with stand-in `docker` and `tailscale` programs), and two daemons joined by a veth
// pair finding each other over mDNS.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/multicast.hpp>

#include <gtest/gtest.h>

#include "daemon/discovery/mdns_packet.hpp"
#include "support/test_support.hpp"
#include "util/version.hpp"
#include "support/velkd_process.hpp"
#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// This process (and every daemon it starts from now on) in a network namespace of its own with
// only a loopback interface.
void enter_private_network() {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    run("ip link set lo up");
}

void write_program(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

wire::server_message::DiscoveredNodes discover(int port) {
    TypedClient c(port, kTestToken, "discovery");
    c.send(wire::ClientMessage(wire::ClientMessage::Kind::DiscoverNodes));
    auto reply = c.next<wire::server_message::DiscoveredNodes>({}, 120s);
    if (!reply) throw std::runtime_error("no discovered_nodes reply");
    return std::move(*reply);
}

const wire::DiscoveredNode* find(const wire::server_message::DiscoveredNodes& r, const std::string& address) {
    for (const auto& n : r.nodes)
        if (n.address == address) return &n;
    return nullptr;
}

std::string describe(const wire::server_message::DiscoveredNodes& r) {
    std::string out = "message: " + r.message.value_or("(none)") + "\n";
    for (const auto& n : r.nodes)
        out += n.address + " " + n.source.value_or("-") + " " + n.display_name.value_or("-") + " daemon=" +
               std::to_string(n.is_velk_daemon) + " reachable=" + std::to_string(n.reachable) + " host=" +
               n.hostname.value_or("-") + "\n";
    return out;
}

VelkdProcess::Options daemon_options(const std::string& name, const fs::path& bin, int port = 0) {
    VelkdProcess::Options o;
    o.port = port;
    o.extra_config = "token = \"" + kTestToken + "\"\ndisplay_name = \"" + name + "\"\n";
    o.env["PATH"] = bin.string() + ":/usr/bin:/bin";
    return o;
}

TEST(DiscoveryE2E, LoopbackDockerAndTailscaleSources) {
    enter_private_network();
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    write_program(bin / "docker", "exit 1\n");

    VelkdProcess a(dir.path() / "a", daemon_options("node-a", bin));
    VelkdProcess b(dir.path() / "b", daemon_options("node-b", bin, 9150));
    a.start();
    b.start();
    ASSERT_TRUE(a.wait_healthy());
    ASSERT_TRUE(b.wait_healthy());

    // No Tailscale and no Docker: the loopback scan finds the other daemon.
    auto r = discover(a.port());
    ASSERT_EQ(r.nodes.size(), 1u) << describe(r);
    EXPECT_EQ(r.nodes[0].address, "127.0.0.1:9150");
    EXPECT_EQ(r.nodes[0].source, "localhost");
    EXPECT_EQ(r.nodes[0].display_name, "node-b");
    EXPECT_TRUE(r.nodes[0].is_velk_daemon);
    EXPECT_TRUE(r.nodes[0].reachable);
    EXPECT_FALSE(r.nodes[0].hostname);
    // Its answer to the probe's login (refused: no token) names no version; its /identify does.
    EXPECT_EQ(r.nodes[0].daemon_version, std::string(daemon_version()));
    EXPECT_EQ(r.message, "Tailscale not detected (`/usr/local/bin/tailscale`: No such file or directory)");

    // Docker lists one container publishing the daemon port on all addresses and one reachable
    // only on a network address where nothing answers.
    const std::string ap = std::to_string(a.port());
    write_program(bin / "docker", R"(case "$1" in
  ps) printf 'c1\r\nc2\n' ;;
  inspect) [ "$2" = c1 ] && [ "$3" = c2 ] || exit 3
    echo '[{"Name":"/box","NetworkSettings":{"Ports":{")" + ap + R"(/tcp":[{"HostIp":"0.0.0.0","HostPort":")" + ap + R"("}]}}},
           {"Name":"/dead","NetworkSettings":{"Networks":{"bridge":{"IPAddress":"127.0.0.9"}}}}]' ;;
  *) exit 2 ;;
esac
)");
    write_program(bin / "tailscale", "echo '  not logged in  ' >&2\nexit 1\n");
    r = discover(a.port());
    ASSERT_EQ(r.nodes.size(), 3u) << describe(r);
    EXPECT_EQ(r.nodes[0].address, "127.0.0.1:9150");
    EXPECT_EQ(r.nodes[1].address, "127.0.0.1:" + ap);
    EXPECT_EQ(r.nodes[1].source, "docker");
    EXPECT_EQ(r.nodes[1].hostname, "box");
    EXPECT_EQ(r.nodes[1].display_name, "node-a");
    EXPECT_EQ(r.nodes[2].address, "127.0.0.9:" + ap);
    EXPECT_EQ(r.nodes[2].hostname, "dead");
    EXPECT_FALSE(r.nodes[2].reachable);
    EXPECT_FALSE(r.nodes[2].is_velk_daemon);
    EXPECT_EQ(r.message, "Tailscale not detected (`tailscale status` failed: not logged in)");

    // Tailscale: this machine answers as 100.64.0.1; the peer (here the loopback again) shows the
    // same daemon, which the name rule keeps once; the loopback copy goes by its port.
    write_program(bin / "docker", "exit 1\n");
    write_program(bin / "tailscale", R"([ "$1 $2" = "status --json" ] || exit 2
echo '{"Self":{"HostName":"office-pc","TailscaleIPs":["100.64.0.1"]},
 "Peer":{"k1":{"Online":true,"DNSName":"laptop.tail.ts.net.","HostName":"LAPTOP-7","TailscaleIPs":["127.0.0.1"]},
         "k2":{"Online":false,"TailscaleIPs":["127.0.0.2"]}}}'
)");
    r = discover(a.port());
    ASSERT_EQ(r.nodes.size(), 1u) << describe(r);
    // The peer's copy sorts first by its host name ("laptop" from the DNS name).
    EXPECT_EQ(r.nodes[0].address, "127.0.0.1:9150");
    EXPECT_EQ(r.nodes[0].source, "tailscale");
    EXPECT_EQ(r.nodes[0].hostname, "laptop");
    EXPECT_EQ(r.nodes[0].display_name, "node-b");
    EXPECT_FALSE(r.message);

    // Without online peers and without a "Peer" member: this machine's daemon under its
    // Tailscale address.
    write_program(bin / "tailscale", R"(echo '{"Self":{"HostName":"office-pc","TailscaleIPs":["100.64.0.1"]}}')");
    r = discover(a.port());
    ASSERT_EQ(r.nodes.size(), 1u) << describe(r);
    EXPECT_EQ(r.nodes[0].address, "100.64.0.1:9150");
    EXPECT_EQ(r.nodes[0].source, "tailscale");
    EXPECT_EQ(r.nodes[0].hostname, "office-pc");
    EXPECT_EQ(r.message, "no peers found in Tailscale status");
}

// Two named namespaces joined by a veth pair; removed with everything in them.
struct VethPair {
    std::string ns_a, ns_b;
    VethPair() {
        const auto id = std::to_string(::getpid());
        ns_a = "velkda" + id;
        ns_b = "velkdb" + id;
        const std::string va = "va" + id, vb = "vb" + id;
        run("ip netns add " + ns_a);
        run("ip netns add " + ns_b);
        run("ip link add " + va + " type veth peer name " + vb);
        run("ip link set " + va + " netns " + ns_a);
        run("ip link set " + vb + " netns " + ns_b);
        run("ip -n " + ns_a + " addr add 10.231.0.1/24 dev " + va);
        run("ip -n " + ns_b + " addr add 10.231.0.2/24 dev " + vb);
        for (const auto& [ns, dev] : {std::pair{ns_a, va}, std::pair{ns_b, vb}}) {
            run("ip -n " + ns + " link set lo up");
            run("ip -n " + ns + " link set " + dev + " up");
        }
    }
    ~VethPair() {
        std::system(("ip netns del " + ns_a + " 2>/dev/null").c_str());
        std::system(("ip netns del " + ns_b + " 2>/dev/null").c_str());
    }
    static void enter(const std::string& ns) {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
        ::close(fd);
    }
};

// The records a raw mDNS question on the namespace's veth gets back.
std::vector<discovery::ResolvedServiceRecord> ask_mdns(const std::string& service_type) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    s.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4("10.231.0.1")));
    s.send_to(asio::buffer(discovery::mdns_query(9, service_type)),
              asio::ip::udp::endpoint(asio::ip::make_address(discovery::kMdnsGroup), discovery::kMdnsPort));
    std::vector<discovery::ResolvedServiceRecord> out;
    timeval tv{0, 200'000};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        char buf[9000];
        ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) continue;
        for (auto& r : discovery::read_mdns_services(std::string(buf, n), service_type)) out.push_back(r);
    }
    return out;
}

TEST(DiscoveryE2E, TwoDaemonsOnALinkFindEachOtherOverMdns) {
    VethPair link;
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    const std::string id_a = "6a0c1f0e-1d2b-4c3a-9e8f-0a1b2c3d4e5f", id_b = "7b1d2a1f-2e3c-4d4b-8f9a-1b2c3d4e5f60";
    auto options = [&](const std::string& name, const std::string& id) {
        auto o = daemon_options(name, bin, 9178);
        o.bind = "0.0.0.0";
        // Each daemon runs in a namespace whose only link is the test's veth.
        o.unset_env.push_back("VELKD_MDNS_INTERFACES");
        o.extra_config += "[cluster]\nnode_id = \"" + id + "\"\n";
        return o;
    };
    VethPair::enter(link.ns_b);
    VelkdProcess b(dir.path() / "b", options("node-b", id_b));
    b.start();
    ASSERT_TRUE(b.wait_healthy());
    VethPair::enter(link.ns_a);
    VelkdProcess a(dir.path() / "a", options("node-a", id_a));
    a.start();
    ASSERT_TRUE(a.wait_healthy());

    // Both service types, each with the daemon's node id.
    for (const char* type : {"_velk._tcp.local.", "_pelora._tcp.local."}) {
        auto records = ask_mdns(type);
        std::set<std::string> ids;
        for (const auto& rec : records) {
            auto t = discovery::mdns_record_addresses(rec);
            ASSERT_TRUE(t && t->node_id);
            ids.insert(*t->node_id + "@" + t->addresses.front());
        }
        EXPECT_EQ(ids, (std::set<std::string>{id_a + "@10.231.0.1:9178", id_b + "@10.231.0.2:9178"})) << type;
    }

    auto r = discover(a.port());
    const auto* other = find(r, "10.231.0.2:9178");
    ASSERT_TRUE(other) << describe(r);
    EXPECT_EQ(other->source, "lan");
    EXPECT_EQ(other->display_name, "node-b");
    EXPECT_TRUE(other->is_velk_daemon);
    EXPECT_FALSE(other->hostname);  // the sweep of 10.231.0.0/24 found it too; the mDNS entry stays
    const auto* self = find(r, "10.231.0.1:9178");
    ASSERT_TRUE(self) << describe(r);
    EXPECT_EQ(self->display_name, "node-a");
    EXPECT_EQ(r.nodes.size(), 2u) << describe(r);

    VethPair::enter(link.ns_b);
    r = discover(b.port());
    other = find(r, "10.231.0.1:9178");
    ASSERT_TRUE(other) << describe(r);
    EXPECT_EQ(other->display_name, "node-a");
    EXPECT_EQ(other->source, "lan");
    EXPECT_NE(b.stderr_text().find("mDNS service registered as "), std::string::npos);
}

}  // namespace
}  // namespace velk::test
