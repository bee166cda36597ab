// What a session's token may make a root velkd hold, from another account (`nobody`): a few
// connections per token, each past the cap refused with the reason while the operator's token
// keeps connecting; a slot given back when its connection closes; and those connections'
// history reads, left unread, held within the session tokens' budget while the operator is
// answered.
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "daemon/core/daemon_memory.hpp"
#include "daemon/rpc/client_admission.hpp"
#include "e2e/teams_fixture.hpp"
#include "wire/messages.hpp"

namespace velk::test::scoped_connections {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

class ScopedConnections : public teams::TeamsE2e {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run sessions as another account";
        const passwd* pw = ::getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no account nobody";
        nobody_uid_ = pw->pw_uid;
        TeamsE2e::SetUp();
        if (auto why = run_sessions_as_other_accounts(); !why.empty()) GTEST_SKIP() << why;
        open_installation_as_tmp(dir.path());
        start_daemon({}, "default_session_user = \"nobody\"\n");
    }

    // A terminal of `nobody` that printed about 8 MB, and the token its shell holds.
    std::pair<Uuid, std::string> long_session(TypedClient& c) {
        cm::NewSession m;
        m.mode = wire::SessionMode::Pty;
        m.command = "/bin/sh";
        m.working_dir = dir.path().string();
        m.name = "long";
        c.send(m);
        auto created =
            c.next<sm::SessionCreated>([](const sm::SessionCreated& s) { return s.session.name == "long"; }, 60s);
        EXPECT_TRUE(created);
        if (!created) return {};
        const Uuid id = created->session.id;
        c.send(cm::SubscribeOutput{id, std::nullopt});
        EXPECT_TRUE(c.next<sm::Attached>());
        cm::ClaimSession claim;
        claim.session_id = id;
        c.send(claim);
        EXPECT_TRUE(c.next<sm::SessionUpdated>());
        cm::SendPtyInput input;
        input.session_id = id;
        input.data =
            "yes 'a line of about a hundred bytes: 0123456789abcdefghijklmnopqrstuvwxyz0123456789' | head -n 80000;"
            " echo made-$((6*7))\n";
        c.send(input);
        auto child = teams::process_with("VELK_SESSION_ID", id.to_string(), nobody_uid_);
        EXPECT_TRUE(child);
        std::string seen;
        EXPECT_TRUE(wait_until(
            [&] {
                auto f = c.frames().next([](const WsFrame& f) { return f.binary; }, 1s);
                if (auto out = f ? parse_output_frame(*f) : std::nullopt)
                    seen = (seen + out->bytes).substr(seen.size() > 64 ? seen.size() - 64 : 0);
                return seen.find("made-42") != std::string::npos;
            },
            120s));
        return {id, child ? child->value("VELK_TOKEN") : std::string()};
    }

    // A connection that authenticates with `token` and reads only while a call waits.
    std::unique_ptr<TypedClient> scoped(const std::string& token, std::optional<sm::AuthResult>& result) {
        auto c = std::make_unique<TypedClient>(daemon->port(), Scripted{});
        cm::Auth auth;
        auth.token = token;
        result = c->auth(auth);
        return c;
    }

    uid_t nobody_uid_ = 0;
};

TEST_F(ScopedConnections, ATokenHoldsAFewConnectionsAndWhatTheirReadsHoldStaysInItsBudget) {
    auto op = connect_typed();
    ASSERT_TRUE(op->next<sm::SessionList>());
    const auto [id, token] = long_session(*op);
    ASSERT_EQ(token.size(), 64u) << token;

    std::vector<std::unique_ptr<TypedClient>> held;
    for (std::size_t i = 0; i < rpc::kConnectionsPerSessionToken; ++i) {
        std::optional<sm::AuthResult> result;
        held.push_back(scoped(token, result));
        ASSERT_TRUE(result && result->success) << "connection " << i;
    }
    {
        std::optional<sm::AuthResult> refused;
        auto extra = scoped(token, refused);
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->success);
        EXPECT_EQ(refused->message.value_or(""), "too many connections with this session token (at most 16)");
        auto other = connect_typed();  // the operator's token is not counted
        EXPECT_TRUE(other->next<sm::SessionList>());
    }
    // A slot comes back with its connection.
    held.pop_back();
    ASSERT_TRUE(wait_until([&] {
        std::optional<sm::AuthResult> result;
        try {
            auto again = scoped(token, result);
            if (!result || !result->success) return false;
            held.push_back(std::move(again));
            return true;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "after a connection closed: " << e.what();
            return true;
        }
    }));

    // Each reads an old generation's pages of its own session's history five times over, never
    // reading the answers while the operator asks for its list.
    const int pid = daemon->pid();
    const long idle_kb = process_status_kb(pid, "VmRSS");
    {
        std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
        clear << "5";
    }
    cm::GetSessionHistoryPage page;
    page.session_id = id;
    page.generation = 0;
    page.before_row = std::numeric_limits<std::uint32_t>::max();
    page.max_rows = 1000000;
    for (auto& c : held)
        for (int k = 0; k < 5; ++k) c->send(page);
    auto longest = 0ms;
    for (int i = 0; i < 30; ++i) {
        const auto t0 = Clock::now();
        op->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
        ASSERT_TRUE(op->next<sm::SessionList>({}, 60s)) << "the operator's request was never answered";
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
        std::this_thread::sleep_for(50ms);  // a person's pace
    }
    int answered = 0, refused = 0;
    for (auto& c : held) {
        for (int k = 0; k < 5; ++k) {
            auto m = c->next_matching(
                [](const wire::ServerMessage& m) {
                    return m.kind() == wire::ServerMessage::Kind::SessionHistoryPage ||
                           m.kind() == wire::ServerMessage::Kind::Error;
                },
                300s);
            ASSERT_TRUE(m) << "an answer was lost";
            (m->kind() == wire::ServerMessage::Kind::Error ? refused : answered) += 1;
        }
    }
    EXPECT_GT(answered, 0);
    const long peak_kb = process_status_kb(pid, "VmHWM");
    if (kOwnAllocator) {
        EXPECT_LT(longest, 2s) << "the operator waited " << longest.count() << " ms";
        // The tokens' budget, the history builds' and a base of code, buffers and the ring.
        const long bound = static_cast<long>((MemoryShares{}.scoped + MemoryShares{}.builds) / 1024) + 96 * 1024;
        EXPECT_LT(peak_kb - idle_kb, bound) << "peak " << peak_kb << " kB, " << idle_kb << " kB before; " << answered
                                            << " answered, " << refused << " refused";
    }
}

}  // namespace
}  // namespace velk::test::scoped_connections
