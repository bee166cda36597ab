#pragma once
// The certificates of the cluster's members: by node id, the SHA-256 (64 lower-case hex) of the
// certificate each member's peer port serves. Trust follows membership: the adopter hands on the
// fingerprints its operator confirmed, each member tells its own, and a member's removal takes its
// fingerprint with it. Only what came over an authenticated link or from this node's operator is
// ever taken: a node that does not hold the cluster token is never heard.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "util/uuid.hpp"

namespace velk::cluster {

using MemberCertificates = std::map<Uuid, std::string>;

// Who tells the certificates, which decides what of them is taken.
enum class CertificatesFrom {
    // A member over its link: its own entry replaces what is held (a member knows its own
    // certificate best), any other is taken only where none is held, so that members that hold
    // different words for a third do not take each other's turns.
    member,
    // This node's operator, or the adopter of a cluster this node stays in: every entry is taken.
    operator_word,
    // The adopter of a cluster this node joins anew: what is held of the cluster before is dropped.
    new_cluster,
};

// Merges `told` into `held`; `sender` is the member that told (for CertificatesFrom::member).
// Entries for `own`, for removed members and that are no fingerprint are never taken. Whether
// `held` changed.
bool merge_member_certificates(MemberCertificates& held, const MemberCertificates& told, CertificatesFrom from,
                               const std::optional<Uuid>& sender, const Uuid& own,
                               const std::function<bool(const Uuid&)>& removed = {});

// Whether `text` is a SHA-256 fingerprint as kept here.
bool is_certificate_fingerprint(const std::string& text);

}  // namespace velk::cluster
