/*
 * Keeps one entry per member and a set of revoked fingerprints, and applies to them each event
 * that can change whom this node trusts. The methods that change the record return whether it
 * changed and append what is worth logging to `news`; a true return can come with no news, as when
 * a held certificate is proven. Trust lost by `revoke` comes back for the same certificate only
 * through `confirm`, or when `start_over` replaces the whole record. Nothing here locks, so calls
 * must not overlap a change.
 */
#include "daemon/cluster/transport/member_certificates.hpp"

#include <algorithm>

namespace velk::cluster {

bool is_certificate_fingerprint(const std::string& text) {
    // Upper-case hex is refused, so that fingerprints can be compared as plain strings everywhere
    // else.
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const MemberCertificate* MemberRecord::find(const Uuid& member) const {
    // The pointer leads into the map: it lasts until that member's entry is erased or `start_over`
    // replaces the map.
    auto it = entries_.find(member);
    return it == entries_.end() ? nullptr : &it->second;
}

std::optional<Uuid> MemberRecord::member_with(const std::string& fingerprint) const {
    for (const auto& [member, cert] : entries_)
        if (cert.accepts(fingerprint)) return member;
    return std::nullopt;
}

std::set<std::string> MemberRecord::fingerprints() const {
    std::set<std::string> out;
    for (const auto& [_, cert] : entries_) {
        out.insert(cert.sha256);
        if (cert.renewed) out.insert(*cert.renewed);
    }
    return out;
}

bool MemberRecord::confirm(const Uuid& member, const std::string& sha256, const std::optional<Uuid>& by,
                           std::vector<CertificateNews>& news) {
    // Checked before the revoked set is touched: a refused call must leave the record as it was.
    if (member.is_nil() || !is_certificate_fingerprint(sha256)) return false;
    // An adoption makes a revoked certificate good again.
    const bool was_revoked = revoked_.erase(sha256) > 0;
    auto it = entries_.find(member);
    if (it != entries_.end() && it->second.sha256 == sha256) {
        // Confirmed again: by this node's operator it is the operator's from now on; a member's
        // word makes it that member's never (it would then be the member's to replace).
        auto& held = it->second;
        // For a certificate already held, a member's word can change nothing but the revocation
        // just lifted; nor can the operator's once the entry is the operator's with nothing kept
        // behind it.
        if (by || (!held.confirmed_by && !held.replaced)) return was_revoked;
        held.confirmed_by.reset();
        held.replaced.reset();
        return true;
    }
    MemberCertificate next{sha256, by, false, std::nullopt, std::nullopt};
    // A member's confirmation keeps what it replaced, should that member be removed.
    if (by && it != entries_.end())
        next.replaced = MemberCertificate::Replaced{it->second.sha256, it->second.confirmed_by, it->second.proven};
    // Say A holds X, the operator's and proven, and B confirms Y: the entry becomes Y, by B,
    // unproven, with X kept in `replaced`. Revoking B then puts X back, still proven.
    entries_[member] = next;
    news.push_back({member, CertificateNews::Kind::trusted, sha256});
    return true;
}

bool MemberRecord::prove(const Uuid& member, const std::string& fingerprint, std::vector<CertificateNews>& news) {
    auto it = entries_.find(member);
    if (it == entries_.end() || !it->second.accepts(fingerprint)) return false;
    auto& cert = it->second;
    if (cert.sha256 != fingerprint) {
        // The renewal it announced is what it presents now.
        cert.sha256 = fingerprint;
        news.push_back({member, CertificateNews::Kind::trusted, fingerprint});
    } else if (cert.proven && !cert.renewed) {
        return false;
    }
    // Cleared whichever of the two was presented: a link with the old certificate also ends the
    // renewal, which must be announced again to be accepted.
    cert.renewed.reset();
    cert.proven = true;
    return true;
}

bool MemberRecord::vouched(const Uuid& member, const std::string& fingerprint, std::vector<CertificateNews>& news) {
    // A trust store's word does not lift a revocation, unlike an adoption in `confirm`.
    if (member.is_nil() || !is_certificate_fingerprint(fingerprint) || revoked_.contains(fingerprint)) return false;
    auto it = entries_.find(member);
    // A certificate accepted already goes through `prove`, which keeps who confirmed it and what
    // it replaced; the assignment below would lose both.
    if (it != entries_.end() && it->second.accepts(fingerprint)) return prove(member, fingerprint, news);
    entries_[member] = MemberCertificate{fingerprint, std::nullopt, true, std::nullopt, std::nullopt};
    news.push_back({member, CertificateNews::Kind::trusted, fingerprint});
    return true;
}

bool MemberRecord::announce_renewal(const Uuid& member, const std::string& fingerprint,
                                    std::vector<CertificateNews>& news) {
    auto it = entries_.find(member);
    if (it == entries_.end() || !is_certificate_fingerprint(fingerprint) || revoked_.contains(fingerprint))
        return false;
    auto& cert = it->second;
    if (cert.accepts(fingerprint)) return false;
    // A second announcement overwrites the first, which is accepted no more; `sha256` stays good
    // meanwhile.
    cert.renewed = fingerprint;
    news.push_back({member, CertificateNews::Kind::renewal_announced, fingerprint});
    return true;
}

bool MemberRecord::revoke(const Uuid& member, std::vector<CertificateNews>& news) {
    bool changed = false;
    if (auto it = entries_.find(member); it != entries_.end()) {
        revoked_.insert(it->second.sha256);
        // The announced renewal is revoked too, or the removed member could come back with it.
        if (it->second.renewed) revoked_.insert(*it->second.renewed);
        news.push_back({member, CertificateNews::Kind::revoked, it->second.sha256});
        entries_.erase(it);
        changed = true;
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto& cert = it->second;
        // An empty `confirmed_by` equals no member, so the operator's and self-proven entries are
        // passed over.
        if (cert.confirmed_by != member) {
            ++it;
            continue;
        }
        changed = true;
        if (cert.replaced) {
            // What it replaced is trusted again.
            auto was = *cert.replaced;
            cert = MemberCertificate{was.sha256, was.confirmed_by, was.proven, std::nullopt, std::nullopt};
            news.push_back({it->first, CertificateNews::Kind::trusted, cert.sha256});
            ++it;
        } else if (!cert.proven) {
            news.push_back({it->first, CertificateNews::Kind::no_longer_trusted, cert.sha256});
            it = entries_.erase(it);
        } else {
            // From here on the entry stands on its member's own proof, and no other member's
            // removal touches it.
            cert.confirmed_by.reset();
            ++it;
        }
    }
    return changed;
}

bool MemberRecord::start_over(const MemberCertificates& told, const Uuid& own, std::vector<CertificateNews>& news) {
    MemberRecord next;
    std::vector<CertificateNews> taken;
    for (const auto& [member, sha256] : told)
        if (member != own) next.confirm(member, sha256, std::nullopt, taken);
    // Proofs and revocations count in this comparison: a record holding A's X as proven differs
    // from one just told A's X, so it is replaced and A must prove itself again, with no news of
    // it.
    if (next == *this) return false;
    for (const auto& [member, cert] : entries_)
        if (!next.find(member)) news.push_back({member, CertificateNews::Kind::no_longer_trusted, cert.sha256});
    for (const auto& n : taken) {
        // `find` still reads the old entries here, so the record may be replaced only after this
        // loop.
        const auto* before = find(n.member);
        if (!before || before->sha256 != n.sha256) news.push_back(n);
    }
    *this = std::move(next);
    return true;
}

bool MemberRecord::fill(const MemberCertificates& told, const Uuid& own, std::vector<CertificateNews>& news) {
    bool changed = false;
    // `confirm` stands left of `|| changed` so that it runs for every entry that qualifies; the
    // other way round, the first success would skip the rest. Revoked certificates are left out
    // beforehand because `confirm` would lift their revocation.
    for (const auto& [member, sha256] : told)
        if (member != own && !entries_.contains(member) && !revoked_.contains(sha256))
            changed = confirm(member, sha256, std::nullopt, news) || changed;
    return changed;
}

MemberCertificates MemberRecord::to_hand_on() const {
    MemberCertificates out;
    for (const auto& [member, cert] : entries_) {
        // If B's unproven Y replaced the operator's X for A, X is handed on; once A links with Y,
        // Y is.
        if (!cert.confirmed_by || cert.proven)
            out[member] = cert.sha256;
        else if (cert.replaced && (!cert.replaced->confirmed_by || cert.replaced->proven))
            out[member] = cert.replaced->sha256;
    }
    return out;
}

}  // namespace velk::cluster
