// What the cluster administration changes on a running node: its token, the addresses it dials
// (peer_dials.hpp), its links and what it holds of its peers' announcements.
#include "daemon/cluster/node/link_lifecycle.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/node/peer_dials.hpp"
#include "daemon/cluster/parts/dialler.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/core/log.hpp"

namespace velk::cluster {

void ClusterNode::set_cluster_token(std::string token) {
    cluster_token_.store(std::make_shared<const std::string>(std::move(token)));
}

std::string ClusterNode::cluster_token() const { return *cluster_token_.load(); }

void ClusterNode::add_peer_address(const std::string& addr) { dialling_->start_loop(addr, std::nullopt, true); }

void ClusterNode::dial_told_member(const std::string& addr, const std::optional<Uuid>& peer) {
    dialling_->told_member(addr, peer);
}

void ClusterNode::remember_adopted_tls(const std::string& addr, bool tls, const std::string& pinned) {
    dialling_->adopted_tls(addr, tls, pinned);
}

MemberCertificates ClusterNode::certificates_to_share() const { return trust_->to_share(); }

void ClusterNode::take_member_certificates(const MemberCertificates& told, CertificatesFrom from,
                                           const std::optional<Uuid>& sender) {
    trust_->take(told, from, sender);
}

void ClusterNode::forget_peer_address(const std::string& addr) { dialling_->forget(addr); }

bool ClusterNode::is_peer_address_connected(const std::string& addr) const { return table_->is_address_linked(addr); }

std::vector<std::string> ClusterNode::dialled_addresses_of(const Uuid& peer) const {
    return dials_->addresses_reaching(peer);
}

void ClusterNode::disconnect_peer(const Uuid& peer) { lifecycle_->disconnect(peer); }

void ClusterNode::mark_removed(const Uuid& peer) { table_->mark_removed(peer); }

bool ClusterNode::was_removed(const Uuid& peer) const { return table_->was_removed(peer); }

void ClusterNode::clear_removed() {
    table_->clear_removed();
    state_->readmit_members();
}

void ClusterNode::update_peer_metadata(const Uuid& peer, const std::function<void(wire::NodeMetadata&)>& change) {
    if (!table_->update(peer, [&](Link& link) { change(link.metadata); })) return;
    host_->membership_changed();
}

}  // namespace velk::cluster
