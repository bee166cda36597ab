// The members' certificates a node trusts, running or not, and the checks of a link's.
#include "daemon/cluster/node/member_trust.hpp"

#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/cluster/transport/peer_tls_store.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"

namespace velk::cluster {

namespace {
// What a hello with a token the cluster never had, or had before, is told when nothing else
// proves its sender.
const std::string kInvalidToken = "invalid cluster token";
}  // namespace

// `tls` stays a reference to the owner's pointer, so TLS that is set after construction is seen by
// the next call. That is why the methods test it each time instead of once here.
MemberTrust::MemberTrust(Parts parts) : parts_(std::move(parts)) {}

// Stricter than a test of the pointer alone, which is enough for the methods that only read or
// change the member record.
bool MemberTrust::serves() const { return parts_.tls && serves_tls(*parts_.tls); }

MemberCertificates MemberTrust::own_certificate() const {
    if (!parts_.tls) return {};
    {
        std::lock_guard lock(mutex_);
        // A pending renewal goes out in place of the certificate served now, so the peers can
        // record it while the current one still authenticates the links.
        if (renewal_) return {{parts_.own, *renewal_}};
    }
    if (auto own = own_certificate_sha256(*parts_.tls)) return {{parts_.own, *own}};
    return {};
}

// Works out the hash to announce, empties it when there is nothing to announce, then compares it
// with the one held. An earlier renewal is thereby withdrawn when the configured pair is the
// served one again or no longer loads, and that returns false, as only a new renewal is news.
bool MemberTrust::announce_renewal(const std::string& cert_path, const std::string& key_path) {
    if (!serves()) return false;
    auto sha256 = certificate_file_sha256(cert_path);
    if (sha256 && *sha256 == own_certificate_sha256(*parts_.tls)) sha256.reset();
    if (sha256) {
        // Built only to see whether the pair loads; the result is dropped, and what is served now
        // does not change.
        try {
            make_peer_tls(cert_path, key_path);
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_transport, "the certificate configured for the next start does not load",
                      {{"cert", cert_path}, {"error", e.what()}});
            sha256.reset();
        }
    }
    // Taken only after the file work, so that own_certificate() does not wait on the disk.
    std::lock_guard lock(mutex_);
    // A repeated call is no news: the first with hash A stores it and returns true, the second
    // finds A held and returns false.
    if (renewal_ == sha256) return false;
    renewal_ = sha256;
    if (sha256)
        log::info(log_target::cluster_transport,
                  "renewed certificate told to the members over their links: they trust it from this daemon's next "
                  "start",
                  {{"sha256", *sha256}});
    return sha256.has_value();
}

MemberCertificates MemberTrust::to_hand_on() const {
    if (!parts_.tls) return {};
    auto out = member_record(*parts_.tls).to_hand_on();
    // This is the certificate served now, even while a renewal is pending, unlike
    // own_certificate(). It replaces whatever the record held under this node's id.
    if (auto own = own_certificate_sha256(*parts_.tls)) out[parts_.own] = *own;
    return out;
}

void MemberTrust::confirm(const Uuid& member, const std::string& sha256, const std::optional<Uuid>& by) {
    // What others say of this node's own certificate is never recorded; its own comes from its
    // TLS.
    if (!parts_.tls || member == parts_.own) return;
    change_member_record(*parts_.tls, [&](MemberRecord& record, std::vector<CertificateNews>& news) {
        return record.confirm(member, sha256, by, news);
    });
}

void MemberTrust::take_adoption(const MemberCertificates& told, bool new_cluster) {
    if (!parts_.tls) return;
    change_member_record(*parts_.tls, [&](MemberRecord& record, std::vector<CertificateNews>& news) {
        return new_cluster ? record.start_over(told, parts_.own, news) : record.fill(told, parts_.own, news);
    });
}

void MemberTrust::told_own(const Uuid& sender, const MemberCertificates& told) {
    // Only the sender's entry is looked at; whatever it says of other members is ignored.
    auto it = told.find(sender);
    if (!parts_.tls || it == told.end()) return;
    const auto link = parts_.table.link_of(sender);
    const auto far = link ? link->socket->far_certificate() : std::nullopt;
    // Only what the certificate recorded for it authenticated is its own word.
    if (!far) return;
    change_member_record(*parts_.tls, [&](MemberRecord& record, std::vector<CertificateNews>& news) {
        const auto* held = record.find(sender);
        // Compared inside the change, so the check and the announcement see the same record. With
        // A recorded and the link standing on A, a told B is announced; with the link standing on
        // another certificate, nothing changes.
        if (!held || held->sha256 != far->sha256) return false;
        return record.announce_renewal(sender, it->second, news);
    });
}

void MemberTrust::revoke(const Uuid& member) {
    if (!parts_.tls) return;
    change_member_record(*parts_.tls, [&](MemberRecord& record, std::vector<CertificateNews>& news) {
        return record.revoke(member, news);
    });
}

bool MemberTrust::still_trusted(const Uuid& member, const std::optional<FarCertificate>& far) const {
    // A link without a certificate, or a node without TLS, leaves nothing to hold against the
    // record, so the link stands.
    if (!far || !parts_.tls) return true;
    // A local copy, which has to outlive the pointer that find() returns into it.
    const auto record = member_record(*parts_.tls);
    const auto* cert = record.find(member);
    // A member with no entry in the record fails here, so a link that did present a certificate
    // loses its trust once the entry is gone.
    return cert && cert->accepts(far->sha256);
}

std::optional<std::string> MemberTrust::refusal_of_dialler(const Uuid& peer, const std::optional<FarCertificate>& far,
                                                           bool token_current, bool direct) {
    // Empty when the token is the current one, so returning it below means that the token alone
    // decides.
    const std::optional<std::string> wrong_token = token_current ? std::nullopt : std::optional(kInvalidToken);
    // The relay tunnel proves each end's key itself; the token alone admits there.
    if (!serves() || !direct) return wrong_token;
    if (!far) {
        // No certificate is a member's only where the operator chose plain links as well, or for a
        // member known to serve none (TLS turned on for the cluster one member after another).
        if (wrong_token || (parts_.plain_links && parts_.plain_links())) return wrong_token;
        // Reached only with a current token. A known member is let in without a certificate only
        // while none is recorded for it; once one is, it has to present it.
        const bool certificate_less =
            parts_.known_member && parts_.known_member(peer) && !member_record(*parts_.tls).find(peer);
        if (certificate_less) return std::nullopt;
        return std::string("no member certificate presented");
    }
    std::optional<std::string> refusal;
    // Judged and recorded in one change, so that the holder cannot become another between the
    // check and the proof. The reason leaves through `refusal`, and each refusing branch returns
    // false with the record untouched.
    change_member_record(*parts_.tls, [&](MemberRecord& record, std::vector<CertificateNews>& news) {
        // Comes before the question of who holds it, so a revoked certificate is refused whatever
        // id and token come with it.
        if (record.is_revoked(far->sha256)) {
            refusal = "certificate of a removed member";
            return false;
        }
        const auto holder = record.member_with(far->sha256);
        if (holder && *holder != peer) {
            refusal = "certificate of another member";
            return false;
        }
        // The token is not asked for here: a member away while the token changed comes back on its
        // recorded certificate. If X holds A, a hello as X with A passes even with an earlier
        // token, while one as Y with A was refused above.
        if (holder) return record.prove(peer, far->sha256, news);
        // A certificate no member holds: one a trust store vouches for, with the cluster's token of
        // now, is the member's, as a dial trusts one issued for the host it dials.
        if (far->vouched && token_current) return record.vouched(peer, far->sha256, news);
        // With an earlier token the answer is the same text a dialler without a certificate gets.
        refusal = token_current ? "certificate is no member's" : kInvalidToken;
        return false;
    });
    return refusal;
}

std::optional<std::string> MemberTrust::refusal_of_dialled(const std::string& addr, const Uuid& peer,
                                                           const std::optional<FarCertificate>& far) {
    // Without a certificate or without TLS there is nothing to compare, so no reason is given.
    if (!far || !parts_.tls) return std::nullopt;
    std::optional<std::string> refusal;
    change_member_record(*parts_.tls, [&](MemberRecord& record, std::vector<CertificateNews>& news) {
        const auto holder = record.member_with(far->sha256);
        // A certificate stands for one member only: if X holds it, a peer that answers as Y is
        // refused, and the text names both ids and the address dialled.
        if (holder && *holder != peer) {
            refusal = "the peer at " + addr + " presented the certificate of member " + holder->to_string() +
                      " but says it is " + peer.to_string();
            return false;
        }
        if (holder) return record.prove(peer, far->sha256, news);
        if (far->vouched) return record.vouched(peer, far->sha256, news);
        return false;
    });
    return refusal;
}

void remember_adopted_tls(db::Database& database, const std::string& addr, bool tls, const std::string& pinned) {
    db_remember_adopted_tls(database, addr, tls, pinned);
}

// The empty third argument marks the confirmation as made here, as an empty `by` does in
// MemberTrust::confirm().
void confirm_member_certificate(db::Database& database, const Uuid& member, const std::string& sha256) {
    db_change_member_certificates(database, [&](MemberRecord& record, std::vector<CertificateNews>& news) {
        return record.confirm(member, sha256, std::nullopt, news);
    });
}

// Makes the same choice as MemberTrust::take_adoption(), on the database; the caller passes the
// node's own id, as no MemberTrust is there to hold it.
void take_adoption_certificates(db::Database& database, const MemberCertificates& told, bool new_cluster,
                                const Uuid& own) {
    db_change_member_certificates(database, [&](MemberRecord& record, std::vector<CertificateNews>& news) {
        return new_cluster ? record.start_over(told, own, news) : record.fill(told, own, news);
    });
}

// The hash is taken from the file, as no running node has TLS to ask. Without a database the
// result starts empty, and without an id, a path or a hash from the file no entry of its own is
// added.
MemberCertificates certificates_to_hand_on(db::Database* database, const std::optional<std::string>& cert_path,
                                           const std::optional<Uuid>& own) {
    MemberCertificates out = database ? db_load_member_certificates(*database).to_hand_on() : MemberCertificates{};
    if (own && cert_path)
        if (auto sha256 = certificate_file_sha256(*cert_path)) out[*own] = *sha256;
    return out;
}

}  // namespace velk::cluster
