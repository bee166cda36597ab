// A daemon with a low open file limit: once a terminal would leave too few descriptors for the
// rest, a new session is refused with the reason, and everything else goes on working.
#include <gtest/gtest.h>

#include "e2e/session_e2e_fixture.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace sm = wire::server_message;

class DescriptorLimitE2e : public SessionDaemonTest {
protected:
    static constexpr int kLimit = 320;
    static void SetUpTestSuite() {
        VelkdProcess::Options options;
        options.max_open_files = kLimit;
        start_daemon(options);
    }

    // The answer to a new shell session: its id, or the error's text.
    struct Made {
        std::optional<Uuid> id;
        std::optional<std::string> error;
    };
    Made make_shell(TypedClient& c, const std::string& name) {
        wire::client_message::NewSession m;
        m.working_dir = dir_->path().string();
        m.mode = wire::SessionMode::Pty;
        m.command = "/bin/sh";
        m.name = name;
        c.send(m);
        auto reply = c.next_matching(
            [&](const wire::ServerMessage& r) {
                if (const auto* created = r.get_if<sm::SessionCreated>()) return created->session.name == name;
                return r.kind() == wire::ServerMessage::Kind::Error;
            },
            std::chrono::seconds(60));
        Made out;
        if (!reply) return out;
        if (const auto* created = reply->get_if<sm::SessionCreated>()) out.id = created->session.id;
        if (const auto* e = reply->get_if<sm::Error>()) out.error = e->message;
        return out;
    }
};

TEST_F(DescriptorLimitE2e, ANewSessionIsRefusedWithTheReasonAndTheRestGoesOn) {
    auto owner = connect_typed("owner");
    std::vector<Uuid> ids;
    std::optional<std::string> refusal;
    for (int i = 0; i < kLimit && !refusal; ++i) {
        auto made = make_shell(*owner, "s" + std::to_string(i));
        ASSERT_TRUE(made.id || made.error) << "no answer to session " << i;
        if (made.id) ids.push_back(*made.id);
        refusal = made.error;
    }
    ASSERT_TRUE(refusal) << "no refusal after " << ids.size() << " sessions";
    EXPECT_EQ(*refusal, "failed to open PTY: too many open files: the daemon's limit of " + std::to_string(kLimit) +
                            " open files leaves no room for another session (raise LimitNOFILE)");
    EXPECT_GE(ids.size(), 20u);

    // The daemon still serves: a new client connects and lists every session, and a session
    // made before the refusal answers its input.
    EXPECT_EQ(http_get(daemon_->port(), "/health").status, 200);
    auto other = connect_typed("other");
    other->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
    auto list = other->next<sm::SessionList>();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->sessions.size(), ids.size());
    subscribe(*other, ids.front(), std::nullopt);
    claim(*other, ids.front());
    type(*other, ids.front(), "echo still-$((6*7))\n");
    EXPECT_TRUE(output_contains(*other, ids.front(), "still-42"));

    // A session that ends makes room for the next (the other client, who took a descriptor
    // of its own, gone).
    other.reset();
    kill(*owner, ids.back());
    ASSERT_TRUE(owner->next<sm::SessionKilled>([&](const sm::SessionKilled& k) { return k.session_id == ids.back(); }));
    int attempt = 0;
    EXPECT_TRUE(wait_until([&] { return make_shell(*owner, "again-" + std::to_string(attempt++)).id.has_value(); }));
}

}  // namespace
}  // namespace velk::test
