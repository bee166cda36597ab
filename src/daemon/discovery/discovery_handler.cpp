/*
 * Answers a discovery request by probing five sources side by side and merging what they found.
 * The handler reads the port from the configuration, discover_nodes awaits the sources together,
 * and merge_discovery turns their lists into the nodes and message of the reply. Each source runs
 * inside guarded, which turns its exception into an empty result.
 */
#include "daemon/discovery/discovery_handler.hpp"

#include "daemon/config/shared_config.hpp"
#include "daemon/core/awaitable_operators.hpp"
#include "daemon/discovery/lan_source.hpp"
#include "daemon/discovery/scan_sources.hpp"
#include "daemon/discovery/tailscale_source.hpp"
#include "daemon/host/local_addrs.hpp"

namespace velk::discovery {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

namespace {

// A source that fails outright contributes nothing; the others stand.
template <typename T>
asio::awaitable<T> guarded(asio::awaitable<T> source) {
    try {
        co_return co_await std::move(source);
    } catch (const std::exception&) {
        co_return T{};
    }
}

}  // namespace

asio::awaitable<AllSources> discover_nodes(std::uint16_t port) {
    // The names bind in the order of the joined operands, and the return below fills AllSources by
    // position, so both must keep the order of its fields.
    auto [t, l, h, d, s] =
        co_await (guarded(discover_tailscale()) && guarded(discover_mdns()) && guarded(discover_localhost(port)) &&
                  guarded(discover_docker(port)) && guarded(discover_subnet(port, host::local_ipv4_addresses())));
    co_return AllSources{std::move(t), std::move(l), std::move(h), std::move(d), std::move(s)};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::DiscoverNodes>> handle_discover_nodes(
    DiscoveryNeeds daemon, rpc::Request) {
    const std::uint16_t port = daemon.config->get()->port;
    auto merged = merge_discovery(co_await discover_nodes(port));
    wire::server_message::DiscoveredNodes reply;
    reply.nodes = std::move(merged.nodes);
    reply.message = std::move(merged.message);
    co_return reply;
}

}  // namespace velk::discovery
