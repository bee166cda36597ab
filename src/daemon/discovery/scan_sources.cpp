#include "daemon/discovery/scan_sources.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "daemon/config/collection_steps.hpp"
#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/discovery/bounded_tasks.hpp"
#include "daemon/discovery/identify_probe.hpp"
#include "platform/program_output.hpp"
#include "wire/json/reader.hpp"

namespace velk::discovery {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace velk::awaitable_operators;

namespace {

constexpr auto kLocalhostConnectLimit = 500ms;
constexpr auto kSubnetConnectLimit = 300ms;
// `docker` is an outside program: a hung one must not hold the request open.
constexpr auto kDockerLimit = 10s;

// Connects within the limit; the socket stays open while the address is probed.
asio::awaitable<std::optional<tcp::socket>> connect_within(std::string host, std::uint16_t port,
                                                           std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) co_return std::nullopt;
    tcp::socket socket(ex);
    asio::steady_timer timer(ex, limit);
    auto connect = socket.async_connect(tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable));
    auto result = co_await (std::move(connect) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() != 0 || std::get<0>(std::get<0>(result))) co_return std::nullopt;
    co_return std::move(socket);
}

std::optional<std::array<int, 4>> octets(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    auto v = ntohl(a.s_addr);
    return std::array<int, 4>{int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)};
}

std::string join_octets(int a, int b, int c, int d) {
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

}  // namespace

asio::awaitable<bool> tcp_port_open(std::string host, std::uint16_t port, std::chrono::milliseconds limit) {
    auto s = co_await connect_within(host, port, limit);
    co_return s.has_value();
}

asio::awaitable<SourceResult> discover_localhost(std::uint16_t own_port, PortRange range) {
    std::vector<std::uint16_t> ports;
    for (std::uint32_t p = range.first; p <= range.last; ++p)
        if (p != own_port) ports.push_back(static_cast<std::uint16_t>(p));
    auto job = [ports](std::size_t i) -> asio::awaitable<std::optional<wire::DiscoveredNode>> {
        auto socket = co_await connect_within("127.0.0.1", ports[i], kLocalhostConnectLimit);
        if (!socket) co_return std::nullopt;
        std::string address = "127.0.0.1:" + std::to_string(ports[i]);
        auto r = co_await probe_identify(address);
        co_return node_from_probe(address, r, std::nullopt, "localhost");
    };
    auto results = co_await run_bounded<wire::DiscoveredNode>(ports.size(), job);
    SourceResult out;
    for (auto& r : results)
        if (r) out.nodes.push_back(std::move(*r));
    co_return out;
}

std::vector<std::string> private_ipv4_addresses(const std::vector<std::string>& interface_addresses) {
    std::vector<asio::ip::address> parsed;
    parsed.reserve(interface_addresses.size());
    for (const auto& a : interface_addresses) {
        boost::system::error_code ec;
        auto address = asio::ip::make_address(a, ec);
        if (!ec) parsed.push_back(address);
    }
    std::vector<std::string> out;
    for (const auto& v4 : subnet_scan_addresses(std::move(parsed))) out.push_back(v4.to_string());
    return out;
}

std::vector<SubnetCandidate> subnet_candidates(const std::vector<std::string>& private_addresses) {
    std::vector<SubnetCandidate> out;
    std::set<std::array<int, 3>> networks;
    for (const auto& a : private_addresses) {
        auto o = octets(a);
        if (!o || !networks.insert({(*o)[0], (*o)[1], (*o)[2]}).second) continue;
        std::string source = (*o)[0] == 172 ? "subnet" : "lan";
        for (int h = 1; h <= 254; ++h) {
            if (h == (*o)[3]) continue;
            out.push_back({join_octets((*o)[0], (*o)[1], (*o)[2], h), source});
        }
    }
    return out;
}

asio::awaitable<SourceResult> discover_subnet(std::uint16_t port, std::vector<std::string> interface_addresses) {
    auto candidates = subnet_candidates(private_ipv4_addresses(interface_addresses));
    auto job = [candidates, port](std::size_t i) -> asio::awaitable<std::optional<wire::DiscoveredNode>> {
        const auto& c = candidates[i];
        auto socket = co_await connect_within(c.host, port, kSubnetConnectLimit);
        if (!socket) co_return std::nullopt;
        std::string address = c.host + ":" + std::to_string(port);
        auto r = co_await probe_identify(address);
        co_return node_from_probe(address, r, c.host, c.source);
    };
    auto results = co_await run_bounded<wire::DiscoveredNode>(candidates.size(), job);
    SourceResult out;
    for (auto& r : results)
        if (r) out.nodes.push_back(std::move(*r));
    co_return out;
}

std::vector<std::pair<std::string, std::string>> docker_candidates(const std::string& inspect_json,
                                                                   std::uint16_t port) {
    std::vector<std::pair<std::string, std::string>> out;
    json::Value doc;
    try {
        doc = json::parse(inspect_json);
    } catch (const std::exception&) {
        return out;
    }
    if (doc.kind() != json::Kind::Array) return out;
    const std::string port_key = std::to_string(port) + "/tcp";
    for (const auto& c : doc.as_array()) {
        if (c.kind() != json::Kind::Object) continue;
        std::string name;
        if (const auto* n = c.find("Name"); n && n->kind() == json::Kind::String) {
            auto first = n->as_string().find_first_not_of('/');
            if (first != std::string::npos) name = n->as_string().substr(first);
        }
        const auto* settings = c.find("NetworkSettings");
        if (!settings || settings->kind() != json::Kind::Object) continue;
        std::optional<std::string> candidate;
        if (const auto* ports = settings->find("Ports"); ports && ports->kind() == json::Kind::Object) {
            if (const auto* bindings = ports->find(port_key); bindings && bindings->kind() == json::Kind::Array) {
                for (const auto& b : bindings->as_array()) {
                    if (b.kind() != json::Kind::Object) continue;
                    const auto* hp = b.find("HostPort");
                    if (!hp || hp->kind() != json::Kind::String || hp->as_string().empty()) continue;
                    std::string host = "127.0.0.1";
                    if (const auto* ip = b.find("HostIp"); ip && ip->kind() == json::Kind::String &&
                                                           !ip->as_string().empty() && ip->as_string() != "0.0.0.0")
                        host = ip->as_string();
                    candidate = host + ":" + hp->as_string();
                    break;
                }
            }
        }
        if (!candidate) {
            if (const auto* nets = settings->find("Networks"); nets && nets->kind() == json::Kind::Object) {
                std::vector<const json::Member*> sorted;
                for (const auto& m : nets->as_object()) sorted.push_back(&m);
                std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
                for (const auto* m : sorted) {
                    if (m->value.kind() != json::Kind::Object) continue;
                    const auto* ip = m->value.find("IPAddress");
                    if (ip && ip->kind() == json::Kind::String && !ip->as_string().empty()) {
                        candidate = ip->as_string() + ":" + std::to_string(port);
                        break;
                    }
                }
            }
        }
        if (candidate) out.emplace_back(std::move(*candidate), std::move(name));
    }
    return out;
}

asio::awaitable<SourceResult> discover_docker(std::uint16_t port) {
    SourceResult out;
    auto run = [](std::vector<std::string> args) -> std::optional<platform::ProgramOutput> {
        try {
            auto r = platform::run_program("docker", args, kDockerLimit);
            if (r.exit_code != 0) return std::nullopt;
            return r;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    auto ps_job = [run] { return run({"ps", "-q"}); };
    auto ps = co_await run_blocking(std::move(ps_job));
    if (!ps) co_return out;
    std::vector<std::string> args{"inspect"};
    std::size_t start = 0;
    const std::string& text = ps->out;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) args.push_back(line);
        start = end + 1;
    }
    if (args.size() == 1) co_return out;
    auto inspect_job = [run, args] { return run(args); };
    auto inspect = co_await run_blocking(std::move(inspect_job));
    if (!inspect) co_return out;
    auto candidates = docker_candidates(inspect->out, port);
    auto job = [candidates](std::size_t i) -> asio::awaitable<std::optional<wire::DiscoveredNode>> {
        auto r = co_await probe_identify(candidates[i].first);
        co_return node_from_probe(candidates[i].first, r, candidates[i].second, "docker");
    };
    auto results = co_await run_bounded<wire::DiscoveredNode>(candidates.size(), job);
    for (auto& r : results)
        if (r) out.nodes.push_back(std::move(*r));
    co_return out;
}

}  // namespace velk::discovery
