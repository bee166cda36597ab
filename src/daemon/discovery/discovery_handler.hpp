#pragma once
// The DiscoverNodes request: all five sources at once, merged into one reply.

#include <cstdint>

#include "daemon/discovery/discovery_merge.hpp"
#include "daemon/discovery/discovery_needs.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "util/awaitable.hpp"
#include "wire/answer.hpp"

namespace velk::discovery {

boost::asio::awaitable<AllSources> discover_nodes(std::uint16_t port);

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::DiscoverNodes>> handle_discover_nodes(
    DiscoveryNeeds daemon, rpc::Request req);

}  // namespace velk::discovery
