#pragma once
// The hello on a new peer connection. The accepting side admits a peer that carries our cluster
// token (or one the cluster used before, from a member its certificate proves), unless it is this
// node, a member removed from the cluster, or a dialler whose certificate is not its member's, and
// answers either way; the dialling side offers our hello, reads the peer's answer and checks the
// certificate it presented is the one of the member it says it is. Each hands back what the peer said
// once it passed, and, as the link's, where the peer is known and dialled, what it said of its
// TLS learnt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/awaitable.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"
#include "wire/cluster.hpp"
#include "wire/peer_message.hpp"

namespace velk::cluster {

class PeerDoor;
class PeerSocket;
class PeerTls;
struct FarCertificate;

// What a dial's hello tells its reconnect loop: the address leads back to this node, or the peer
// refused our cluster token.
class SelfConnection : public Error {
public:
    using Error::Error;
};
class TokenRejected : public Error {
public:
    using Error::Error;
};

class HelloExchange {
public:
    // What this node says of itself, read at each hello: the administration changes the token,
    // the peer port may be bound late, and members are removed while the node runs.
    struct Own {
        Uuid node_id;
        std::function<std::string()> token;
        std::function<std::uint16_t()> port;
        std::function<bool(const Uuid&)> removed;
        std::function<boost::asio::awaitable<wire::NodeMetadata>()> metadata;
        // A token the cluster used before the current one (a removal replaced it); empty: none is.
        std::function<bool(const std::string&)> retired;
        // Why the dialler `peer`, whose hello held the current token or a retired one, is refused
        // for the certificate it presented (`direct`: on the peer port); empty: never.
        std::function<std::optional<std::string>(const Uuid& peer, const std::optional<FarCertificate>&,
                                                 bool token_current, bool direct)>
            certify_dialler;
        // Why the peer dialled at `addr`, which accepted us as `peer`, is refused for its certificate.
        std::function<std::optional<std::string>(const std::string& addr, const Uuid& peer,
                                                 const std::optional<FarCertificate>&)>
            certify_dialled;
    };

    // A connection that says nothing for `timeout` is ended. Failed hellos count at `door`, when
    // there is one, towards blocking the address. What peers say of their TLS is learnt in `tls`,
    // when there is one.
    HelloExchange(Own own, std::chrono::seconds timeout, std::shared_ptr<PeerDoor> door,
                  std::shared_ptr<PeerTls> tls = nullptr);

    // The accepting side: the peer's hello once admitted, nothing when the connection was refused
    // (it is closed then).
    boost::asio::awaitable<std::optional<wire::peer_message::PeerHello>> accept(std::shared_ptr<PeerSocket> socket);
    // The dialling side: the peer's answer once it accepted us. Throws SelfConnection when `addr`
    // leads back to this node, TokenRejected when the peer refused our token, Error otherwise.
    boost::asio::awaitable<wire::peer_message::PeerHelloAck> offer(std::shared_ptr<PeerSocket> socket,
                                                                   std::string addr);

    // Who a connection whose hello passed is from, and the address its link is known by and the
    // one the peer is dialled at.
    struct Passed {
        Uuid peer;
        std::string addr;
        std::optional<std::string> dial_addr;
        wire::NodeMetadata metadata;
        bool inbound = false;
    };
    // accept and offer, for a link: the accepted peer known by the address its hello gives
    // (inbound_link_address), the dialled one by `addr`. What the peer says of its TLS holds for
    // its peer port at the address it advertises; that it speaks TLS holds at the link's too.
    boost::asio::awaitable<std::optional<Passed>> accept_link(std::shared_ptr<PeerSocket> socket);
    boost::asio::awaitable<Passed> offer_link(std::shared_ptr<PeerSocket> socket, std::string addr);

private:
    void learn_tls_of(const std::string& addr, const wire::NodeMetadata& metadata) const;
    wire::PeerMessage ack(bool success, std::optional<std::string> message, wire::NodeMetadata metadata = {}) const;
    boost::asio::awaitable<bool> admit(std::shared_ptr<PeerSocket> socket, std::string conn);

    const Own own_;
    const std::chrono::seconds timeout_;
    const std::shared_ptr<PeerDoor> door_;
    const std::shared_ptr<PeerTls> tls_;
};

}  // namespace velk::cluster
