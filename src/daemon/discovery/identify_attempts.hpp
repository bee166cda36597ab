#pragma once
// The two ways an address is asked who it is, each over its own Beast stream type and built in a
// file of its own (identify_ws.cpp, identify_https.cpp) so no unit instantiates both.

#include <optional>
#include <string>

#include "daemon/discovery/identify_probe.hpp"
#include "util/awaitable.hpp"

namespace velk::discovery::identify_detail {

struct HostPort {
    std::string host;  // without IPv6 brackets
    std::string port;
};

// A client login over plain ws: a velk daemon answers with its name and version. nullopt: no
// WebSocket could be opened.
boost::asio::awaitable<std::optional<IdentifyResult>> websocket_attempt(std::string address, HostPort hp);

// GET /identify over TLS, for a daemon that serves only https.
boost::asio::awaitable<IdentifyResult> https_attempt(std::string address, HostPort hp);

// What an answer to GET /identify says: all clear unless a 2xx status with a JSON body, whose
// non-empty "name" and "version" strings are taken.
IdentifyResult identified_by(unsigned status, const std::string& body);

}  // namespace velk::discovery::identify_detail
