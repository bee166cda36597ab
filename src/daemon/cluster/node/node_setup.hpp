#pragma once
// What a cluster node is built with: its id and token, the peers to dial, its listener and the
// limits of its links.
#include <boost/asio/any_io_executor.hpp>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cluster/state/member_changes.hpp"
#include "util/uuid.hpp"

namespace velk {
class DaemonMemory;
class PeerServers;
}  // namespace velk

namespace velk::cluster {

class PeerDoor;
class PeerTls;

// The peer listener across a restart of the daemon: `claim` yields the listener at the endpoint that
// the daemon this process replaces handed over (the node's from then on), or -1; `listening` is told
// of the node's listener once it listens, `stopping` as the node stops.
struct ListenerHandoff {
    std::function<int(const sockaddr* address, std::size_t length)> claim;
    std::function<void(int fd)> listening;
    std::function<void(int fd)> stopping;
};

// A configured peer address, with the node id it leads to when that is known.
struct ConfiguredPeer {
    std::string addr;
    std::optional<Uuid> node_id;
};

struct NodeSettings {
    Uuid node_id;
    // Where the host's work runs (the main runtime); the node's own tasks and links run on the
    // executor it is built with. None: the node's executor.
    boost::asio::any_io_executor host_executor;
    // Where each peer connection's reads, writes and heartbeats run, taken anew for every
    // connection. None: the node's executor.
    std::function<boost::asio::any_io_executor()> link_executor;
    std::string cluster_token;
    // The tokens the cluster used before (ClusterTokens, as SHA-256), and where a change of them
    // is kept; none: nothing is kept.
    std::vector<std::string> retired_tokens;
    std::function<void(std::vector<std::string>)> keep_retired_tokens;
    // Who was adopted into the cluster and removed from it, as earlier runs kept it, and where a
    // change of it is kept; none: nothing is kept.
    MemberChanges::Held member_changes;
    std::function<void(MemberChanges::Held)> keep_member_changes;
    std::vector<ConfiguredPeer> peers;
    std::string bind_host;  // the peer listener's host
    std::uint16_t peer_port = 0;
    // The certificate served on the peer port and the trust in peers' certificates; plain with
    // the system's trust when absent.
    std::shared_ptr<PeerTls> tls;
    // Whether the operator chose plain peer links for this node, read at each dial: without them
    // a node that serves a certificate dials every peer over TLS only. None: not chosen.
    std::function<bool()> plain_links;
    // The host's cumulative load stall in milliseconds; a peer that looks silent while this
    // host itself was stalled is not taken for wedged. None: no stall is ever seen.
    std::shared_ptr<std::atomic<std::uint64_t>> host_stall_ms;
    // Counts the node among the stall's readers while the hold lives (the stall is measured only
    // while somebody reads it); none: the node takes nothing.
    std::function<std::shared_ptr<void>()> read_host_stall;
    // A connection that sends no hello within this closes.
    std::chrono::seconds hello_timeout{15};
    // What connections to the peer port get past before their hello; none: no limits.
    std::shared_ptr<PeerDoor> door;
    ListenerHandoff listener_handoff;
    // A node without members that finds its peer port taken starts without it and binds it once
    // it is free; otherwise the start fails.
    bool peer_port_may_wait = false;
    // The longest a forwarded request from a peer may run here.
    std::chrono::seconds forward_budget{300};
    // Who serves each peer message kind, the node's own servers among them (the cluster module
    // registers those); none: the node's own servers alone.
    std::shared_ptr<const PeerServers> peer_servers;
    // Where what the node holds for its peers is taken from (its peers' share); none: a tree of
    // the node's own, of the same shares.
    std::shared_ptr<DaemonMemory> memory;
};

}  // namespace velk::cluster
