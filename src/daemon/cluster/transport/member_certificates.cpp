#include "daemon/cluster/transport/member_certificates.hpp"

#include <algorithm>

namespace velk::cluster {

bool is_certificate_fingerprint(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool merge_member_certificates(MemberCertificates& held, const MemberCertificates& told, CertificatesFrom from,
                               const std::optional<Uuid>& sender, const Uuid& own,
                               const std::function<bool(const Uuid&)>& removed) {
    MemberCertificates next = from == CertificatesFrom::new_cluster ? MemberCertificates{} : held;
    for (const auto& [member, sha256] : told) {
        if (member == own || member.is_nil() || !is_certificate_fingerprint(sha256)) continue;
        if (removed && removed(member)) continue;
        const bool own_word = from != CertificatesFrom::member || (sender && *sender == member);
        if (own_word)
            next[member] = sha256;
        else
            next.emplace(member, sha256);
    }
    if (next == held) return false;
    held = std::move(next);
    return true;
}

}  // namespace velk::cluster
