// A terminal whose program has ended: it is retired at once (an attach is told it was killed,
// input is refused with the reason, nothing typed vanishes) and leaves no descriptor behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/session_e2e_fixture.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;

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
            if (target == "anon_inode:[eventpoll]" || target == "anon_inode:[eventfd]" ||
                target == "anon_inode:[timerfd]")
                continue;
            ++n;
        }
        return n;
    }
    // Ids of the sessions the daemon lists.
    std::set<Uuid> listed(TypedClient& c) {
        c.send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
        auto list = c.next<sm::SessionList>();
        std::set<Uuid> ids;
        if (!list) return ids;
        for (const auto& s : list->sessions) ids.insert(s.id);
        return ids;
    }
    // Starts `count` sessions that print a line and exit, and waits until none of them is listed.
    void run_short_sessions(TypedClient& c, int count) {
        std::set<Uuid> started;
        for (int i = 0; i < count; ++i) {
            cm::NewSession m;
            m.working_dir = dir_->path().string();
            m.mode = wire::SessionMode::Pty;
            m.command = "sh -c 'echo hi'";
            c.send(m);
            auto created = c.next<sm::SessionCreated>({}, std::chrono::seconds(60));
            ASSERT_TRUE(created);
            started.insert(created->session.id);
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
    auto a = connect_typed("a");
    const auto id = new_shell(*a, "ends");
    subscribe(*a, id, std::nullopt);
    claim(*a, id);
    type(*a, id, "exit\n");
    // The follower is told the session ended, in its output.
    ASSERT_TRUE(a->next<sm::SessionKilled>());

    // Every keystroke after the end is refused with the reason, the first one too.
    const std::string gone = "session " + id.to_string() + " has no active PTY process";
    for (int i = 0; i < 2; ++i) {
        type(*a, id, "echo lost\n");
        auto refused = a->next<sm::Error>({}, std::chrono::seconds(10));
        ASSERT_TRUE(refused) << "keystroke " << i << " got no answer";
        EXPECT_EQ(refused->message, gone);
    }
    // A resize is refused for the same reason, not applied to a terminal that is gone.
    cm::ResizePty resize;
    resize.session_id = id;
    resize.request_id = Uuid::new_v4();
    resize.rows = 40;
    resize.cols = 120;
    a->send(resize);
    auto r = a->next<sm::PtyResizeResult>({}, std::chrono::seconds(10));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, wire::PtyResizeStatus::Failed);
    EXPECT_EQ(r->message, gone);

    // A client that attaches afterwards is told at once that the session is gone.
    auto b = connect_typed("b");
    b->send(cm::Attach{id});
    ASSERT_TRUE(b->next<sm::Attached>());
    auto killed = b->next<sm::SessionKilled>({}, std::chrono::seconds(10));
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->session_id, id);
    EXPECT_FALSE(listed(*a).contains(id));
}

TEST_F(TerminalEndE2e, ShortSessionsLeaveNoDescriptorsBehind) {
    auto c = connect_typed("short");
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
