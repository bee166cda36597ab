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
        std::optional<std::string> id;
        std::optional<std::string> error;
    };
    Made make_shell(WsTestClient& c, const std::string& name) {
        c.send_text(R"({"type":"new_session","working_dir":")" + dir_->path().string() +
                    R"(","mode":"pty","command":"/bin/sh","name":")" + name + R"("})");
        auto f = c.next(
            [&](const WsFrame& f) {
                return !f.binary && (f.data.find("\"name\":\"" + name + "\"") != std::string::npos ||
                                     f.data.find("\"type\":\"error\"") != std::string::npos);
            },
            std::chrono::seconds(60));
        Made out;
        if (!f) return out;
        auto m = wire::deserialize_server_message(f->data);
        if (const auto* created = m.get_if<sm::SessionCreated>()) out.id = created->session.id.to_string();
        if (const auto* e = m.get_if<sm::Error>()) out.error = e->message;
        return out;
    }
};

TEST_F(DescriptorLimitE2e, ANewSessionIsRefusedWithTheReasonAndTheRestGoesOn) {
    auto owner = connect("owner");
    std::vector<std::string> ids;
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
    auto other = connect("other");
    other->send_text(R"({"type":"list_sessions"})");
    auto list = other->next_of_type("session_list");
    ASSERT_TRUE(list);
    auto listed = wire::deserialize_server_message(*list);
    ASSERT_TRUE(listed.get_if<sm::SessionList>());
    EXPECT_EQ(listed.get_if<sm::SessionList>()->sessions.size(), ids.size());
    subscribe(*other, ids.front(), std::nullopt);
    claim(*other, ids.front());
    type(*other, ids.front(), "echo still-$((6*7))\\n");
    EXPECT_TRUE(output_contains(*other, ids.front(), "still-42"));

    // A session that ends makes room for the next (the other client, who took a descriptor
    // of its own, gone).
    other.reset();
    kill(*owner, ids.back());
    ASSERT_TRUE(owner->next([&](const WsFrame& f) {
        return !f.binary && f.data.find("\"session_killed\"") != std::string::npos &&
               f.data.find(ids.back()) != std::string::npos;
    }));
    int attempt = 0;
    EXPECT_TRUE(wait_until([&] { return make_shell(*owner, "again-" + std::to_string(attempt++)).id.has_value(); }));
}

}  // namespace
}  // namespace velk::test
