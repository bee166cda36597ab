// A real velkd on loopback, driven over /ws like a client: session creation, output streaming,
// input with claims, resize, kill, replay after a reconnect, slow clients, history and export.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "e2e/session_e2e_fixture.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

class SessionE2e : public SessionDaemonTest {};

TEST_F(SessionE2e, SessionLifecycleReachesEveryClientOnce) {
    auto a = connect("a");
    auto b = connect("b");
    const auto id = new_shell(*a, "life");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(b->next_of_type("session_created"));

    subscribe(*a, id, 0);
    auto boundary = a->next_of_type("pty_resize_boundary");
    ASSERT_TRUE(boundary);

    // Input before a claim is refused for this connection.
    type(*a, id, "echo before\\n");
    auto refused = a->next_of_type("error");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("session is read-only for this connection"), std::string::npos) << *refused;

    claim(*a, id);
    std::uint64_t seq = 0;
    type(*a, id, "echo typed-$((40+2))\\n");
    EXPECT_TRUE(output_contains(*a, id, "typed-42", &seq));

    // Resize: a new size applies, the same size again is unchanged, zero rows fail.
    auto resize = [&](int cols, int rows) {
        a->send_text(R"({"type":"resize_pty","session_id":")" + id +
                     R"(","request_id":"6f1c7d2e-9a4b-4c3d-8e5f-0a1b2c3d4e5f","rows":)" + std::to_string(rows) +
                     R"(,"cols":)" + std::to_string(cols) + "}");
        auto r = a->next_of_type("pty_resize_result");
        EXPECT_TRUE(r);
        return r.value_or("");
    };
    EXPECT_EQ(json_field(resize(91, 27), "status"), "applied");
    EXPECT_EQ(json_field(resize(91, 27), "status"), "unchanged");
    auto zero = resize(91, 0);
    EXPECT_EQ(json_field(zero, "status"), "failed");
    EXPECT_EQ(json_field(zero, "message"), "PTY dimensions must be non-zero");

    kill(*a, id);
    ASSERT_TRUE(a->next_of_type("session_killed"));
    ASSERT_TRUE(b->next_of_type("session_killed"));
    // A later round trip proves nothing else was queued: one create and one kill per client.
    for (auto* c : {a.get(), b.get()}) {
        c->send_text(R"({"type":"list_sessions"})");
        ASSERT_TRUE(c->next_of_type("session_list"));
        EXPECT_EQ(c->count_of_type("session_created"), 0u);
        EXPECT_EQ(c->count_of_type("session_killed"), 0u);
    }
}

// A terminal whose program has closed every stream it had is hung up while the program runs on:
// a keystroke for it is refused, by the connection's own loop as by the session's lane.
TEST_F(SessionE2e, AKeystrokeIntoAHungUpTerminalIsRefused) {
    auto c = connect();
    const auto id = new_shell(*c, "hung");
    ASSERT_FALSE(id.empty());
    subscribe(*c, id, 0);
    claim(*c, id);
    type(*c, id, "exec sleep 60 0<&- 1>&- 2>&-\\n");
    // The session's reader sees the hang-up a moment after the exec; keystrokes until then go to
    // the terminal.
    std::optional<std::string> refused;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!refused && std::chrono::steady_clock::now() < until) {
        type(*c, id, "x");
        refused = c->next_of_type("error", std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(json_field(*refused, "message"), "session " + id + " PTY writer is gone");
}

// A terminal records what it runs: the command and its arguments, an empty list when the request
// gave none.
TEST_F(SessionE2e, OpenTerminalRecordsItsCommandAndArguments) {
    auto c = connect();
    struct Case {
        std::string args_field, args_json;
        std::vector<std::string> args;
    };
    for (const auto& k : std::vector<Case>{{"", "[]", {}},
                                           {R"(,"args":null)", "[]", {}},
                                           {R"(,"args":["-c","sleep 30"])", R"(["-c","sleep 30"])", {"-c", "sleep 30"}}}) {
        SCOPED_TRACE(k.args_field);
        c->send_text(R"({"type":"open_terminal","working_dir":)" + toml_quoted(dir_->path().string()) +
                     R"(,"command":"/bin/sh")" + k.args_field + "}");
        auto opened = c->next_of_type("terminal_opened");
        ASSERT_TRUE(opened);
        EXPECT_NE(opened->find(R"("kind":{"type":"shell","command":"/bin/sh","args":)" + k.args_json + "}"), std::string::npos)
            << *opened;
        const auto reply = wire::deserialize_server_message(*opened);
        const auto& info = reply.get_if<wire::server_message::TerminalOpened>()->session;
        const auto* shell = info.kind.get_if<wire::terminal_kind::Shell>();
        ASSERT_TRUE(shell);
        EXPECT_EQ(shell->args, std::optional(k.args));
        kill(*c, info.id.to_string());
        ASSERT_TRUE(c->next_of_type("session_killed"));
    }
}

// The daemon runs as it was started, on jemalloc with its compiled-in settings (their background
// thread runs), and the programs it starts get the environment it was given.
TEST_F(SessionE2e, DaemonRunsOnItsAllocatorAndItsProgramsGetTheEnvironmentItWasGiven) {
    const std::string proc = "/proc/" + std::to_string(daemon_->pid());
    std::ifstream comm(proc + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "velkd");
    bool purging = false;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
        std::ifstream thread_comm(task.path() / "comm");
        std::string thread;
        std::getline(thread_comm, thread);
        purging = purging || thread.rfind("jemalloc_bg_thd", 0) == 0;
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build runs on the sanitizer's allocator instead.
    EXPECT_FALSE(purging);
#else
    EXPECT_TRUE(purging);
#endif

    auto c = connect("env");
    const auto id = new_shell(*c, "env");
    subscribe(*c, id, std::nullopt);
    claim(*c, id);
    type(*c, id, "echo tunables=${GLIBC_TUNABLES-none},marker=${VELKD_GIVEN_GLIBC_TUNABLES-none}.\\n");
    const char* given = std::getenv("GLIBC_TUNABLES");
    EXPECT_TRUE(output_contains(*c, id, "tunables=" + std::string(given ? given : "none") + ",marker=none."));
    kill(*c, id);
}

TEST_F(SessionE2e, ResubscribeReplaysMissedFramesOnceOrAsksForResync) {
    auto a = connect();
    const auto id = new_shell(*a, "replay");
    subscribe(*a, id, 0);
    claim(*a, id);
    std::uint64_t mark = 0;
    type(*a, id, "echo first-$((1+1))\\n");
    ASSERT_TRUE(output_contains(*a, id, "first-2", &mark));
    a->close();

    auto b = connect();
    auto watcher = connect("watcher");  // reads history; b itself must not, or its replay is filtered
    claim(*b, id);
    type(*b, id, "echo missed-$((3+4))\\n");
    ASSERT_TRUE(wait_until([&] {
        watcher->send_text(R"({"type":"get_session_history","session_id":")" + id + R"(","limit":100})");
        auto h = watcher->next_of_type("session_history");
        return h && h->find("missed-7") != std::string::npos;
    }));
    subscribe(*b, id, mark);
    std::uint64_t seq = mark;
    EXPECT_TRUE(output_contains(*b, id, "missed-7", &seq));  // seq strictly grows: no frame twice

    // Push the ring past its size, then ask from the very start: a resync answer.
    type(*b, id, "head -c 6000000 /dev/zero | tr '\\\\0' x; echo; echo flood-$((5*5))\\n");
    // Through the history: a client lagging under a loaded machine may be skipped past it live.
    ASSERT_TRUE(wait_until([&] {
        watcher->send_text(R"({"type":"get_session_history","session_id":")" + id + R"(","limit":100})");
        auto h = watcher->next_of_type("session_history");
        return h && h->find("flood-25") != std::string::npos;
    }, std::chrono::seconds(90)));
    subscribe(*b, id, 1);
    auto resync = b->next_of_type("resync_required");
    ASSERT_TRUE(resync);
    EXPECT_EQ(json_field(*resync, "session_id"), id);
    kill(*b, id);
}

TEST_F(SessionE2e, SlowClientGetsLagNoticeWhileOthersKeepUp) {
    auto fast = connect("fast");
    auto slow = connect("slow");
    const auto id = new_shell(*fast, "lag");
    subscribe(*fast, id, std::nullopt);
    subscribe(*slow, id, std::nullopt);
    claim(*fast, id);
    slow->pause_reading(true);
    type(*fast, id, "i=0; while [ $i -lt 200 ]; do head -c 400000 /dev/zero | tr '\\\\000' '\\\\132'; i=$((i+1)); done; echo done-$((6*7))\\n");
    // The client that reads gets every byte and is never told it lags: only the stalled one is.
    std::size_t z = 0;
    std::string tail;
    while (tail.find("done-42") == std::string::npos) {
        auto f = fast->next([](const WsFrame& f) { return f.binary; }, std::chrono::seconds(120));
        ASSERT_TRUE(f) << "fast reader stopped after " << z << " bytes";
        auto out = parse_output_frame(*f);
        if (!out || out->session_id != id) continue;
        z += static_cast<std::size_t>(std::count(out->bytes.begin(), out->bytes.end(), 'Z'));
        tail = (tail + out->bytes).substr(tail.size() + out->bytes.size() > 32 ? tail.size() + out->bytes.size() - 32 : 0);
    }
    EXPECT_EQ(z, 200u * 400000u);
    EXPECT_EQ(fast->count_of_type("client_notice"), 0u);
    slow->pause_reading(false);
    auto notice = slow->next_of_type("client_notice", std::chrono::seconds(60));
    ASSERT_TRUE(notice);
    EXPECT_EQ(json_field(*notice, "code"), "output_lagged");
    kill(*fast, id);
}

// A busy session followed by several clients that all keep up: each gets every byte, none is
// told it lags, and the history capture skips none of it.
TEST_F(SessionE2e, BusySessionReachesEveryReaderWholeAndHistoryKeepsEveryLine) {
    constexpr std::size_t kBytes = 6000000;  // well past the broadcast ring of 1024 reads
    auto owner = connect("owner");
    const auto id = new_shell(*owner, "fan-out");
    std::vector<std::unique_ptr<WsTestClient>> readers;
    // More readers than the daemon has connection contexts (one a core), so some share one and
    // are woken together.
    const unsigned reader_count = std::max(8u, std::thread::hardware_concurrency() + 2);
    for (unsigned i = 0; i < reader_count; ++i) {
        readers.push_back(connect("reader"));
        subscribe(*readers.back(), id, std::nullopt);
    }
    claim(*owner, id);
    type(*owner, id, "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\\\000' '\\\\132'; echo; echo fanned-$((6*6))\\n");
    for (auto& r : readers) {
        std::size_t z = 0;
        std::string tail;
        bool done = false;
        while (!done) {
            auto f = r->next([](const WsFrame& f) { return f.binary; }, std::chrono::seconds(60));
            ASSERT_TRUE(f) << "reader stopped after " << z << " bytes";
            auto out = parse_output_frame(*f);
            if (!out) continue;
            z += static_cast<std::size_t>(std::count(out->bytes.begin(), out->bytes.end(), 'Z'));
            tail = (tail + out->bytes).substr(tail.size() + out->bytes.size() > 32 ? tail.size() + out->bytes.size() - 32 : 0);
            done = tail.find("fanned-36") != std::string::npos;
        }
        EXPECT_EQ(z, kBytes);
        EXPECT_EQ(r->count_of_type("client_notice"), 0u);
    }
    // The capture reached the end of the flood without skipping any of it.
    ASSERT_TRUE(wait_until([&] {
        owner->send_text(R"({"type":"get_session_history","session_id":")" + id + R"(","limit":10})");
        auto h = owner->next_of_type("session_history");
        return h && h->find("fanned-36") != std::string::npos;
    }));
    EXPECT_EQ(daemon_->stderr_text().find("output capture lagged"), std::string::npos);
    kill(*owner, id);
}

TEST_F(SessionE2e, HistoryComesBackInChunksAndExportHasItsHeader) {
    auto a = connect();
    const auto id = new_shell(*a, "build api docs");
    subscribe(*a, id, std::nullopt);
    claim(*a, id);
    type(*a, id, "seq 1 2500; echo end-$((2*3))\\n");
    ASSERT_TRUE(output_contains(*a, id, "end-6"));

    ASSERT_TRUE(wait_until([&] {
        a->send_text(R"({"type":"get_session_history","session_id":")" + id + R"(","limit":10})");
        auto h = a->next_of_type("session_history");
        return h && h->find("end-6") != std::string::npos;
    }));
    a->send_text(R"({"type":"get_session_history","session_id":")" + id + R"(","tail_rows":2500})");
    std::vector<std::size_t> sizes;
    std::vector<std::string> more;
    for (int i = 0; i < 3; ++i) {
        auto h = a->next_of_type("session_history");
        ASSERT_TRUE(h);
        auto start = h->find("\"lines\":[");
        auto end = h->find("]", start);
        auto body = h->substr(start + 9, end - start - 9);
        sizes.push_back(body.empty() ? 0 : std::count(body.begin(), body.end(), '"') / 2);
        more.push_back(json_field(*h, "more").value_or("?"));
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(more, (std::vector<std::string>{"true", "true", "false"}));

    a->send_text(R"({"type":"export_session","session_id":")" + id + R"("})");
    auto exported = a->next_of_type("session_export");
    ASSERT_TRUE(exported);
    EXPECT_TRUE(std::regex_match(json_field(*exported, "filename").value_or(""),
                                 std::regex(R"(build-api-docs_\d{4}-\d{2}-\d{2}\.txt)")));
    const auto content = json_field(*exported, "content").value_or("");
    EXPECT_TRUE(content.starts_with("Session: " + id + "\nName: build api docs\nCreated: ")) << content.substr(0, 200);
    EXPECT_NE(content.find(" UTC\nWorking Dir: "), std::string::npos);
    kill(*a, id);
}

// The record's own fields: each change reaches the other clients, an unchanged attention state
// announces nothing, and what is stored follows.
// Typing in a project's session marks the project active, at most once in 30 seconds; the
// keystrokes in between still reach the terminal.
TEST_F(SessionE2e, TypingMarksTheSessionsProjectActiveOnceIn30Seconds) {
    auto a = connect("a");
    const auto work = dir_->path() / "typed-project";
    std::filesystem::create_directories(work);
    a->send_text(R"({"type":"create_project","name":"typed","working_dir":")" + work.string() + R"("})");
    auto created = a->next_of_type("project_created", std::chrono::seconds(60));
    ASSERT_TRUE(created);
    const auto project_id = json_field(json_member(*created, "project").value_or(""), "id");
    ASSERT_TRUE(project_id);
    const auto id = new_shell(*a, "typed", std::make_pair(*project_id, work));
    ASSERT_FALSE(id.empty());
    subscribe(*a, id, 0);
    claim(*a, id);

    type(*a, id, "echo first-$((1+1))\\n");
    EXPECT_TRUE(output_contains(*a, id, "first-2"));
    auto touched = a->next_of_type("project_updated");
    ASSERT_TRUE(touched);
    EXPECT_NE(touched->find(*project_id), std::string::npos) << *touched;
    EXPECT_NE(touched->find("\"last_active\""), std::string::npos) << *touched;

    type(*a, id, "echo second-$((1+2))\\n");
    EXPECT_TRUE(output_contains(*a, id, "second-3"));
    EXPECT_EQ(a->count_of_type("project_updated"), 0u);
    kill(*a, id);
}

TEST_F(SessionE2e, RenameTagsAndAttentionReachEveryClient) {
    auto a = connect("a");
    auto b = connect("b");
    const auto id = new_shell(*a, "before");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(b->next_of_type("session_created"));
    // The next push of `type` about this session that contains `needle`.
    auto next_with = [&](WsTestClient& c, const std::string& type, const std::string& needle) {
        auto f = c.next(
            [&](const WsFrame& f) {
                return !f.binary && json_field(f.data, "type") == type && f.data.find(id) != std::string::npos &&
                       f.data.find(needle) != std::string::npos;
            },
            std::chrono::seconds(30));
        return f ? std::optional<std::string>(f->data) : std::nullopt;
    };

    a->send_text(R"({"type":"rename_session","session_id":")" + id + R"(","name":"after"})");
    EXPECT_TRUE(next_with(*a, "session_updated", R"("name":"after")"));
    EXPECT_TRUE(next_with(*b, "session_updated", R"("name":"after")"));

    a->send_text(R"({"type":"tag_session","session_id":")" + id + R"(","tags":["x","y"]})");
    EXPECT_TRUE(next_with(*a, "session_tags_updated", R"("tags":["x","y"])"));

    const std::string ask = R"({"type":"set_session_attention","session_id":")" + id +
                            R"(","waiting":true,"reason":"permission","prompt":"  Allow rm?  "})";
    a->send_text(ask);
    auto waiting = next_with(*b, "session_updated", R"("awaiting_input":true)");
    ASSERT_TRUE(waiting);
    EXPECT_NE(waiting->find(R"("attention_prompt":"  Allow rm?  ")"), std::string::npos) << *waiting;
    EXPECT_NE(waiting->find(R"("tags":["x","y"])"), std::string::npos) << *waiting;
    // The same state again is no change: the next record b sees is the later rename.
    a->send_text(ask);
    a->send_text(R"({"type":"rename_session","session_id":")" + id + R"(","name":"later"})");
    auto next = next_with(*b, "session_updated", "");
    ASSERT_TRUE(next);
    EXPECT_NE(next->find(R"("name":"later")"), std::string::npos) << *next;

    auto notification = [&](bool want) {
        return wait_until(
            [&] {
                a->send_text(R"({"type":"get_notifications","since_ms":0})");
                auto n = a->next_of_type("notifications");
                bool present = n && n->find(R"("title":"Session needs permission","body":"Allow rm?")") != std::string::npos;
                return present == want;
            },
            std::chrono::seconds(30));
    };
    EXPECT_TRUE(notification(true));
    a->send_text(R"({"type":"set_session_attention","session_id":")" + id +
                 R"(","waiting":false,"reason":"permission","prompt":"x"})");
    auto cleared = next_with(*b, "session_updated", R"("awaiting_input":false)");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->find("attention_prompt"), std::string::npos) << *cleared;
    EXPECT_TRUE(notification(false));

    // (Each connection was sent the list when it connected.)
    a->send_text(R"({"type":"list_sessions"})");
    EXPECT_TRUE(next_with(*a, "session_list", R"("name":"later")"));

    a->send_text(R"({"type":"rename_session","session_id":"0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f","name":"none"})");
    EXPECT_TRUE(a->next_of_type("error"));
    kill(*a, id);
}

}  // namespace
}  // namespace velk::test
