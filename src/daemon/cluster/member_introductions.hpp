#pragma once
// How members find each other. A peer that links is told this node's cluster settings, its peer
// entries included, and dials the members listed there; this node remembers the peer among its
// own entries. A peer that none of those entries knew (by node id or address) is a member the
// other peers may not know either: those that neither know it nor are known to it are told of it
// too (with the others that link within a moment, in one list), so that a cluster whose members
// each know just one other still links every member to every other.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk {
class SharedConfig;
class TaskScope;
struct ClusterSection;
}  // namespace velk

namespace velk::cluster {

class ClusterNode;
class IntroductionSlot;
class SaveSlot;

// What introducing a linked peer reaches of the daemon.
struct IntroductionParts {
    std::shared_ptr<SharedConfig> config;
    // The news told a moment later, and the config.toml write of the entries it remembers.
    std::shared_ptr<TaskScope> tasks;
    std::shared_ptr<IntroductionSlot> introductions;
    std::shared_ptr<SaveSlot> config_saves;
};

// A peer as its link's hello told it: who it is and where the other members may dial it (empty
// when its hello told no peer port).
struct LinkedPeer {
    Uuid node_id;
    std::optional<std::string> display_name;
    std::string dial_addr;
    std::optional<std::string> tunnel_endpoint_id;
};

// Records the peer, whatever became of its link since (every member that passed the hello is
// recorded, once), and tells it this node's settings.
boost::asio::awaitable<void> introduce_linked_peer(std::shared_ptr<IntroductionParts> state,
                                                   std::shared_ptr<ClusterNode> node, LinkedPeer peer);

// What a peer's settings named of the members, for the news above: a peer is not told of members
// it named itself.
void note_members_named(IntroductionSlot& introductions, const Uuid& from,
                        const wire::peer_message::SyncClusterConfig& sync);

// What this node knows of who knows whom: the members (each with an address) that each peer named
// in the last settings it sent, and that this node's settings named to each peer as it linked.
struct MembersKnown {
    std::map<Uuid, std::set<Uuid>> named_by;
    std::map<Uuid, std::set<Uuid>> told_of;
};
// Which of `peers` are told of the new members `news`: not one that knows each of them or is known
// to it, by its word or by what this node told it. Either end dials a member it knows of, so
// those link without the news; telling every peer of every member that linked made a forming
// cluster of a hundred exchange some twelve thousand lists.
std::vector<Uuid> peers_to_tell(const std::vector<Uuid>& peers, const std::set<Uuid>& news, const MembersKnown& known);

// The news of new members gathering for the other peers, and what is known of who knows whom.
class IntroductionSlot {
public:
    // True when the news waits to be told already; else the caller tells it.
    bool add_news(const Uuid& member);
    // The news gathered so far, taken: which of `peers` are told of it.
    std::vector<Uuid> take_news(const std::vector<Uuid>& peers);
    void told(const Uuid& peer, std::set<Uuid> members);
    void named(const Uuid& by, std::set<Uuid> members);

private:
    std::mutex mutex_;
    bool news_waits_ = false;  // the other peers are told soon
    std::set<Uuid> news_;      // ... of these members
    MembersKnown known_;
};

// Whether `section` knows the member `node_id`, or one reached at `address`.
bool knows_member(const ClusterSection& section, const Uuid& node_id, const std::string& address);

}  // namespace velk::cluster
