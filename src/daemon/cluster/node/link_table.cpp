// The link table's steps, each under its lock.
#include "daemon/cluster/node/link_table.hpp"

#include <algorithm>

#include "daemon/cluster/parts/reconnect_backoff.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"

namespace velk::cluster {

// Holds three sets of links under one mutex: the registered link of a peer (links_), its further
// connections (standby_) and the last link of a peer that left (departed_). A link enters through
// add(), may move from standby_ to links_ in follow() or closed(), and leaves through closed(),
// forget(), cut() or close_all(). Steps that change the sets close nothing themselves: they hand
// the affected links back, so the caller acts on them, and drops the last reference, once the lock
// is gone. Waiting requests and relayed streams are updated inside the same locked step, which
// keeps them in line with links_. The helpers for spares take no lock and need the caller to hold
// it.
LinkTable::LinkTable(Uuid own_id, const std::atomic<bool>& stopped, RelayedOutput& relay, WaitingRequests& waiting)
    : own_id_(own_id), stopped_(stopped), relay_(relay), waiting_(waiting) {}

LinkTable::LinkPtr LinkTable::link_of(const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    auto it = links_.find(peer);
    return it == links_.end() ? nullptr : it->second;
}

std::vector<LinkTable::LinkPtr> LinkTable::links_except(const std::optional<Uuid>& except) const {
    std::lock_guard lock(mutex_);
    std::vector<LinkPtr> links;
    links.reserve(links_.size());
    for (const auto& [peer, link] : links_)
        if (peer != except) links.push_back(link);
    return links;
}

bool LinkTable::is_linked(const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    return links_.contains(peer);
}

bool LinkTable::empty() const {
    std::lock_guard lock(mutex_);
    return links_.empty();
}

std::vector<Uuid> LinkTable::peers() const {
    std::lock_guard lock(mutex_);
    std::vector<Uuid> out;
    for (const auto& [id, _] : links_) out.push_back(id);
    return out;
}

std::vector<Uuid> LinkTable::answering_peers() const {
    std::lock_guard lock(mutex_);
    std::vector<Uuid> out;
    for (const auto& [id, link] : links_) {
        auto [first, last] = standby_.equal_range(id);
        // One answering connection is enough: a peer whose registered link is quiet still counts
        // while it answers on a spare.
        if (link->answering() || std::any_of(first, last, [](const auto& e) { return e.second->answering(); }))
            out.push_back(id);
    }
    return out;
}

std::vector<PeerView> LinkTable::views() const {
    std::lock_guard lock(mutex_);
    std::vector<PeerView> out;
    for (const auto& [id, link] : links_)
        out.push_back({id, link->addr, link->dial_addr, link->metadata, link->metrics, std::nullopt});
    return out;
}

PeerView LinkTable::view_of(const LinkPtr& link) const {
    std::lock_guard lock(mutex_);
    return {link->node_id, link->addr, link->dial_addr, link->metadata, link->metrics, std::nullopt};
}

std::vector<PeerView> LinkTable::departed_views() const {
    std::lock_guard lock(mutex_);
    std::vector<PeerView> out;
    // A peer can be in both maps, since keep_departed() stores an old link without asking whether
    // the peer is linked again. The linked entry wins.
    for (const auto& [id, link] : departed_)
        if (!links_.contains(id))
            out.push_back({id, link->addr, link->dial_addr, link->metadata, link->metrics, std::nullopt});
    return out;
}

std::vector<Uuid> LinkTable::known_members() const {
    std::lock_guard lock(mutex_);
    std::vector<Uuid> out;
    for (const auto& [id, _] : links_) out.push_back(id);
    for (const auto& [id, _] : departed_)
        if (!links_.contains(id)) out.push_back(id);
    return out;
}

Uuid LinkTable::leader() const {
    Uuid leader = own_id_;
    std::lock_guard lock(mutex_);
    // The lowest id among this node and its linked peers wins: own id 5 with links to 3 and 9
    // gives 3, and with no links this node leads. Spares and departed peers have no say.
    for (const auto& [id, _] : links_) leader = std::min(leader, id);
    return leader;
}

bool LinkTable::is_address_linked(const std::string& addr) const {
    std::lock_guard lock(mutex_);
    for (const auto& [_, link] : links_)
        if (link->addr == addr) return true;
    return false;
}

// Matches more widely than is_address_linked(), which compares only the link's own address: the
// dialled and the advertised address count here too.
std::optional<Uuid> LinkTable::linked_at(const std::string& addr) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, link] : links_)
        if (link->addr == addr || link->dial_addr == addr || advertised_peer_address(link->metadata) == addr) return id;
    return std::nullopt;
}

std::optional<std::string> LinkTable::address_of(const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    auto it = links_.find(peer);
    return it == links_.end() ? std::nullopt : std::optional(it->second->addr);
}

bool LinkTable::announced_tls(const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    // The current link's word goes before that of a departed one; a peer found in neither map
    // yields false.
    if (auto it = links_.find(peer); it != links_.end()) return it->second->metadata.tls_enabled;
    auto it = departed_.find(peer);
    return it != departed_.end() && it->second->metadata.tls_enabled;
}

bool LinkTable::departed_from(const std::string& addr, const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    return departed_from_locked(addr, peer);
}

bool LinkTable::departed_from_locked(const std::string& addr, const Uuid& peer) const {
    // A member that dialled us first is reached where its link came from: at the address it
    // advertises, or at its peer port on the address it left from (a member configured at a
    // loopback address advertises its LAN one, and the loop dials the configured one).
    auto gone = departed_.find(peer);
    if (gone == departed_.end()) return false;
    const Link& link = *gone->second;
    if (link.addr == addr || link.dial_addr == addr) return true;
    // The address built below is a fallback for a peer that connected to this node and told its
    // peer port; without both there is nothing to build it from.
    if (!link.inbound || !link.metadata.peer_port) return false;
    const std::string ip = link.socket->remote_ip();
    if (ip.empty()) return false;
    // An IPv6 address has colons of its own, so it is put in brackets before the port is added;
    // otherwise it could not equal a bracketed address in `addr`.
    const std::string host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
    return addr == host + ":" + std::to_string(*link.metadata.peer_port);
}

// The beats come from the registered link alone, while the waiting time is taken over all the
// peer's connections that are not retired. A peer with no registered link gets a default result,
// even if spares of it remain.
LinkTable::Heeding LinkTable::heeding(const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    auto it = links_.find(peer);
    if (it == links_.end()) return {};
    std::vector<const Link*> ends{it->second.get()};
    for (auto [spare, end] = standby_.equal_range(peer); spare != end; ++spare)
        if (!spare->second->retired) ends.push_back(spare->second.get());
    // The latest of its connections': the peer may write on any of them.
    Heeding out{it->second->socket->beats(), std::chrono::steady_clock::time_point{}};
    for (const Link* link : ends) {
        const auto since = link->socket->waiting_since();
        // A single connection that is not waiting settles it: the peer as a whole counts as not
        // waiting.
        if (!since) return {out.beats, std::nullopt};
        // Starts from the clock's epoch, so the first real time replaces it. Two connections
        // waiting since second 10 and second 14 give 14.
        out.waited_since = std::max(*out.waited_since, *since);
    }
    return out;
}

LinkTable::Connections LinkTable::connections() const {
    std::lock_guard lock(mutex_);
    Connections out;
    for (const auto& [_, link] : links_) out.links.push_back(link);
    for (const auto& [_, link] : standby_) out.links.push_back(link);
    // Counts registered links only, so two peers with one spare between them give three links and
    // two peers.
    out.peers = links_.size();
    return out;
}

// `change` runs with the lock held, so no other step can replace or erase the link halfway
// through. It is not called, and false comes back, when the peer has no registered link.
bool LinkTable::update(const Uuid& peer, const std::function<void(Link&)>& change) {
    std::lock_guard lock(mutex_);
    auto it = links_.find(peer);
    if (it == links_.end()) return false;
    change(*it->second);
    return true;
}

// Only records the id: the peer's links stay as they are, and add() does not consult this set, so
// whoever admits a peer has to ask was_removed().
void LinkTable::mark_removed(const Uuid& peer) {
    std::lock_guard lock(mutex_);
    removed_nodes_.insert(peer);
}

bool LinkTable::was_removed(const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    return removed_nodes_.contains(peer);
}

void LinkTable::readmit(const Uuid& peer) {
    std::lock_guard lock(mutex_);
    removed_nodes_.erase(peer);
}

void LinkTable::clear_removed() {
    std::lock_guard lock(mutex_);
    removed_nodes_.clear();
}

// Decides in one locked step whether the link is registered, replaces a direct link or becomes a
// spare. The result tells the caller which, with the links that had to give way.
LinkTable::Added LinkTable::add(const LinkPtr& link) {
    const Uuid& peer = link->node_id;
    Added out;
    std::lock_guard lock(mutex_);
    auto it = links_.find(peer);
    // Once stopped, nothing is stored and the result stays empty. Reading the flag under the lock
    // means a link is either stored before close_all() sweeps the maps or, with the flag set
    // before that sweep, refused.
    if (stopped_) {
    } else if (it == links_.end()) {
        links_[peer] = link;
        out.registered = true;
    } else if (is_tunnel_address(link->addr) && !is_tunnel_address(it->second->addr)) {
        out.replaced = std::exchange(it->second, link);
    } else {
        link->spare = true;
        standby_.emplace(peer, link);
    }
    // A spare leaves the departed entry alone; only a link that now stands for the peer clears it.
    if (auto gone = departed_.find(peer); (out.registered || out.replaced) && gone != departed_.end()) {
        out.departed = std::move(gone->second);
        departed_.erase(gone);
    }
    // One dial address stands for one member, so a first link dialled there pushes out other
    // peers' links dialled at the same address. An inbound link without a dial address displaces
    // nobody, nor does a replacement or a spare.
    if (out.registered && link->dial_addr)
        for (auto other = links_.begin(); other != links_.end();) {
            if (other->first == peer || other->second->dial_addr != link->dial_addr) {
                ++other;
                continue;
            }
            out.displaced.push_back(other->second);
            relay_.end_streams_served_to(other->first);
            other = links_.erase(other);
        }
    return out;
}

std::optional<LinkTable::Followed> LinkTable::follow(const LinkPtr& link) {
    std::lock_guard lock(mutex_);
    auto it = links_.find(link->node_id);
    // The spare may have been closed, retired or promoted between the caller's look at it and this
    // lock, so its state is checked again here.
    if (stopped_ || link->retired || link->dead || !link->spare || it == links_.end()) return std::nullopt;
    // A tunnel link is kept over a direct one by both ends alike.
    if (is_tunnel_address(it->second->addr) && !is_tunnel_address(link->addr)) return std::nullopt;
    // Unheard since well before this connection came up: not one of two crossed dials, which
    // come up together, but a link the peer gave up on.
    const auto silent = it->second->socket->silent_for();
    // The moment the old link was last heard, plus its quiet limit, must not be later than the
    // spare's start. With a limit of 10 s and last word at second 100, a spare made at 115 finds
    // it quiet (110 <= 115), one made at 105 does not.
    const bool quiet = silent && std::chrono::steady_clock::now() - *silent + it->second->quiet_after() <= link->made;
    // Between two live connections the node with the lower id keeps its registered link and the
    // other one follows, so the two ends do not swap past each other. A quiet link skips this
    // rule.
    if (!quiet && own_id_ < link->node_id) return std::nullopt;
    drop_spare(link);
    return Followed{std::exchange(it->second, link), quiet};
}

// Tells three cases apart: a link that was not the registered one, a registered link with a spare
// to take over, and a real departure. In the last case requests waiting on the link are not
// touched here; departed() deals with them.
LinkTable::Closed LinkTable::closed(const LinkPtr& link, Bounced& bounced) {
    const Uuid& peer = link->node_id;
    Closed out;
    std::lock_guard lock(mutex_);
    const LinkEnd end{link->link_id, link->dead, link->silent};
    auto it = links_.find(peer);
    if (it == links_.end() || it->second != link) {
        drop_spare(link);
        // A link that gave way to another: what waits on an answer over it waits as over any
        // link that ended (a peer that restarted never answers), and what it still holds goes.
        waiting_.link_ended(peer, end, false, bounced);
    } else if (!stopped_ && (out.successor = take_spare(peer))) {
        // The peer's other live connection takes over: the peer may hold that one as its link
        // (it restarted and dialled us while this one still stood), and would not dial again
        // while it stands.
        out.registered = true;
        // links_ goes straight from the old link to the spare under one lock, so the peer never
        // appears unlinked and its streams are not ended.
        it->second = out.successor;
        waiting_.link_ended(peer, end, false, bounced);
    } else {
        out.registered = true;
        links_.erase(it);
        relay_.end_streams_served_to(peer);
        out.earlier = std::exchange(departed_[peer], link);
    }
    return out;
}

LinkTable::LinkPtr LinkTable::keep_departed(const LinkPtr& old) {
    std::lock_guard lock(mutex_);
    return std::exchange(departed_[old->node_id], old);
}

// Runs as a separate step after the link left links_, so the peer may have registered a new link
// in between; `back` is read under the lock to catch that.
LinkTable::Departure LinkTable::departed(const Link& link, Bounced& failed) {
    const Uuid& peer = link.node_id;
    Departure out;
    std::lock_guard lock(mutex_);
    // Back already on a new link: what was set up over it stays, but for what waits on an
    // answer over the one that ended.
    out.back = links_.contains(peer);
    waiting_.link_ended(peer, LinkEnd{link.link_id, link.dead, link.silent}, !out.back, failed);
    out.aborted = relay_.peer_departed(peer, out.back);
    return out;
}

// Only looks links up, the registered one first and then spares. Ids that match none of the peer's
// links are ignored.
std::vector<LinkTable::LinkPtr> LinkTable::named(const Uuid& peer, const std::vector<std::uint64_t>& link_ids) const {
    std::vector<LinkPtr> out;
    auto is_named = [&](const LinkPtr& l) {
        return std::find(link_ids.begin(), link_ids.end(), l->link_id) != link_ids.end();
    };
    std::lock_guard lock(mutex_);
    if (auto it = links_.find(peer); it != links_.end() && is_named(it->second)) out.push_back(it->second);
    auto [first, last] = standby_.equal_range(peer);
    for (auto it = first; it != last; ++it)
        if (is_named(it->second)) out.push_back(it->second);
    return out;
}

// Leaves no trace of the peer in the three link maps, and works on spares and a departed entry
// even when no link is registered. Compare cut(), which keeps the link as departed.
LinkTable::Cut LinkTable::forget(const Uuid& peer) {
    Cut out;
    std::lock_guard lock(mutex_);
    if (auto it = links_.find(peer); it != links_.end()) {
        out.link = std::move(it->second);
        links_.erase(it);
        relay_.end_streams_served_to(peer);
        // A retired link can no longer be promoted by follow(), and since it is out of links_, its
        // later closed() takes the branch for a link that is not registered.
        out.link->retired = true;
    }
    out.spares = retire_spares(peer);
    if (auto it = departed_.find(peer); it != departed_.end()) {
        out.earlier = std::move(it->second);
        departed_.erase(it);
    }
    return out;
}

LinkTable::Cut LinkTable::cut(const Uuid& peer) {
    Cut out;
    std::lock_guard lock(mutex_);
    auto it = links_.find(peer);
    // Without a registered link nothing changes, so a second cut of the same peer returns an empty
    // result and leaves its spares alone.
    if (it == links_.end()) return out;
    out.link = std::move(it->second);
    links_.erase(it);
    relay_.end_streams_served_to(peer);
    out.link->retired = true;
    // The link is both kept in departed_ and returned, so its address and metadata remain
    // available while the caller closes it.
    out.earlier = std::exchange(departed_[peer], out.link);
    out.spares = retire_spares(peer);
    return out;
}

std::vector<std::shared_ptr<Waiter>> LinkTable::waiting_on_departed(const std::string& addr,
                                                                    const std::optional<Uuid>& known,
                                                                    const std::optional<Uuid>& reached,
                                                                    std::optional<Uuid>& peer) const {
    // `peer` is an output: `known` if given, otherwise the first departed peer that matches. With
    // `reached` set the match is by id alone, and the address is not consulted.
    peer = known;
    std::lock_guard lock(mutex_);
    for (auto gone = departed_.begin(); !peer && gone != departed_.end(); ++gone)
        if (reached ? *reached == gone->first : departed_from_locked(addr, gone->first)) peer = gone->first;
    // A peer that is linked again has nothing to report, though `peer` still names it for the
    // caller.
    if (!peer || links_.contains(*peer)) return {};
    return waiting_.waiting_on(*peer);
}

// The link check and the registration share one lock with the steps that erase a link and end its
// streams. A stream is thus either registered in time to be ended with the link, or refused with
// false.
bool LinkTable::serve(const Uuid& subscriber, const Uuid& peer, std::shared_ptr<StreamStop> stop) {
    std::lock_guard lock(mutex_);
    if (!links_.contains(peer)) return false;
    relay_.serve(subscriber, peer, std::move(stop));
    return true;
}

std::vector<LinkTable::LinkPtr> LinkTable::close_all() {
    std::vector<LinkPtr> out;
    std::map<Uuid, LinkPtr> departed;  // released outside the lock
    std::lock_guard lock(mutex_);
    // Moving leaves null pointers in the maps, which is why both are cleared before the lock is
    // released.
    for (auto& [_, link] : links_) out.push_back(std::move(link));
    for (auto& [_, link] : standby_) out.push_back(std::move(link));
    links_.clear();
    standby_.clear();
    departed.swap(departed_);
    return out;
}

// Does nothing when the link is not among the spares, which closed() relies on for links that were
// replaced, displaced or retired.
void LinkTable::drop_spare(const LinkPtr& link) {
    auto [first, last] = standby_.equal_range(link->node_id);
    for (auto it = first; it != last; ++it)
        if (it->second == link) {
            link->spare = false;
            standby_.erase(it);
            return;
        }
}

LinkTable::LinkPtr LinkTable::take_spare(const Uuid& peer) {
    auto [first, last] = standby_.equal_range(peer);
    // The one the peer talks on, if it talks on any; none that this node closed.
    std::multimap<Uuid, LinkPtr>::iterator chosen = last, open = last;
    for (auto it = first; it != last; ++it) {
        if (!it->second->queue->is_open()) continue;
        // Overwritten on each pass, so it ends at the last open spare, the one added latest, while
        // `chosen` stays at the first that answers. With B and C open and only B answering, B is
        // taken; with neither answering, C.
        open = it;
        if (chosen == last && it->second->answering()) chosen = it;
    }
    if (chosen == last) chosen = open;
    if (chosen == last) return nullptr;
    auto link = std::move(chosen->second);
    standby_.erase(chosen);
    link->spare = false;
    return link;
}

std::vector<LinkTable::LinkPtr> LinkTable::retire_spares(const Uuid& peer) {
    std::vector<LinkPtr> out;
    auto [first, last] = standby_.equal_range(peer);
    for (auto it = first; it != last; ++it) {
        // Marked before the caller closes them, so that a late word on one of these connections
        // cannot make it the peer's link through follow().
        it->second->retired = true;
        out.push_back(std::move(it->second));
    }
    standby_.erase(first, last);
    return out;
}

}  // namespace velk::cluster
