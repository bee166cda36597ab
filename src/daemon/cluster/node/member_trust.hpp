#pragma once
// Which certificate this node trusts for each member (member_certificates.hpp), and the checks a
// link's certificate passes: a dialler on the peer port presents its member's own (mutual TLS),
// and a peer dialled presents the one of the member it says it is. A node without TLS records
// none and checks none. A daemon that runs no node keeps the same in its database, for its
// node's next start.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/cluster/transport/member_certificates.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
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
        // Who was removed from the cluster, and who is linked over what.
        const LinkTable& table;
        // Whether the operator chose plain peer links, read at each hello; empty: not chosen.
        std::function<bool()> plain_links;
        // Whether a node id is one of the cluster's members (linked, configured or adopted); empty:
        // none is known.
        std::function<bool(const Uuid&)> known_member;
    };
    explicit MemberTrust(Parts parts);

    // What this node says of its own certificate to its peers: the one it serves, or the renewal it
    // serves from its next start on (announce_renewal).
    MemberCertificates own_certificate() const;
    // The certificate at `cert_path` (with its key at `key_path`) is what this node serves from its
    // next start: its peers are told over the links its current one authenticates, and trust it
    // then. Whether that is news (a pair that does not load, or the one served, is none).
    bool announce_renewal(const std::string& cert_path, const std::string& key_path);
    // What an adopter hands on to the daemon it adopts: its own and what it trusts for itself
    // (MemberRecord::to_hand_on).
    MemberCertificates to_hand_on() const;
    // An adoption confirmed `sha256` for `member`: here (`by` empty) or at the member `by`, which
    // told so over its link.
    void confirm(const Uuid& member, const std::string& sha256, const std::optional<Uuid>& by = std::nullopt);
    // The adoption of this node: the adopter's record, taken whole for a new cluster (what was
    // held of another goes), else filling what is not held.
    void take_adoption(const MemberCertificates& told, bool new_cluster);
    // `sender` said which certificate it serves, over its link: a renewal, when its link was
    // authenticated by the certificate recorded for it.
    void told_own(const Uuid& sender, const MemberCertificates& told);
    // A removed member: its certificate is revoked, and what it confirmed that never proved itself
    // here goes.
    void revoke(const Uuid& member);
    // Whether the link of `member` over `far` stands on a certificate the record still trusts for it.
    bool still_trusted(const Uuid& member, const std::optional<FarCertificate>& far) const;

    // The check of a dialler's certificate, once its hello named `peer` and held the current token
    // (`token_current`) or one the cluster used before (only the certificate recorded for `peer`
    // admits that): why it is refused, or nothing. A dialler admitted proves its certificate.
    // `direct`: it came to the peer port, not through the relay tunnel.
    std::optional<std::string> refusal_of_dialler(const Uuid& peer, const std::optional<FarCertificate>& far,
                                                  bool token_current, bool direct);
    // The same of a peer dialled at `addr` that accepted us as `peer`.
    std::optional<std::string> refusal_of_dialled(const std::string& addr, const Uuid& peer,
                                                  const std::optional<FarCertificate>& far);

private:
    bool serves() const;
    Parts parts_;
    mutable std::mutex mutex_;
    std::optional<std::string> renewal_;  // under mutex_
};

// What an adoption learnt of the adopted member's peer port (ClusterNode::remember_adopted_tls),
// kept for a daemon that runs no node yet: its node starts from it after the restart.
void remember_adopted_tls(db::Database& database, const std::string& addr, bool tls, const std::string& pinned);
// The same of the certificate the operator confirmed for `member` at an adoption here.
void confirm_member_certificate(db::Database& database, const Uuid& member, const std::string& sha256);
// The same of the adoption of this daemon (MemberTrust::take_adoption).
void take_adoption_certificates(db::Database& database, const MemberCertificates& told, bool new_cluster,
                                const Uuid& own);
// What a daemon that runs no node hands on (MemberTrust::to_hand_on): the certificate at
// `cert_path` as member `own`'s, and what is kept for its next start.
MemberCertificates certificates_to_hand_on(db::Database* database, const std::optional<std::string>& cert_path,
                                           const std::optional<Uuid>& own);

}  // namespace velk::cluster
