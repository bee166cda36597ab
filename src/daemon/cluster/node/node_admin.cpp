// What the cluster administration changes on a running node: its token, the addresses it dials
// (peer_dials.hpp), its links and what it holds of its peers' announcements.
#include "daemon/cluster/node/link_lifecycle.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/node/peer_dials.hpp"
#include "daemon/cluster/parts/dialler.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/cluster/transport/peer_tls_store.hpp"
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

void remember_adopted_tls(db::Database& database, const std::string& addr, bool tls, const std::string& pinned) {
    db_remember_adopted_tls(database, addr, tls, pinned);
}

void take_member_certificates(db::Database& database, const MemberCertificates& told, CertificatesFrom from,
                              const Uuid& own) {
    db_take_member_certificates(database, told, from, own);
}

MemberCertificates certificates_to_share(db::Database* database, const std::optional<std::string>& cert_path,
                                         const std::optional<Uuid>& own) {
    MemberCertificates shared = database ? db_load_member_certificates(*database) : MemberCertificates{};
    if (own && cert_path)
        if (auto sha256 = certificate_file_sha256(*cert_path)) shared[*own] = *sha256;
    return shared;
}

MemberCertificates ClusterNode::certificates_to_share() const {
    if (!settings_.tls) return {};
    auto shared = member_certificates(*settings_.tls);
    if (auto own = own_certificate_sha256(*settings_.tls)) shared[settings_.node_id] = *own;
    return shared;
}

void ClusterNode::take_member_certificates(const MemberCertificates& told, CertificatesFrom from,
                                           const std::optional<Uuid>& sender) {
    if (!settings_.tls || (told.empty() && from != CertificatesFrom::new_cluster)) return;
    cluster::take_member_certificates(*settings_.tls, told, from, sender, settings_.node_id,
                                      [this](const Uuid& member) { return was_removed(member); });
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

void ClusterNode::broadcast_snapshot() {
    const auto peers = connected_peers();
    log::info(kNodeTarget, "broadcasting full snapshot (anti-entropy)", {{"peers", peers.size()}});
    for (const auto& peer : peers) send_snapshot(peer);
}

void ClusterNode::update_peer_metadata(const Uuid& peer, const std::function<void(wire::NodeMetadata&)>& change) {
    if (!table_->update(peer, [&](Link& link) { change(link.metadata); })) return;
    host_->membership_changed();
}

}  // namespace velk::cluster
