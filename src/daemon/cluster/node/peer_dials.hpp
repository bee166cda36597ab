#pragma once
// How the node dials its peers: one reconnect loop per address (Dialler::run), started for a
// configured or added address, for a member another node told of (at once, or a waiting loop
// woken), and for the tunnel endpoint a peer's hello named; what each dial goes over (TCP or TLS
// by what the member there said of its port, or the relay tunnel); and, when a dial fails, the
// requests waiting on the departed member there that fail now. It keeps no state of its own:
// the Dialler keeps what is known of each address, the link table who is linked.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/cluster.hpp"

namespace velk {
class TaskScope;
}

namespace velk::cluster {

class DialWake;
class Dialler;
class LinkTable;
class PeerSocket;
class PeerTls;

class PeerDials {
public:
    // The owner's parts the dials go through; they outlive it.
    struct Parts {
        Dialler& dials;
        LinkTable& table;
        // Where each loop runs, till the owner's stop.
        TaskScope& tasks;
        // Set once the owner stops: no loop starts, and each ends at its next turn.
        const std::atomic<bool>& stopped;
        boost::asio::any_io_executor executor;
        // The owner's TLS, set by the time it dials.
        const std::shared_ptr<PeerTls>& tls;
    };
    struct Hooks {
        // The owner, which each loop keeps alive.
        std::function<std::shared_ptr<const void>()> owner;
        // Says the owner's hello on a dialled connection (Dialler::Node::hello).
        std::function<boost::asio::awaitable<Uuid>(std::shared_ptr<PeerSocket>, std::string addr)> hello;
        // What this node announces of itself now (its tunnel endpoint and relay).
        std::function<wire::NodeMetadata()> own_metadata;
        // Every dialled address refuses our token persistently.
        std::function<void()> all_rejected;
        // Where a direct dial's connection runs; empty: the owner's executor.
        std::function<boost::asio::any_io_executor()> link_executor;
        // Whether the operator chose plain peer links, read at each dial; empty: not chosen.
        std::function<bool()> plain_links;
    };
    PeerDials(Uuid own_id, Parts parts, Hooks hooks);

    // Starts the loop of `addr` unless one runs for it (peer: the member it leads to, when
    // known). In reconnect mode each dial waits the back-off first; `first_dial_at_once` dials
    // at once all the same.
    void start_loop(const std::string& addr, std::optional<Uuid> peer, bool reconnect_mode,
                    bool first_dial_at_once = false);
    // A member another node told of at `addr` (ClusterNode::dial_told_member).
    void told_member(const std::string& addr, const std::optional<Uuid>& peer);
    // Ends the loop of `addr` now rather than after its wait.
    void forget(const std::string& addr);
    // A peer whose hello (on a link known by `link_addr`) named a tunnel endpoint is dialled
    // there too, on its own loop, through the relay it announced.
    void tunnel_announced(const Uuid& peer, const wire::NodeMetadata& metadata, const std::string& link_addr);
    // What an adoption learnt of the peer port at `addr`: whether it speaks TLS, and the
    // certificate it must present (none: the system's trust store vouched for it).
    void adopted_tls(const std::string& addr, bool tls, const std::string& pinned);
    // The loops that dial `peer`: they reached it there, or its link that ended came from there.
    std::vector<std::shared_ptr<DialWake>> dialling(const Uuid& peer) const;
    // Wakes every loop, each to find the owner stopped.
    void stop();

private:
    boost::asio::awaitable<void> run(std::string addr, std::optional<Uuid> peer, bool reconnect_mode,
                                     bool first_dial_at_once, bool unknown_at_start, std::shared_ptr<DialWake> wake);
    // A direct address whose member (`known_peer`, or the one Dialler::member_at finds) said it
    // speaks TLS is dialled over TLS alone.
    boost::asio::awaitable<std::shared_ptr<PeerSocket>> dial(std::string addr, std::optional<Uuid> known_peer,
                                                             std::chrono::seconds limit);
    bool dials(const std::string& addr, const Uuid& peer) const;
    // A dial of `addr` failed: what waits on its peer's answer fails now.
    void unreachable(const std::string& addr, const std::optional<Uuid>& known_peer, bool nothing_listens);

    const Uuid own_id_;
    Parts parts_;
    Hooks hooks_;
};

}  // namespace velk::cluster
