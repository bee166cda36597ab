// The record of the members' certificates: a certificate is trusted for its member alone, enters
// by an adoption's confirmation or the member's own proof, is revoked with its member, and what a
// removed member confirmed goes with it unless its member has proven itself since.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "daemon/cluster/transport/member_certificates.hpp"

namespace velk::cluster {
namespace {

// Runs a MemberRecord through one step at a time and checks three things after it: the flag the
// step returned, the member each fingerprint is now held for, and the list of revoked
// fingerprints. The table test builds its starting record anew for each case, so no case sees what
// another left behind. The second test extends that same starting record and checks which
// certificates are handed on. The news that each call appends to is collected because the calls
// take it, but nothing here checks it.
const Uuid kOwn = *Uuid::try_parse("00000000-0000-4000-8000-000000000001");
const Uuid kA = *Uuid::try_parse("0a6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f");
const Uuid kB = *Uuid::try_parse("0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f");
const Uuid kC = *Uuid::try_parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
const Uuid kZ = *Uuid::try_parse("2b4e28ba-2fa1-11d2-883f-0016d3cca427");

// Repeats one character to the 64 characters of a SHA-256 in hex, so sha('a') and sha('c') are
// well formed and easy to tell apart, unlike the "not-a-fingerprint" of the table.
std::string sha(char c) { return std::string(64, c); }

// A record holding A's certificate (confirmed here) and C's (confirmed by B's adoption).
MemberRecord held_record() {
    // B confirms C's certificate but has none of its own here. Revoking B therefore shows only
    // what happens to the certificates it confirmed.
    MemberRecord record;
    std::vector<CertificateNews> news;
    record.confirm(kA, sha('a'), std::nullopt, news);
    record.confirm(kC, sha('c'), kB, news);
    return record;
}

// Each case names its whole expected outcome, so a step that returns the right flag but leaves a
// wrong holder or revocation behind still fails.
TEST(MemberRecord, EachStepChangesWhatTheRecordTrustsAsItShould) {
    struct Case {
        const char* what;
        // Steps joined with && run the later call only if the earlier one reported a change, so a
        // true result proves that each call in the chain did.
        std::function<bool(MemberRecord&, std::vector<CertificateNews>&)> step;
        bool changed;
        // Who the record holds each fingerprint for afterwards (nothing: no member).
        std::vector<std::pair<std::string, std::optional<Uuid>>> holders;
        // Compared as a whole, so an empty list asserts that nothing was revoked. A certificate
        // that is merely dropped, as sha('c') is when its confirmer B goes, must not appear here.
        std::vector<std::string> revoked;
    };
    using R = MemberRecord&;
    using N = std::vector<CertificateNews>&;
    const std::vector<Case> cases{
        {"an adoption here replaces a member's certificate",
         [](R r, N n) { return r.confirm(kA, sha('d'), std::nullopt, n); },
         true,
         {{sha('a'), std::nullopt}, {sha('d'), kA}},
         {}},
        {"what is no fingerprint is never confirmed",
         [](R r, N n) { return r.confirm(kA, "not-a-fingerprint", std::nullopt, n); },
         false,
         {{sha('a'), kA}},
         {}},
        {"a link over a member's own certificate proves it",
         [](R r, N n) { return r.prove(kC, sha('c'), n); },
         true,
         {{sha('c'), kC}},
         {}},
        {"another certificate proves nothing",
         [](R r, N n) { return r.prove(kC, sha('a'), n); },
         false,
         {{sha('a'), kA}, {sha('c'), kC}},
         {}},
        {"a renewal announced is trusted beside the certificate it renews",
         [](R r, N n) { return r.announce_renewal(kA, sha('e'), n); },
         true,
         {{sha('a'), kA}, {sha('e'), kA}},
         {}},
        {"a renewal presented takes the place of the one before",
         [](R r, N n) { return r.announce_renewal(kA, sha('e'), n) && r.prove(kA, sha('e'), n); },
         true,
         {{sha('a'), std::nullopt}, {sha('e'), kA}},
         {}},
        {"a member not held announces nothing",
         [](R r, N n) { return r.announce_renewal(kZ, sha('e'), n); },
         false,
         {{sha('e'), std::nullopt}},
         {}},
        {"a trust store's word makes a certificate its member's",
         [](R r, N n) { return r.vouched(kZ, sha('f'), n); },
         true,
         {{sha('f'), kZ}},
         {}},
        {"a removal revokes the member's certificate",
         [](R r, N n) { return r.revoke(kA, n); },
         true,
         {{sha('a'), std::nullopt}, {sha('c'), kC}},
         {sha('a')}},
        {"a removed confirmer takes what it alone confirmed",
         [](R r, N n) { return r.revoke(kB, n); },
         true,
         {{sha('a'), kA}, {sha('c'), std::nullopt}},
         {}},
        {"a member's confirmation replaces, and its removal gives back what it replaced",
         [](R r, N n) { return r.confirm(kA, sha('d'), kB, n) && r.member_with(sha('d')) == kA && r.revoke(kB, n); },
         true,
         {{sha('a'), kA}, {sha('d'), std::nullopt}},
         {}},
        {"a member's word on a certificate held makes it that member's never",
         [](R r, N n) {
             // The result is kept instead of chained with &&, since confirm is expected to return
             // false and the revoke would then be skipped. That revoke is the point: had B become
             // the confirmer of sha('a'), removing B would take A's certificate with it.
             const bool taken = r.confirm(kA, sha('a'), kB, n);
             r.revoke(kB, n);
             return taken;
         },
         false,
         {{sha('a'), kA}},
         {}},
        {"what proved itself here outlives its confirmer",
         [](R r, N n) { return r.prove(kC, sha('c'), n) && r.revoke(kB, n); },
         true,
         {{sha('c'), kC}},
         {}},
        {"no trust store makes a revoked certificate good",
         [](R r, N n) { return r.revoke(kA, n) && r.vouched(kZ, sha('a'), n); },
         false,
         {{sha('a'), std::nullopt}},
         {sha('a')}},
        {"an adoption confirms a revoked certificate again",
         [](R r, N n) { return r.revoke(kA, n) && r.confirm(kA, sha('a'), std::nullopt, n); },
         true,
         {{sha('a'), kA}},
         {}},
        {"a new cluster keeps nothing of the one before",
         [](R r, N n) {
             // The list also names this node's own id, and sha('8') must end up with no member.
             // A's sha('a') goes although nothing revoked it, and B's entry comes in.
             return r.start_over({{kB, sha('b')}, {kOwn, sha('8')}}, kOwn, n);
         },
         true,
         {{sha('a'), std::nullopt}, {sha('b'), kB}, {sha('8'), std::nullopt}},
         {}},
        {"an adopter's record fills gaps and replaces nothing",
         [](R r, N n) {
             // A already has sha('a'), so the offered sha('d') is passed over, while B has none
             // and gets sha('b'). That one entry is enough for the call to report a change.
             return r.fill({{kA, sha('d')}, {kB, sha('b')}}, kOwn, n);
         },
         true,
         {{sha('a'), kA}, {sha('d'), std::nullopt}, {sha('b'), kB}},
         {}},
    };
    for (const auto& c : cases) {
        auto record = held_record();
        std::vector<CertificateNews> news;
        // The step changes the record in place, so it has to run before the holders and the
        // revoked list are read below.
        EXPECT_EQ(c.step(record, news), c.changed) << c.what;
        for (const auto& [fingerprint, holder] : c.holders)
            EXPECT_EQ(record.member_with(fingerprint), holder) << c.what << ": " << fingerprint.substr(0, 4);
        EXPECT_EQ(std::vector<std::string>(record.revoked().begin(), record.revoked().end()), c.revoked) << c.what;
    }
}

// What an adopter hands the daemon it adopts is what it trusts for itself: its operator's
// confirmations and what proved itself, not a member's confirmation nobody here has seen proven.
TEST(MemberRecord, AnAdopterHandsOnWhatItTrustsForItself) {
    // Three certificates are in play: A's was confirmed here, C's only by B, and Z's by B and then
    // proven. A's and Z's are handed on and C's is not.
    auto record = held_record();
    std::vector<CertificateNews> news;
    // B's confirmation comes first, so that the proof on the next line is what turns a certificate
    // like C's into one that is handed on.
    record.confirm(kZ, sha('9'), kB, news);
    record.prove(kZ, sha('9'), news);
    EXPECT_EQ(record.to_hand_on(), (MemberCertificates{{kA, sha('a')}, {kZ, sha('9')}}));
}

}  // namespace
}  // namespace velk::cluster
