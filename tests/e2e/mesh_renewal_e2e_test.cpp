// A ten-member TLS mesh, each member adopted by the first with its fingerprint confirmed: a
// member whose certificate is renewed is taken back by the operator's confirmation (adopting it
// again), and a member removed and adopted again is a member like the others; both times every
// member links with every other again, and nothing is left warning over and over.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "e2e/tls_members.hpp"
#include "platform/program_output.hpp"

namespace velk::test::tls_members {
namespace {

class MeshRenewalE2e : public TlsMembers {
protected:
    // The end of each member's log now.
    std::vector<std::size_t> log_ends() {
        std::vector<std::size_t> out;
        for (auto& m : members_) out.push_back(log_of(*m).size());
        return out;
    }
    // The warnings about a member that each member logged more than once since `from`, the time and
    // the figures in them aside.
    std::vector<std::string> repeated_warnings(const std::vector<std::size_t>& from) {
        std::vector<std::string> out;
        static const std::regex figures("[0-9]+");
        for (std::size_t i = 0; i < members_.size(); ++i) {
            std::map<std::string, int> seen;
            for (const auto& line : warnings_since(*members_[i], from[i])) {
                const bool of_member = std::any_of(members_.begin(), members_.end(), [&](const auto& m) {
                    return line.find(m->id.to_string()) != std::string::npos ||
                           line.find(m->peer_address()) != std::string::npos;
                });
                if (!of_member) continue;
                const auto text = std::regex_replace(line.substr(line.find(' ') + 1), figures, "#");
                if (++seen[text] == 2) out.push_back(members_[i]->name + ": " + line);
            }
        }
        return out;
    }
    // What `on` makes, every member lists: the proof that all of them are linked and take its news.
    bool replicated_from(const Member& on) {
        cm::CreateProject project;
        project.name = "made-on-" + on.name + "-" + Uuid::new_v4().to_string().substr(0, 8);
        project.working_dir = on.dir.path().string();
        const auto made = ask<sm::ProjectCreated>(on, project);
        if (!made) return false;
        return wait_until(
            [&] {
                for (auto& m : members_) {
                    const auto list =
                        ask<sm::ProjectList>(*m, wire::ClientMessage(wire::ClientMessage::Kind::ListProjects));
                    if (!list || std::none_of(list->projects.begin(), list->projects.end(),
                                              [&](const wire::Project& p) { return p.id == made->project.id; }))
                        return false;
                }
                return true;
            },
            60s);
    }
};

TEST_F(MeshRenewalE2e, ARenewalAndARemovalWithReadoptionRelinkAllTen) {
    make(10, 70);
    start_all();
    for (std::size_t i = 1; i < members_.size(); ++i) ASSERT_NO_FATAL_FAILURE(adopt_linked(member(i), member(0)));
    ASSERT_TRUE(wait_until([&] { return full_mesh(); }, 180s)) << mesh_text();
    Member& a = member(0);

    // E comes back with a renewed certificate: nobody links with it until the operator confirms
    // the new one, adopting E again from A; then everybody does, A included.
    Member& e = member(4);
    ASSERT_NO_FATAL_FAILURE(stop(e));
    e.cert = member_certificate(e.ip, "e-renewed");
    write_file(e.dir.path() / "cert.pem", e.cert.cert_pem);
    write_file(e.dir.path() / "key.pem", e.cert.key_pem);
    ASSERT_NO_FATAL_FAILURE(start_again(e));
    const auto renewed = adopt(e, a);
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(renewed->ok) << renewed->message;
    EXPECT_TRUE(wait_until([&] { return full_mesh(); }, 180s)) << mesh_text();
    auto quiet_from = log_ends();
    EXPECT_TRUE(replicated_from(e));
    EXPECT_TRUE(repeated_warnings(quiet_from).empty()) << ::testing::PrintToString(repeated_warnings(quiet_from));

    // F removed: nobody links with it. Adopted again, it is a member like the others.
    Member& f = member(5);
    const auto removed = ask<sm::ClusterActionAck>(a, cm::RemoveNode{f.id.to_string()});
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->ok) << removed->message;
    EXPECT_TRUE(wait_until(
        [&] {
            for (auto& m : members_)
                if (m.get() != &f && links(*m, f)) return false;
            return true;
        },
        60s));
    ASSERT_NO_FATAL_FAILURE(adopt_linked(f, a));
    EXPECT_TRUE(wait_until([&] { return full_mesh(); }, 180s)) << mesh_text();
    quiet_from = log_ends();
    EXPECT_TRUE(replicated_from(f));
    EXPECT_TRUE(replicated_from(member(9)));
    EXPECT_TRUE(repeated_warnings(quiet_from).empty()) << ::testing::PrintToString(repeated_warnings(quiet_from));
}

// A member whose operator points it at a renewed certificate (velk cert, no Tailscale asked) tells
// its peers of it over its links, which its current certificate authenticates: restarted onto
// the renewal, it links with every member at once, with no adoption again.
TEST_F(MeshRenewalE2e, ARenewalAnnouncedOverItsOwnLinksIsTakenOnItsWord) {
    make(3, 81);
    start_all();
    for (std::size_t i = 1; i < members_.size(); ++i) ASSERT_NO_FATAL_FAILURE(adopt_linked(member(i), member(0)));
    ASSERT_TRUE(wait_until([&] { return full_mesh(); }, 60s)) << mesh_text();
    Member& b = member(1);
    const auto renewed = member_certificate(b.ip, "b-renewed");
    write_file(b.dir.path() / "renewed-cert.pem", renewed.cert_pem);
    write_file(b.dir.path() / "renewed-key.pem", renewed.key_pem);
    const auto from = log_ends();
    platform::ProgramRun velk;
    velk.program = (std::filesystem::path(VELKD_BINARY).parent_path() / "velk").string();
    velk.args = {"cert",
                 "--config",
                 b.process->config_path().string(),
                 "--cert",
                 (b.dir.path() / "renewed-cert.pem").string(),
                 "--key",
                 (b.dir.path() / "renewed-key.pem").string()};
    velk.env = {{"PATH", (b.dir.path() / "no-tools").string()}};
    velk.limit = 30s;
    const auto installed = platform::run_program(velk);
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    for (std::size_t i : {0u, 2u})
        EXPECT_TRUE(wait_until(
            [&] {
                const auto log = log_of(member(i)).substr(from[i]);
                return log.find("member announced a renewed certificate") != std::string::npos &&
                       log.find(renewed.sha256_fingerprint) != std::string::npos;
            },
            30s))
            << member(i).name;
    ASSERT_NO_FATAL_FAILURE(stop(b));
    b.cert = renewed;
    ASSERT_NO_FATAL_FAILURE(start_again(b));
    EXPECT_TRUE(wait_until([&] { return full_mesh(); }, 60s)) << mesh_text();
    EXPECT_TRUE(replicated_from(b));
}

}  // namespace
}  // namespace velk::test::tls_members
