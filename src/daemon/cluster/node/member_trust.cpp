// The members' certificates a node vouches for and takes, running or not.
#include "daemon/cluster/node/member_trust.hpp"

#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/cluster/transport/peer_tls_store.hpp"

namespace velk::cluster {

MemberTrust::MemberTrust(Parts parts) : parts_(parts) {}

MemberCertificates MemberTrust::to_share() const {
    if (!parts_.tls) return {};
    auto shared = member_certificates(*parts_.tls);
    if (auto own = own_certificate_sha256(*parts_.tls)) shared[parts_.own] = *own;
    return shared;
}

void MemberTrust::take(const MemberCertificates& told, CertificatesFrom from, const std::optional<Uuid>& sender) {
    // Only a new cluster's word means something when it names nobody: what was held goes.
    if (!parts_.tls || (told.empty() && from != CertificatesFrom::new_cluster)) return;
    take_member_certificates(*parts_.tls, told, from, sender, parts_.own,
                             [this](const Uuid& member) { return parts_.table.was_removed(member); });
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

}  // namespace velk::cluster
