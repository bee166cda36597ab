// What the cluster administration changes on a running node: its token, the addresses it dials
// (peer_dials.hpp), its links and what it holds of its peers' announcements.
#include "daemon/cluster/node/link_lifecycle.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/node/peer_dials.hpp"
#include "daemon/cluster/parts/cluster_tokens.hpp"
#include "daemon/cluster/parts/dialler.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/core/log.hpp"

namespace velk::cluster {

// Takes effect at the next hello, with no restart: hello_ asks cluster_token() and token_retired()
// each time it needs them and keeps no copy from when it was made. Links already up are not
// touched here.
void ClusterNode::set_cluster_token(std::string token) {
    if (tokens_->set(std::move(token))) log::info(kNodeTarget, "cluster token replaced: the one before is retired");
}

std::string ClusterNode::cluster_token() const { return tokens_->current(); }

bool ClusterNode::token_retired(const std::string& token) const { return tokens_->is_retired(token); }

// No node id is known for an address added this way, hence the nullopt. The true is the flag
// start() sets for tunnel addresses: the first dial waits for the back-off.
void ClusterNode::add_peer_address(const std::string& addr) { dialling_->start_loop(addr, std::nullopt, true); }

void ClusterNode::dial_told_member(const std::string& addr, const std::optional<Uuid>& peer) {
    dialling_->told_member(addr, peer);
}

void ClusterNode::remember_adopted_tls(const std::string& addr, bool tls, const std::string& pinned) {
    dialling_->adopted_tls(addr, tls, pinned);
}

void ClusterNode::keep_member_changes() {
    if (settings_.keep_member_changes) settings_.keep_member_changes(changes_->held());
}

MembersWord ClusterNode::members_word() const { return {trust_->own_certificate(), changes_->to_tell()}; }

// The hello judges a certificate while a link is being made; this judges again the links already
// up, so it belongs after a change to what trust_ goes by. With three peers linked and one no
// longer trusted, two are passed over and the third is logged and disconnected.
void ClusterNode::cut_untrusted_links() {
    for (const auto& view : table_->views()) {
        // Looked up afresh for each view, as the link may have ended since the views were taken; a
        // peer without one is skipped.
        const auto link = table_->link_of(view.node_id);
        if (!link || trust_->still_trusted(view.node_id, link->socket->far_certificate())) continue;
        log::warn(kTransportTarget, "closing peer link: its certificate is no longer trusted for its member",
                  {{"peer", view.node_id.to_string()}, {"addr", view.addr}});
        lifecycle_->disconnect(view.node_id);
    }
}

void ClusterNode::forget_peer_address(const std::string& addr) { dialling_->forget(addr); }

bool ClusterNode::is_peer_address_connected(const std::string& addr) const { return table_->is_address_linked(addr); }

std::vector<std::string> ClusterNode::dialled_addresses_of(const Uuid& peer) const {
    return dials_->addresses_reaching(peer);
}

std::optional<std::string> ClusterNode::last_dial_failure(const std::string& addr) const {
    return dials_->last_failure(addr);
}

void ClusterNode::disconnect_peer(const Uuid& peer) { lifecycle_->disconnect(peer); }

// Sets the mark and closes nothing: a link that is up ends through disconnect_peer. While the mark
// stands, is_known_member answers false, whatever else names the peer.
void ClusterNode::mark_removed(const Uuid& peer) { table_->mark_removed(peer); }

bool ClusterNode::was_removed(const Uuid& peer) const { return table_->was_removed(peer); }

// Both places are told. With the table's mark left standing, is_known_member would go on refusing
// a peer that the replicated state takes again.
void ClusterNode::readmit(const Uuid& peer) {
    table_->readmit(peer);
    state_->readmit_member(peer);
}

void ClusterNode::clear_removed() {
    table_->clear_removed();
    state_->readmit_members();
}

// The change runs on the link inside the table's update, and the host is told once that has
// returned. When the table reports that it updated nothing, the host hears nothing.
void ClusterNode::update_peer_metadata(const Uuid& peer, const std::function<void(wire::NodeMetadata&)>& change) {
    if (!table_->update(peer, [&](Link& link) { change(link.metadata); })) return;
    host_->membership_changed();
}

}  // namespace velk::cluster
