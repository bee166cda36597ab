#pragma once
// Which members' certificates this node vouches for and takes (member_certificates.hpp): its own,
// when it serves one, beside those it holds; what it is told is merged by who told it, a removed
// member's never taken. A node without TLS vouches for none and takes none. A daemon that runs
// no node keeps the same in its database, for its node's next start.
#include <memory>
#include <optional>
#include <string>

#include "daemon/cluster/transport/member_certificates.hpp"
#include "util/uuid.hpp"

namespace velk::db {
class Database;
}

namespace velk::cluster {

class LinkTable;
class PeerTls;

class MemberTrust {
public:
    // The owner's parts it goes through; they outlive it.
    struct Parts {
        Uuid own;
        // The owner's TLS, set by the time it is linked to anyone.
        const std::shared_ptr<PeerTls>& tls;
        // Who was removed from the cluster.
        const LinkTable& table;
    };
    explicit MemberTrust(Parts parts);

    MemberCertificates to_share() const;
    // What `from` told (`sender`: the member whose link it came over).
    void take(const MemberCertificates& told, CertificatesFrom from, const std::optional<Uuid>& sender);

private:
    Parts parts_;
};

// What an adoption learnt of the adopted member's peer port (ClusterNode::remember_adopted_tls),
// kept for a daemon that runs no node yet: its node starts from it after the restart.
void remember_adopted_tls(db::Database& database, const std::string& addr, bool tls, const std::string& pinned);
// The same of the members' certificates an adopter told this daemon.
void take_member_certificates(db::Database& database, const MemberCertificates& told, CertificatesFrom from,
                              const Uuid& own);
// What a daemon that runs no node vouches for (MemberTrust::to_share): the certificate at
// `cert_path` as member `own`'s, and those kept for its next start.
MemberCertificates certificates_to_share(db::Database* database, const std::optional<std::string>& cert_path,
                                         const std::optional<Uuid>& own);

}  // namespace velk::cluster
