// A terminal whose program has ended: it is retired at once (an attach is told it was killed,
// input is refused with the reason, nothing typed vanishes) and leaves no descriptor behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "daemon/rpc/message_codec.hpp"
#include "e2e/session_e2e_fixture.hpp"

namespace velk::test {
namespace {

class TerminalEndE2e : public SessionDaemonTest {
protected:
    // Low enough that three descriptors kept per ended session would exhaust it in the test.
    static void SetUpTestSuite() {
        VelkdProcess::Options options;
        options.max_open_files = 512;
        start_daemon(options);
    }

    // The daemon's open descriptors, but for the event queues (epoll, eventfd, timerfd) its
    // single-threaded runtimes set up at their first use, one set each, never more.
    std::size_t open_descriptors() const {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/fd")) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(e.path(), ec).string();
            if (target == "anon_inode:[eventpoll]" || target == "anon_inode:[eventfd]" || target == "anon_inode:[timerfd]")
                continue;
            ++n;
        }
        return n;
    }
    // Ids of the sessions the daemon lists.
    std::set<std::string> listed(WsTestClient& c) {
        c.send_text(R"({"type":"list_sessions"})");
        auto list = c.next_of_type("session_list");
        std::set<std::string> ids;
        if (!list) return ids;
        for (std::size_t at = 0; (at = list->find("\"id\":\"", at)) != std::string::npos; at += 6) ids.insert(list->substr(at + 6, 36));
        return ids;
    }
    // Starts `count` sessions that print a line and exit, and waits until none of them is listed.
    void run_short_sessions(WsTestClient& c, int count) {
        std::set<std::string> started;
        for (int i = 0; i < count; ++i) {
            c.send_text(R"({"type":"new_session","working_dir":")" + dir_->path().string() +
                        R"(","mode":"pty","command":"sh -c 'echo hi'"})");
            auto created = c.next_of_type("session_created", std::chrono::seconds(60));
            ASSERT_TRUE(created);
            started.insert(json_field(*created, "id").value_or(""));
        }
        ASSERT_TRUE(wait_until(
            [&] {
                auto now = listed(c);
                for (const auto& id : started)
                    if (now.contains(id)) return false;
                return true;
            },
            std::chrono::seconds(120)));
    }
};

TEST_F(TerminalEndE2e, ExitedTerminalIsRetiredAtOnce) {
    auto a = connect("a");
    const auto id = new_shell(*a, "ends");
    subscribe(*a, id, std::nullopt);
    claim(*a, id);
    type(*a, id, "exit\\n");
    // The follower is told the session ended, in its output.
    ASSERT_TRUE(a->next_of_type("session_killed"));

    // Every keystroke after the end is refused with the reason, the first one too.
    for (int i = 0; i < 2; ++i) {
        type(*a, id, "echo lost\\n");
        auto refused = a->next_of_type("error", std::chrono::seconds(10));
        ASSERT_TRUE(refused) << "keystroke " << i << " got no answer";
        EXPECT_EQ(json_field(*refused, "message"), "session " + id + " has no active PTY process");
    }
    // A resize is refused for the same reason, not applied to a terminal that is gone.
    a->send_text(R"({"type":"resize_pty","session_id":")" + id + R"(","request_id":")" + Uuid::new_v4().to_string() +
                 R"(","rows":40,"cols":120})");
    auto resized = a->next_of_type("pty_resize_result", std::chrono::seconds(10));
    ASSERT_TRUE(resized);
    auto result = rpc::decode_server_message(*resized);
    const auto* r = result.get_if<wire::server_message::PtyResizeResult>();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, wire::PtyResizeStatus::Failed);
    EXPECT_EQ(r->message, "session " + id + " has no active PTY process");

    // A client that attaches afterwards is told at once that the session is gone.
    auto b = connect("b");
    b->send_text(R"({"type":"attach","session_id":")" + id + R"("})");
    ASSERT_TRUE(b->next_of_type("attached"));
    auto killed = b->next_of_type("session_killed", std::chrono::seconds(10));
    ASSERT_TRUE(killed);
    EXPECT_EQ(json_field(*killed, "session_id"), id);
    EXPECT_FALSE(listed(*a).contains(id));
}

TEST_F(TerminalEndE2e, ShortSessionsLeaveNoDescriptorsBehind) {
    auto c = connect("short");
    run_short_sessions(*c, 10);  // whatever the daemon opens once for its first sessions
    std::size_t baseline = 0;
    ASSERT_TRUE(wait_until([&] {
        const auto before = open_descriptors();
        baseline = before;
        return wait_until([&] { return open_descriptors() != before; }, std::chrono::seconds(1)) == false;
    }));
    run_short_sessions(*c, 300);
    std::size_t now = 0;
    EXPECT_TRUE(wait_until([&] { return (now = open_descriptors()) <= baseline; }, std::chrono::seconds(60)))
        << now << " descriptors open after 300 short sessions, " << baseline << " before";
    EXPECT_TRUE(daemon_->running());
}

}  // namespace
}  // namespace velk::test
