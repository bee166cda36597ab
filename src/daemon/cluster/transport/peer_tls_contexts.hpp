#pragma once
// This node's TLS contexts for peer links, for the files that dial and accept over TLS.
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/cluster/transport/peer_socket_detail.hpp"

namespace velk::cluster {

struct PeerTls::Contexts {
    boost::asio::ssl::context client{boost::asio::ssl::context::tls_client};
    std::optional<boost::asio::ssl::context> server;
    // The SHA-256 of the certificate `server` serves (empty without one).
    std::string own_sha256;
    // The trust store is read at the first dial: reading it takes tens of milliseconds, which
    // start-up does not wait for, and a node that never dials out never reads it.
    std::once_flag trust_once;
    std::atomic<bool> trust_loaded{false};
};

}  // namespace velk::cluster
