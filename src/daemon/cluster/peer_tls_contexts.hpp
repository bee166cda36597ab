#pragma once
// This node's TLS contexts for peer links, for the files that dial and accept over TLS.
#include <boost/asio/ssl/context.hpp>

#include <optional>

#include "daemon/cluster/peer_socket_detail.hpp"

namespace velk::cluster {

struct PeerTls::Contexts {
    boost::asio::ssl::context client{boost::asio::ssl::context::tls_client};
    std::optional<boost::asio::ssl::context> server;
};

}  // namespace velk::cluster
