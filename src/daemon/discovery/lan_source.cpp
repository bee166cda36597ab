#include "daemon/discovery/lan_source.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/discovery/bounded_tasks.hpp"
#include "daemon/discovery/identify_probe.hpp"
#include "daemon/discovery/mdns_interfaces.hpp"
#include "daemon/discovery/mdns_packet.hpp"

namespace velk::discovery {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace velk::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kRequery = 1s;

struct Datagram {
    std::size_t size = 0;
    asio::ip::address_v4 from;
    unsigned ifindex = 0;
};

// The next datagram waiting on `socket`, with where it came from and the interface it came in
// on; nothing when none waits.
std::optional<Datagram> receive_now(udp::socket& socket, std::vector<char>& buf) {
    sockaddr_in from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    Datagram d{static_cast<std::size_t>(n), asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), 0};
    for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.ifindex = static_cast<unsigned>(info.ipi_ifindex);
    }
    return d;
}

// Of what a host on `link` announces, only what a daemon on that link can be dialled at: never
// this host's loopback, nor an address beyond the link (a host may announce any address at all).
void keep_dialable(ResolvedServiceRecord& service, const MulticastInterface& link) {
    std::erase_if(service.addresses, [&](const asio::ip::address& a) {
        if (a.is_loopback() || a.is_unspecified() || a.is_multicast()) return true;
        // Without the zone of its link, a link-local IPv6 address leads nowhere certain.
        if (a.is_v6() && a.to_v6().is_link_local()) return true;
        return !link.on_link(a);
    });
}

// Asks every multicast interface for `service_type` until `deadline` and collects each
// resolution that comes back, duplicates included.
asio::awaitable<std::vector<ResolvedServiceRecord>> collect_mdns_services(
    std::shared_ptr<udp::socket> socket, std::string service_type, std::vector<MulticastInterface> interfaces,
    std::chrono::steady_clock::time_point deadline) {
    std::vector<ResolvedServiceRecord> out;
    auto ex = co_await asio::this_coro::executor;
    const udp::endpoint group(asio::ip::make_address(kMdnsGroup), kMdnsPort);
    const auto query = mdns_query(0, service_type);
    auto next_query = std::chrono::steady_clock::now();
    std::vector<char> buf(9000);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::chrono::steady_clock::now() >= next_query) {
            for (const auto& i : interfaces) {
                boost::system::error_code ec;
                socket->set_option(asio::ip::multicast::outbound_interface(i.addresses.front()), ec);
                if (!ec) socket->send_to(asio::buffer(query), group, 0, ec);
            }
            next_query += kRequery;
        }
        asio::steady_timer timer(ex, std::min(deadline, next_query));
        auto got = co_await (socket->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (got.index() != 0) continue;
        while (const auto d = receive_now(*socket, buf)) {
            // An answer counts only from the link it came in on.
            auto link = std::find_if(interfaces.begin(), interfaces.end(),
                                     [&](const auto& i) { return i.index == d->ifindex; });
            if (link == interfaces.end() || !link->on_link(d->from)) continue;
            for (auto& s : read_mdns_services(std::string(buf.data(), d->size), service_type)) {
                keep_dialable(s, *link);
                out.push_back(std::move(s));
            }
        }
    }
    co_return out;
}

struct LanOutcome {
    std::string address;
    IdentifyResult result;
};

asio::awaitable<std::optional<LanOutcome>> probe_lan_candidate(MdnsProbeTargets target) {
    std::optional<LanOutcome> last;
    for (const auto& address : target.addresses) {
        auto r = co_await probe_identify(address);
        last = LanOutcome{address, r};
        if (r.reachable) break;
    }
    co_return last;
}

}  // namespace

std::vector<MdnsProbeTargets> build_lan_targets(const std::vector<MdnsProbeTargets>& targets) {
    std::vector<MdnsProbeTargets> out;
    std::unordered_map<std::string, std::size_t> by_id;
    std::set<std::string> held;
    for (const auto& t : targets) {
        if (!t.node_id) continue;
        held.insert(t.addresses.begin(), t.addresses.end());
        auto [it, fresh] = by_id.emplace(*t.node_id, out.size());
        if (fresh) {
            out.push_back(t);
            continue;
        }
        auto& list = out[it->second].addresses;
        list.insert(list.end(), t.addresses.begin(), t.addresses.end());
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    for (const auto& t : targets) {
        if (t.node_id) continue;
        MdnsProbeTargets kept{{}, std::nullopt};
        for (const auto& a : t.addresses)
            if (!held.contains(a)) kept.addresses.push_back(a);
        if (kept.addresses.empty()) continue;
        held.insert(kept.addresses.begin(), kept.addresses.end());
        out.push_back(std::move(kept));
    }
    return out;
}

asio::awaitable<SourceResult> discover_mdns(std::chrono::milliseconds window) {
    SourceResult out;
    auto ex = co_await asio::this_coro::executor;
    std::vector<MulticastInterface> interfaces;
    try {
        interfaces = multicast_interfaces();
    } catch (const std::exception& e) {
        out.message = std::string("mDNS init failed: ") + e.what();
        co_return out;
    }
    const auto deadline = std::chrono::steady_clock::now() + window;

    std::vector<std::string> errors;
    std::vector<std::pair<std::string, std::shared_ptr<udp::socket>>> browses;
    for (const char* type : kMdnsServiceTypes) {
        try {
            auto socket = std::make_shared<udp::socket>(ex, udp::endpoint(udp::v4(), 0));
            socket->set_option(asio::ip::multicast::hops(255));
            const int on = 1;
            ::setsockopt(socket->native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
            browses.emplace_back(type, std::move(socket));
        } catch (const std::exception& e) {
            errors.push_back(std::string(type) + ": " + e.what());
        }
    }
    // Both browses share the one window.
    std::vector<ResolvedServiceRecord> services;
    if (browses.size() == 2) {
        auto [a, b] = co_await (collect_mdns_services(browses[0].second, browses[0].first, interfaces, deadline) &&
                                collect_mdns_services(browses[1].second, browses[1].first, interfaces, deadline));
        services = std::move(a);
        services.insert(services.end(), b.begin(), b.end());
    } else if (browses.size() == 1) {
        services = co_await collect_mdns_services(browses[0].second, browses[0].first, interfaces, deadline);
    }
    browses.clear();

    std::vector<MdnsProbeTargets> raw;
    for (const auto& s : services)
        if (auto t = mdns_record_addresses(s)) raw.push_back(std::move(*t));
    auto targets = build_lan_targets(raw);
    auto job = [targets](std::size_t i) { return probe_lan_candidate(targets[i]); };
    auto results = co_await run_bounded<LanOutcome>(targets.size(), job);
    for (auto& r : results)
        if (r) out.nodes.push_back(node_from_probe(r->address, r->result, std::nullopt, "lan"));
    if (!errors.empty()) {
        std::string joined;
        for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
        out.message = "mDNS browse failed: " + joined;
    }
    co_return out;
}

}  // namespace velk::discovery
