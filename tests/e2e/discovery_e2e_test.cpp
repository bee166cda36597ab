// Real velkd processes in network namespaces the test makes: the loopback, Docker and Tailscale
// sources (with stand-in `docker` and `tailscale` programs), two daemons joined by a veth pair
// finding each other over mDNS, and what the daemon's mDNS tells, to whom, and what it dials.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include "daemon/discovery/mdns_packet.hpp"
#include "support/file_server.hpp"
#include "support/test_child.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "support/veth_pair.hpp"
#include "util/version.hpp"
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
        out += n.address + " " + n.source.value_or("-") + " " + n.display_name.value_or("-") +
               " daemon=" + std::to_string(n.is_velk_daemon) + " reachable=" + std::to_string(n.reachable) +
               " host=" + n.hostname.value_or("-") + "\n";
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
    echo '[{"Name":"/box","NetworkSettings":{"Ports":{")" +
                                      ap + R"(/tcp":[{"HostIp":"0.0.0.0","HostPort":")" + ap + R"("}]}}},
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

    // Tailscale's local interface, where it listens, is asked before the program.
    FileServer local_api(41112);
    local_api.put("/localapi/v0/status", R"({"Self":{"HostName":"api-pc","TailscaleIPs":["100.64.0.2"]}})");
    r = discover(a.port());
    ASSERT_EQ(r.nodes.size(), 1u) << describe(r);
    EXPECT_EQ(r.nodes[0].address, "100.64.0.2:9150");
    EXPECT_EQ(r.nodes[0].hostname, "api-pc");
    // Besides the connection that only looked whether anything listens.
    const auto asked = local_api.requests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "GET /localapi/v0/status HTTP/1.1"), 1);
}

const std::string kNodeA = "6a0c1f0e-1d2b-4c3a-9e8f-0a1b2c3d4e5f", kNodeB = "7b1d2a1f-2e3c-4d4b-8f9a-1b2c3d4e5f60";

// A daemon on port 9178 of a namespace whose only link is the test's veth, with its node id.
VelkdProcess::Options link_daemon_options(const std::string& name, const std::string& node_id, const fs::path& bin) {
    auto o = daemon_options(name, bin, 9178);
    o.bind = "0.0.0.0";
    o.unset_env.push_back("VELKD_MDNS_INTERFACES");
    o.extra_config += "[cluster]\nnode_id = \"" + node_id + "\"\n";
    return o;
}

// The records a raw mDNS question on the namespace's veth gets back.
std::vector<discovery::ResolvedServiceRecord> ask_mdns(const std::string& service_type) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    s.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4("10.231.0.1")));
    std::vector<discovery::ResolvedServiceRecord> out;
    timeval tv{0, 200'000};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto until = std::chrono::steady_clock::now() + 3s;
    auto next_ask = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        // Asked again and again, as browsers do: a responder answers once its names are its own.
        if (std::chrono::steady_clock::now() >= next_ask) {
            s.send_to(asio::buffer(discovery::mdns_query(9, service_type)),
                      asio::ip::udp::endpoint(asio::ip::make_address(discovery::kMdnsGroup), discovery::kMdnsPort));
            next_ask += 500ms;
        }
        char buf[9000];
        ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) continue;
        for (auto& r : discovery::read_mdns_services(std::string(buf, n), service_type)) out.push_back(r);
    }
    return out;
}

TEST(DiscoveryE2E, TwoDaemonsOnALinkFindEachOtherOverMdns) {
    if (std::string why; !VethPair::possible(why)) GTEST_SKIP() << why;
    VethPair link;
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    const std::string id_a = kNodeA, id_b = kNodeB;
    auto options = [&](const std::string& name, const std::string& id) { return link_daemon_options(name, id, bin); };
    VethPair::enter(link.ns_b());
    VelkdProcess b(dir.path() / "b", options("node-b", id_b));
    b.start();
    ASSERT_TRUE(b.wait_healthy());
    VethPair::enter(link.ns_a());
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

    VethPair::enter(link.ns_b());
    r = discover(b.port());
    other = find(r, "10.231.0.1:9178");
    ASSERT_TRUE(other) << describe(r);
    EXPECT_EQ(other->display_name, "node-a");
    EXPECT_EQ(other->source, "lan");
    EXPECT_NE(b.stderr_text().find("mDNS service registered as "), std::string::npos);
}

const char* const kResolverPython = "/usr/bin/python3";

// One line of the resolver script's output, split at its tabs.
using Fields = std::vector<std::string>;

std::vector<Fields> run_resolver(const std::string& args) {
    const std::string command =
        std::string(kResolverPython) + " " + VELK_SOURCE_DIR "/tests/e2e/mdns_resolver.py " + args;
    std::vector<Fields> out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    ::pclose(p);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        Fields f;
        std::string line = text.substr(start, nl - start);
        for (std::size_t from = 0;;) {
            auto tab = line.find('\t', from);
            f.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        out.push_back(std::move(f));
    }
    return out;
}

std::string joined(const std::vector<Fields>& lines) {
    std::string out;
    for (const auto& f : lines) {
        for (const auto& x : f) out += x + " | ";
        out += "\n";
    }
    return out;
}

void set_host_name(const std::string& name) {
    ASSERT_EQ(::unshare(CLONE_NEWUTS), 0) << std::strerror(errno);
    ASSERT_EQ(::sethostname(name.data(), name.size()), 0) << std::strerror(errno);
}

// Two hosts named devbox.lan1 and devbox.lan2 on one link, both daemons on port 9178, seen by
// python-zeroconf and dnslib as any browser on the link would see them.
TEST(DiscoveryE2E, StandardResolversTellTwoHostsOfOneNameApart) {
    if (std::string why; !VethPair::possible(why)) GTEST_SKIP() << why;
    if (std::system((std::string(kResolverPython) + " -c 'import zeroconf, dnslib' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP()
            << "python3-zeroconf and python3-dnslib not installed (scripts/install-test-deps.sh installs them)";
    VethPair link;
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    const std::string id_a = kNodeA, id_b = kNodeB;
    auto options = [&](const std::string& name, const std::string& id) { return link_daemon_options(name, id, bin); };
    // Each daemon in a host of its own, its name's first label the same.
    set_host_name("devbox.lan1");
    VethPair::enter(link.ns_b());
    VelkdProcess b(dir.path() / "b", options("node-b", id_b));
    b.start();
    ASSERT_TRUE(b.wait_healthy());
    set_host_name("devbox.lan2");
    VethPair::enter(link.ns_a());
    VelkdProcess a(dir.path() / "a", options("node-a", id_a));
    a.start();
    ASSERT_TRUE(a.wait_healthy());

    // A browse finds two services, each with its own host, address and node id.
    const std::string here = "10.231.0.1";
    std::vector<Fields> browsed;
    ASSERT_TRUE(wait_until(
        [&] {
            browsed = run_resolver("browse _velk._tcp.local. " + here);
            return browsed.size() == 2 && browsed[0][0] == "service" && browsed[1][0] == "service";
        },
        std::chrono::seconds(60)))
        << joined(browsed);
    std::set<std::string> names, hosts, nodes;
    for (const auto& f : browsed) {
        ASSERT_EQ(f.size(), 6u) << joined(browsed);
        names.insert(f[1]);
        EXPECT_EQ(f[2], "9178");
        hosts.insert(f[3]);
        nodes.insert(f[5] + "@" + f[4]);
    }
    EXPECT_EQ(names, (std::set<std::string>{"devbox._velk._tcp.local.", "devbox (2)._velk._tcp.local."}));
    EXPECT_EQ(hosts, (std::set<std::string>{"devbox.local.", "devbox-2.local."}));
    EXPECT_EQ(nodes, (std::set<std::string>{id_a + "@10.231.0.1", id_b + "@10.231.0.2"}));
    EXPECT_NE(a.stderr_text().find("mDNS name in use on the network, announcing as devbox") == std::string::npos,
              b.stderr_text().find("mDNS name in use on the network, announcing as devbox") == std::string::npos)
        << "exactly one of the two gave up its names";

    // Each resolves by its name alone, with no browse before it.
    for (const auto& f : browsed) {
        auto resolved = run_resolver("resolve _velk._tcp.local. '" + f[1] + "' " + here);
        ASSERT_EQ(resolved.size(), 1u) << joined(resolved);
        EXPECT_EQ(resolved[0], f);
    }

    // A one-shot querier gets one answer from each daemon: its question echoed, no cache-flush
    // bit, lives of at most 10 seconds, and the link-local hop limit.
    for (const auto& [question, type, records] : {std::tuple{std::string("_velk._tcp.local."), "PTR", 4u},
                                                  std::tuple{std::string("devbox._velk._tcp.local."), "SRV", 2u}}) {
        auto lines = run_resolver("legacy '" + question + "' " + type + " " + here);
        std::size_t replies = 0, seen_records = 0;
        for (const auto& f : lines) {
            if (f[0] == "reply") {
                ++replies;
                EXPECT_EQ(f[2], "255") << joined(lines);
                EXPECT_EQ(f[3], std::to_string(0x5A5A)) << joined(lines);
            } else if (f[0] == "question") {
                EXPECT_EQ(f[1], question);
                EXPECT_EQ(f[2], type);
            } else if (f[0] == "record") {
                ++seen_records;
                EXPECT_EQ(f[3], "1") << joined(lines);  // class IN alone
                EXPECT_LE(std::stoi(f[4]), 10) << joined(lines);
            }
        }
        EXPECT_EQ(replies, type == std::string("PTR") ? 2u : 1u) << joined(lines);
        EXPECT_EQ(seen_records, replies * records) << joined(lines);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const Fields& f) { return f[0] == "question"; }),
                  static_cast<std::ptrdiff_t>(replies))
            << joined(lines);
    }

    // Our own discovery still tells the nodes apart by their node ids.
    auto r = discover(a.port());
    const auto* other = find(r, "10.231.0.2:9178");
    ASSERT_TRUE(other) << describe(r);
    EXPECT_EQ(other->source, "lan");
    EXPECT_EQ(other->display_name, "node-b");
}

// The resolver script run on its own, its lines read as they come.
class ResolverRun {
public:
    explicit ResolverRun(const std::string& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const std::string command =
            std::string("exec ") + kResolverPython + " " + VELK_SOURCE_DIR "/tests/e2e/mdns_resolver.py " + args;
        pid_ = fork_test_child([&] {
            ::dup2(out[1], 1);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        });
        ::close(out[1]);
        fd_ = out[0];
    }
    ~ResolverRun() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(fd_);
    }
    ResolverRun(const ResolverRun&) = delete;
    ResolverRun& operator=(const ResolverRun&) = delete;

    // The next line, split at its tabs; nothing once the script has ended or after `limit`.
    std::optional<Fields> next(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = text_.find('\n'); nl != std::string::npos) {
                Fields f;
                const std::string line = text_.substr(0, nl);
                text_.erase(0, nl + 1);
                for (std::size_t from = 0;;) {
                    auto tab = line.find('\t', from);
                    f.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
                    if (tab == std::string::npos) break;
                    from = tab + 1;
                }
                return f;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            char buf[4096];
            const auto n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            text_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Lines until one whose first field is `kind`; nothing when none came.
    std::optional<Fields> next_of(const std::string& kind, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (auto f = next(
                   std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
            if (!f->empty() && (*f)[0] == kind) return f;
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string text_;
};

// A UDP socket of this namespace bound to `address`, sending to the mDNS group through the
// link of `link_address`.
int group_socket(const std::string& address, const std::string& link_address) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    in_addr link{};
    ::inet_pton(AF_INET, link_address.c_str(), &link);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &link, sizeof link);
    return fd;
}

void send_to_group(int fd, const std::string& packet) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(discovery::kMdnsPort);
    ::inet_pton(AF_INET, discovery::kMdnsGroup, &group.sin_addr);
    ASSERT_EQ(::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
              static_cast<ssize_t>(packet.size()));
}

// Where the datagrams waiting on `fd` came from.
std::vector<std::string> senders_waiting(int fd) {
    std::vector<std::string> out;
    char buf[9000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    while (::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len) > 0) {
        char text[INET_ADDRSTRLEN];
        out.emplace_back(::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text));
        len = sizeof from;
    }
    return out;
}

// The services of `type` a raw question on the link got back, as "node_id@address" for each address.
std::set<std::string> announced(const std::string& type) {
    std::set<std::string> out;
    for (const auto& rec : ask_mdns(type))
        if (auto t = discovery::mdns_record_addresses(rec))
            for (const auto& a : t->addresses) out.insert(t->node_id.value_or("-") + "@" + a);
    return out;
}

// A daemon whose client port no host on the link can reach announces nothing; one bound to one
// address of its link announces that address alone. A question in the name of a host beyond the
// link is answered to nobody. A daemon's discovery dials only what lies on the link an
// announcement came from: neither its own loopback nor an address beyond the link, whatever a
// host on the link announces.
TEST(DiscoveryE2E, MulticastDnsTellsOnlyTheTruthAndOnlyToItsLink) {
    if (std::string why; !VethPair::possible(why)) GTEST_SKIP() << why;
    if (std::system((std::string(kResolverPython) + " -c 'import zeroconf, dnslib' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP()
            << "python3-zeroconf and python3-dnslib not installed (scripts/install-test-deps.sh installs them)";
    VethPair link;
    const std::string& va = link.device_a();
    const std::string& vb = link.device_b();
    // B has a second network on the link; the far host 198.51.100.7 is reached through it, as a
    // router would, and A answers for that address too (the forger).
    run("ip -n " + link.ns_b() + " addr add 10.231.1.2/24 dev " + vb);
    run("ip -n " + link.ns_b() + " route add 198.51.100.0/24 dev " + vb);
    run("ip -n " + link.ns_a() + " addr add 198.51.100.7/32 dev " + va);
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);

    // Bound to the loopback: nothing is announced, though the daemon has a link.
    VethPair::enter(link.ns_b());
    auto options = link_daemon_options("node-b", kNodeB, bin);
    options.bind = "127.0.0.1";
    auto b = std::make_unique<VelkdProcess>(dir.path() / "b", options);
    b->start();
    ASSERT_TRUE(b->wait_healthy());
    ASSERT_NE(b->stderr_text().find("mDNS service registered as "), std::string::npos);
    VethPair::enter(link.ns_a());
    EXPECT_EQ(announced("_velk._tcp.local."), std::set<std::string>{});

    // Bound to one of its addresses (where /health is not asked): that one alone.
    VethPair::enter(link.ns_b());
    ASSERT_TRUE(b->stop());
    options.bind = "10.231.0.2";
    b = std::make_unique<VelkdProcess>(dir.path() / "b2", options);
    b->start();
    VethPair::enter(link.ns_a());
    std::set<std::string> seen;
    ASSERT_TRUE(wait_until([&] { return !(seen = announced("_velk._tcp.local.")).empty(); }, 60s));
    EXPECT_EQ(seen, std::set<std::string>{kNodeB + "@10.231.0.2:9178"});

    // A one-shot question sent to the group from the far address, then one from the link: only
    // the second is answered.
    const int forged = group_socket("198.51.100.7", "10.231.0.1"), honest = group_socket("10.231.0.1", "10.231.0.1");
    send_to_group(forged, discovery::mdns_query(7, "_velk._tcp.local."));
    send_to_group(honest, discovery::mdns_query(8, "_velk._tcp.local."));
    std::vector<std::string> honest_from;
    EXPECT_TRUE(wait_until(
        [&] {
            for (auto& s : senders_waiting(honest)) honest_from.push_back(s);
            return !honest_from.empty();
        },
        30s));
    EXPECT_EQ(honest_from, std::vector<std::string>{"10.231.0.2"});
    EXPECT_EQ(senders_waiting(forged), std::vector<std::string>{}) << "answered to a host beyond the link";
    ::close(forged);
    ::close(honest);

    // A host on B's side announces "ghost" at A's own loopback, at an address beyond the link and
    // at one on it; A's discovery dials the last alone.
    VethPair::enter(link.ns_b());
    ResolverRun ghost("announce _velk._tcp.local. 10.231.0.2 9500 127.0.0.1 198.51.100.9 10.231.0.2");
    ASSERT_TRUE(ghost.next_of("ready", 30s));
    VethPair::enter(link.ns_a());
    // What dials A's loopback at the ghost's port is seen there.
    const int trap = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9500);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(trap, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(trap, 16), 0);
    VelkdProcess a(dir.path() / "a", link_daemon_options("node-a", kNodeA, bin));
    a.start();
    ASSERT_TRUE(a.wait_healthy());
    auto r = discover(a.port());
    const auto* g = find(r, "10.231.0.2:9500");
    ASSERT_TRUE(g) << describe(r);
    EXPECT_EQ(g->source, "lan");
    EXPECT_FALSE(find(r, "127.0.0.1:9500")) << describe(r);
    EXPECT_FALSE(find(r, "198.51.100.9:9500")) << describe(r);
    EXPECT_TRUE(find(r, "10.231.0.2:9178")) << describe(r);
    pollfd p{trap, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the discovery dialled this host's loopback";
    ::close(trap);
}

// What a standard resolver learns of a daemon beyond the names it finds: how long each record
// lives, that a type the host does not have is denied, and that the records go when the daemon
// stops.
TEST(DiscoveryE2E, StandardResolversSeeLifetimesDenialsAndGoodbyes) {
    if (std::string why; !VethPair::possible(why)) GTEST_SKIP() << why;
    if (std::system((std::string(kResolverPython) + " -c 'import zeroconf, dnslib' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP()
            << "python3-zeroconf and python3-dnslib not installed (scripts/install-test-deps.sh installs them)";
    VethPair link;
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    set_host_name("devbox");
    VethPair::enter(link.ns_b());
    VelkdProcess b(dir.path() / "b", link_daemon_options("node-b", kNodeB, bin));
    b.start();
    ASSERT_TRUE(b.wait_healthy());
    VethPair::enter(link.ns_a());
    const std::string here = "10.231.0.1";

    // The PTR and the TXT outlast the host's address; the SRV and the address follow the host.
    std::map<std::string, std::string> lives;
    ASSERT_TRUE(wait_until(
        [&] {
            lives.clear();
            for (const auto& f : run_resolver("lives _velk._tcp.local. devbox._velk._tcp.local. " + here))
                if (f.size() == 4 && f[0] == "life" && f[1] != "NSEC") lives[f[1]] = f[3];
            return lives.size() == 4;
        },
        60s));
    EXPECT_EQ(lives,
              (std::map<std::string, std::string>{{"PTR", "4500"}, {"TXT", "4500"}, {"SRV", "120"}, {"A", "120"}}));

    // An IPv4-only host asked for its IPv6 address says it has none.
    std::vector<Fields> denial;
    for (const auto& f : run_resolver("legacy devbox.local. AAAA " + here))
        if (f[0] == "record") denial.push_back(f);
    EXPECT_EQ(denial.size(), 1u) << joined(denial);
    if (denial.size() == 1 && denial[0].size() == 6) {
        EXPECT_EQ(denial[0][1], "devbox.local.");
        EXPECT_EQ(denial[0][2], "NSEC");
        EXPECT_EQ(denial[0][5], "devbox.local. A");
    }

    // A browser that found the service sees it go as the daemon stops, not minutes later.
    ResolverRun watch("watch _velk._tcp.local. " + here + " 90");
    auto added = watch.next_of("added", 60s);
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)[1], "devbox._velk._tcp.local.");
    VethPair::enter(link.ns_b());
    ASSERT_TRUE(b.stop());
    auto removed = watch.next_of("removed", 60s);
    ASSERT_TRUE(removed) << "no goodbye reached the browser";
    EXPECT_EQ((*removed)[1], "devbox._velk._tcp.local.");
}

}  // namespace
}  // namespace velk::test
