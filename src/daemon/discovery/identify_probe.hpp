#pragma once
// Asks one address "host:port" whether a daemon of this system answers there: first as a client
// over a plain WebSocket, then, when no WebSocket opens, at GET /identify over HTTPS (any
// certificate accepted: this only learns a name and a version). Never fails.

#include <string>

#include "daemon/discovery/discovery_types.hpp"
#include "util/awaitable.hpp"

namespace velk::discovery {

boost::asio::awaitable<IdentifyResult> probe_identify(std::string address);

}  // namespace velk::discovery
