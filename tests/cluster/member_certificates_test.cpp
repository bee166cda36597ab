// Which members' certificates a node takes from whom: a member's word for its own replaces what is
// held, its word for another member's only fills a gap, this node's operator (and a cluster's
// adopter) is taken whole, and a new cluster starts from what its adopter told alone.
#include <gtest/gtest.h>

#include <string>

#include "daemon/cluster/transport/member_certificates.hpp"

namespace velk::cluster {
namespace {

const Uuid kOwn = *Uuid::try_parse("00000000-0000-4000-8000-000000000001");
const Uuid kB = *Uuid::try_parse("0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f");
const Uuid kC = *Uuid::try_parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
const Uuid kGone = *Uuid::try_parse("2b4e28ba-2fa1-11d2-883f-0016d3cca427");

std::string sha(char c) { return std::string(64, c); }

TEST(MemberCertificates, WhatIsTakenFromWhom) {
    struct Case {
        const char* what;
        MemberCertificates held;
        MemberCertificates told;
        CertificatesFrom from;
        std::optional<Uuid> sender;
        bool changed;
        MemberCertificates after;
    };
    const std::vector<Case> cases{
        {"a member tells a certificate not held",
         {},
         {{kC, sha('c')}},
         CertificatesFrom::member,
         kB,
         true,
         {{kC, sha('c')}}},
        {"a member's word for another held does not replace it",
         {{kC, sha('c')}},
         {{kC, sha('d')}},
         CertificatesFrom::member,
         kB,
         false,
         {{kC, sha('c')}}},
        {"a member's word for its own replaces it",
         {{kB, sha('b')}},
         {{kB, sha('e')}},
         CertificatesFrom::member,
         kB,
         true,
         {{kB, sha('e')}}},
        {"the operator's word replaces",
         {{kC, sha('c')}},
         {{kC, sha('d')}},
         CertificatesFrom::operator_word,
         std::nullopt,
         true,
         {{kC, sha('d')}}},
        {"a new cluster keeps nothing of the one before",
         {{kC, sha('c')}},
         {{kB, sha('b')}},
         CertificatesFrom::new_cluster,
         std::nullopt,
         true,
         {{kB, sha('b')}}},
        {"a new cluster told nothing trusts nobody",
         {{kC, sha('c')}},
         {},
         CertificatesFrom::new_cluster,
         std::nullopt,
         true,
         {}},
        {"this node's own entry is never taken",
         {},
         {{kOwn, sha('a')}},
         CertificatesFrom::operator_word,
         std::nullopt,
         false,
         {}},
        {"a removed member's is never taken", {}, {{kGone, sha('f')}}, CertificatesFrom::member, kGone, false, {}},
        {"what is no fingerprint is never taken",
         {},
         {{kB, "not-a-fingerprint"}, {kC, std::string(64, 'C')}, {kGone, sha('c').substr(1)}},
         CertificatesFrom::operator_word,
         std::nullopt,
         false,
         {}},
        {"nothing new changes nothing",
         {{kB, sha('b')}},
         {{kB, sha('b')}},
         CertificatesFrom::member,
         kB,
         false,
         {{kB, sha('b')}}},
    };
    for (const auto& c : cases) {
        auto held = c.held;
        EXPECT_EQ(
            merge_member_certificates(held, c.told, c.from, c.sender, kOwn, [](const Uuid& m) { return m == kGone; }),
            c.changed)
            << c.what;
        EXPECT_EQ(held, c.after) << c.what;
    }
}

}  // namespace
}  // namespace velk::cluster
