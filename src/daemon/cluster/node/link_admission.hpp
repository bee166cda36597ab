#pragma once
// A new peer connection's way to a link, both ways: its hello (HelloExchange), the tunnel the
// peer's hello names dialled as well, and the link the connection then becomes
// (LinkLifecycle::admit). The accepted side's link is known by the address the peer's hello
// gives; the dialled side's by the address dialled, which the tunnel's dial is told as the link's.
// A connection whose hello failed becomes nothing: the exchange has closed it.

#include <functional>
#include <memory>
#include <string>

#include "daemon/cluster/node/link_lifecycle.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/cluster.hpp"

namespace velk::cluster {

class HelloExchange;
class PeerSocket;

class LinkAdmission {
public:
    struct Hooks {
        // The connection, its hello passed, becomes a link.
        std::function<void(std::shared_ptr<PeerSocket>, LinkLifecycle::Hello)> admit;
        // The peer's hello, on a link known by `link_addr`, said what it announces of itself.
        std::function<void(const Uuid& peer, const wire::NodeMetadata&, const std::string& link_addr)> announced;
    };
    // `hello` outlives this.
    LinkAdmission(HelloExchange& hello, Hooks hooks);

    // A connection that came to this node: on the peer port, or through the relay tunnel.
    boost::asio::awaitable<void> accept(std::shared_ptr<PeerSocket> socket);
    // A connection this node dialled at `addr`: the peer's node id once it accepted us. Throws
    // what the hello throws (HelloExchange::offer).
    boost::asio::awaitable<Uuid> offer(std::shared_ptr<PeerSocket> socket, std::string addr);

private:
    HelloExchange& hello_;
    Hooks hooks_;
};

}  // namespace velk::cluster
