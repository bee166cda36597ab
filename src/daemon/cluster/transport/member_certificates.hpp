#pragma once
// The certificates of the cluster's members: by node id, the SHA-256 (64 lower-case hex) of the
// certificate each member's peer port serves and presents when it dials. A certificate is trusted
// for its member alone, and enters the record only by the operator's word (an adoption confirmed
// here, or the adoption of this node), by the adopter's confirmation told over its own link, or
// by the member's own proof: a renewal it announced over a link its current certificate
// authenticated, or a certificate a trust store vouches for. What other members say they hold of
// each other is never taken. A removed member's certificate is revoked (refused under any node id
// until an adoption confirms it again), and what it confirmed goes with it: a certificate it
// replaced comes back, one it brought goes unless its member has since proven itself here.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/uuid.hpp"

namespace velk::cluster {

// As the wire carries them (InitCluster, SyncClusterConfig): node id to SHA-256.
using MemberCertificates = std::map<Uuid, std::string>;

struct MemberCertificate {
    std::string sha256;
    // The member whose adoption confirmed it; empty when this node's operator did, or when the
    // member proved it itself.
    std::optional<Uuid> confirmed_by;
    // The member linked here with it since: whoever confirmed it, its removal leaves it.
    bool proven = false;
    // A renewal the member announced over a link its certificate authenticated, taken beside
    // `sha256` until the member links with one of the two.
    std::optional<std::string> renewed;
    // What a member's confirmation replaced: back if that member is removed.
    struct Replaced {
        std::string sha256;
        std::optional<Uuid> confirmed_by;
        bool proven = false;
        friend bool operator==(const Replaced&, const Replaced&) = default;
    };
    std::optional<Replaced> replaced;

    bool accepts(const std::string& fingerprint) const {
        return !fingerprint.empty() && (fingerprint == sha256 || (renewed && *renewed == fingerprint));
    }
    friend bool operator==(const MemberCertificate&, const MemberCertificate&) = default;
};

// One change of the record, for the log.
struct CertificateNews {
    Uuid member;
    enum class Kind { trusted, renewal_announced, no_longer_trusted, revoked } kind;
    std::string sha256;
};

class MemberRecord {
public:
    using Entries = std::map<Uuid, MemberCertificate>;

    MemberRecord() = default;
    MemberRecord(Entries entries, std::set<std::string> revoked)
        : entries_(std::move(entries)), revoked_(std::move(revoked)) {}

    const Entries& entries() const { return entries_; }
    const std::set<std::string>& revoked() const { return revoked_; }
    const MemberCertificate* find(const Uuid& member) const;
    // The member whose certificate (or announced renewal) this is.
    std::optional<Uuid> member_with(const std::string& fingerprint) const;
    bool is_revoked(const std::string& fingerprint) const { return revoked_.contains(fingerprint); }
    // Every certificate some member may present now.
    std::set<std::string> fingerprints() const;

    // An adoption confirmed `sha256` for `member`: by this node's operator (`by` empty) or by the
    // adopter `by`, told over its link. It replaces what was held and is no longer revoked.
    bool confirm(const Uuid& member, const std::string& sha256, const std::optional<Uuid>& by,
                 std::vector<CertificateNews>& news);
    // A link with `member` was authenticated by `fingerprint`, one the record accepts for it: it
    // has proven itself, and an announced renewal it presented is its certificate from now on.
    bool prove(const Uuid& member, const std::string& fingerprint, std::vector<CertificateNews>& news);
    // A trust store vouched for `fingerprint`, presented by `member` on a link that also carried
    // the cluster's current token: it is the member's, proven.
    bool vouched(const Uuid& member, const std::string& fingerprint, std::vector<CertificateNews>& news);
    // `member`, over a link its recorded certificate authenticated, announced the one it serves next.
    bool announce_renewal(const Uuid& member, const std::string& fingerprint, std::vector<CertificateNews>& news);
    // `member` was removed: its certificate is revoked, and what it alone confirmed goes.
    bool revoke(const Uuid& member, std::vector<CertificateNews>& news);
    // A new cluster's word (the adoption of this node): what was held before goes, revocations
    // included, and the adopter's record is taken as the operator's.
    bool start_over(const MemberCertificates& told, const Uuid& own, std::vector<CertificateNews>& news);
    // The adopter's record for the node it adopts into a cluster this node runs already: each
    // entry not held is taken as the operator's, one held is kept.
    bool fill(const MemberCertificates& told, const Uuid& own, std::vector<CertificateNews>& news);

    // What an adopter hands on to the daemon it adopts: what this node's operator confirmed and what
    // proved itself here; a member's confirmation that its member never proved here is left to
    // the confirmer to tell.
    MemberCertificates to_hand_on() const;

    friend bool operator==(const MemberRecord&, const MemberRecord&) = default;

private:
    Entries entries_;
    std::set<std::string> revoked_;
};

// Whether `text` is a SHA-256 fingerprint as kept here.
bool is_certificate_fingerprint(const std::string& text);

}  // namespace velk::cluster
