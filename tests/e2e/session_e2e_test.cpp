// A real velkd on loopback, driven over /ws like a client: session creation, output streaming,
// input with claims, resize, kill, replay after a reconnect, slow clients, history and export.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>

#include "daemon/rpc/outbound.hpp"
#include "daemon/sessions/output_capture.hpp"
#include "daemon/sessions/session_streams.hpp"
#include "e2e/session_e2e_fixture.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Kind = wire::ServerMessage::Kind;

const wire::ClientMessage kListEverySession{wire::ClientMessage::Kind::ListSessions};

// What a client got of a flood of 'Z's: how many, and whether a terminal reset came among them.
struct FloodSeen {
    std::size_t z = 0;
    bool reset = false;
};
// Reads `c`'s output of session `id` until `marker`; nothing when it stops first.
std::optional<FloodSeen> read_flood(TypedClient& c, const Uuid& id, const std::string& marker) {
    FloodSeen seen;
    std::string tail;
    while (tail.find(marker) == std::string::npos) {
        auto f = c.frames().next([](const WsFrame& f) { return f.binary; }, std::chrono::seconds(120));
        if (!f) return std::nullopt;
        auto out = parse_output_frame(*f);
        if (!out || out->session_id != id.to_string()) continue;
        seen.z += static_cast<std::size_t>(std::count(out->bytes.begin(), out->bytes.end(), 'Z'));
        seen.reset = seen.reset || out->bytes.find(sessions::kTerminalResetPrefix) != std::string::npos;
        tail =
            (tail + out->bytes).substr(tail.size() + out->bytes.size() > 32 ? tail.size() + out->bytes.size() - 32 : 0);
    }
    return seen;
}

// One new shell session and two clients that view it: `fast` claims it and reads all the while,
// `slow` (with a small receive buffer) is the one a test stops.
struct TwoViewers {
    std::unique_ptr<TypedClient> fast;
    std::unique_ptr<TypedClient> slow;
    Uuid id;
    std::optional<FloodSeen> read_until(TypedClient& c, const std::string& marker) const {
        return read_flood(c, id, marker);
    }
};

class SessionE2e : public SessionDaemonTest {
protected:
    // `more_readers`: clients besides `fast` that read all the while.
    TwoViewers two_viewers(const std::string& name, std::vector<std::unique_ptr<TypedClient>>* more_readers = nullptr,
                           std::size_t more = 0) {
        TwoViewers v{connect_typed("fast"), connect_typed("slow"), {}};
        v.id = new_shell(*v.fast, name);
        subscribe(*v.fast, v.id, std::nullopt);
        subscribe(*v.slow, v.id, std::nullopt);
        for (std::size_t i = 0; more_readers && i < more; ++i) {
            more_readers->push_back(connect_typed("reader"));
            subscribe(*more_readers->back(), v.id, std::nullopt);
        }
        claim(*v.fast, v.id);
        return v;
    }
};

// The flood shapes: without newlines, and of lines a terminal program writes one at a time.
struct FloodShape {
    const char* name;
    const char* filter;
};
constexpr FloodShape kFloodShapes[] = {{"no newlines", ""}, {"lines", " | fold -w 99"}};

std::string flood_command(std::size_t bytes, const FloodShape& shape, const std::string& marker) {
    return "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\000' '\\132'" + shape.filter + "; echo; echo " +
           marker + "-$((6*7))\n";
}

TEST_F(SessionE2e, SessionLifecycleReachesEveryClientOnce) {
    auto a = connect_typed("a");
    auto b = connect_typed("b");
    const auto id = new_shell(*a, "life");
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(b->next<sm::SessionCreated>());

    subscribe(*a, id, 0);
    ASSERT_TRUE(a->next<sm::PtyResizeBoundary>());

    // Input before a claim is refused for this connection.
    type(*a, id, "echo before\n");
    auto refused = a->next<sm::Error>();
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message.find("session is read-only for this connection"), std::string::npos) << refused->message;

    claim(*a, id);
    std::uint64_t seq = 0;
    type(*a, id, "echo typed-$((40+2))\n");
    EXPECT_TRUE(output_contains(*a, id, "typed-42", &seq));

    // Resize: a new size applies, the same size again is unchanged, zero rows fail.
    auto resize = [&](std::uint16_t cols, std::uint16_t rows) {
        cm::ResizePty m;
        m.session_id = id;
        m.request_id = *Uuid::try_parse("6f1c7d2e-9a4b-4c3d-8e5f-0a1b2c3d4e5f");
        m.rows = rows;
        m.cols = cols;
        a->send(m);
        auto r = a->next<sm::PtyResizeResult>();
        EXPECT_TRUE(r);
        return r.value_or(sm::PtyResizeResult{});
    };
    EXPECT_EQ(resize(91, 27).status, wire::PtyResizeStatus::Applied);
    EXPECT_EQ(resize(91, 27).status, wire::PtyResizeStatus::Unchanged);
    auto zero = resize(91, 0);
    EXPECT_EQ(zero.status, wire::PtyResizeStatus::Failed);
    EXPECT_EQ(zero.message, "PTY dimensions must be non-zero");

    kill(*a, id);
    ASSERT_TRUE(a->next<sm::SessionKilled>());
    ASSERT_TRUE(b->next<sm::SessionKilled>());
    // A later round trip proves nothing else was queued: one create and one kill per client.
    for (auto* c : {a.get(), b.get()}) {
        c->send(kListEverySession);
        ASSERT_TRUE(c->next<sm::SessionList>());
        EXPECT_EQ(c->count(Kind::SessionCreated), 0u);
        EXPECT_EQ(c->count(Kind::SessionKilled), 0u);
    }
}

// A terminal whose program has closed every stream it had is hung up while the program runs on:
// a keystroke for it is refused, by the connection's own loop as by the session's lane.
TEST_F(SessionE2e, AKeystrokeIntoAHungUpTerminalIsRefused) {
    auto c = connect_typed();
    const auto id = new_shell(*c, "hung");
    ASSERT_FALSE(id.is_nil());
    subscribe(*c, id, 0);
    claim(*c, id);
    type(*c, id, "exec sleep 60 0<&- 1>&- 2>&-\n");
    // The session's reader sees the hang-up a moment after the exec; keystrokes until then go to
    // the terminal.
    std::optional<sm::Error> refused;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!refused && std::chrono::steady_clock::now() < until) {
        type(*c, id, "x");
        refused = c->next<sm::Error>({}, std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "session " + id.to_string() + " PTY writer is gone");
}

// A terminal records what it runs: the command and its arguments, an empty list when the request
// gave none. The requests go as text: the test is about the forms of `args` a client may send
// (absent, null, a list), and the codec writes only one of the first two.
TEST_F(SessionE2e, OpenTerminalRecordsItsCommandAndArguments) {
    auto c = connect_typed();
    struct Case {
        std::string args_field;
        std::vector<std::string> args;
    };
    for (const auto& k :
         std::vector<Case>{{"", {}}, {R"(,"args":null)", {}}, {R"(,"args":["-c","sleep 30"])", {"-c", "sleep 30"}}}) {
        SCOPED_TRACE(k.args_field);
        c->frames().send_text(R"({"type":"open_terminal","working_dir":)" + toml_quoted(dir_->path().string()) +
                              R"(,"command":"/bin/sh")" + k.args_field + "}");
        auto opened = c->next<sm::TerminalOpened>();
        ASSERT_TRUE(opened);
        const auto* shell = opened->session.kind.get_if<wire::terminal_kind::Shell>();
        ASSERT_TRUE(shell);
        EXPECT_EQ(shell->command, "/bin/sh");
        EXPECT_EQ(shell->args, std::optional(k.args));
        kill(*c, opened->session.id);
        ASSERT_TRUE(c->next<sm::SessionKilled>());
    }
}

// The daemon runs as it was started, on jemalloc with its compiled-in settings (no thread of the
// allocator's own: the host sampler's returns freed pages), and the programs it starts get the
// environment it was given.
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
    EXPECT_FALSE(purging);
    std::ifstream maps_file(proc + "/maps");
    const std::string maps((std::istreambuf_iterator<char>(maps_file)), std::istreambuf_iterator<char>());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build runs on the sanitizer's allocator instead.
    EXPECT_EQ(maps.find("libjemalloc"), std::string::npos);
#else
    EXPECT_NE(maps.find("libjemalloc"), std::string::npos);
#endif

    auto c = connect_typed("env");
    const auto id = new_shell(*c, "env");
    subscribe(*c, id, std::nullopt);
    claim(*c, id);
    type(*c, id, "echo tunables=${GLIBC_TUNABLES-none},marker=${VELKD_GIVEN_GLIBC_TUNABLES-none}.\n");
    const char* given = std::getenv("GLIBC_TUNABLES");
    EXPECT_TRUE(output_contains(*c, id, "tunables=" + std::string(given ? given : "none") + ",marker=none."));
    kill(*c, id);
}

TEST_F(SessionE2e, ResubscribeReplaysMissedFramesOnceOrAsksForResync) {
    auto a = connect_typed();
    const auto id = new_shell(*a, "replay");
    subscribe(*a, id, 0);
    claim(*a, id);
    std::uint64_t mark = 0;
    type(*a, id, "echo first-$((1+1))\n");
    ASSERT_TRUE(output_contains(*a, id, "first-2", &mark));
    a->frames().close();

    auto b = connect_typed();
    auto watcher = connect_typed("watcher");  // reads history; b itself must not, or its replay is filtered
    claim(*b, id);
    type(*b, id, "echo missed-$((3+4))\n");
    ASSERT_TRUE(wait_until([&] { return history_holds(*watcher, id, "missed-7", 100); }));
    subscribe(*b, id, mark);
    std::uint64_t seq = mark;
    EXPECT_TRUE(output_contains(*b, id, "missed-7", &seq));  // seq strictly grows: no frame twice

    // Push the ring past its size, then ask from the very start: a resync answer.
    type(*b, id, "head -c 6000000 /dev/zero | tr '\\0' x; echo; echo flood-$((5*5))\n");
    // Through the history: a client lagging under a loaded machine may be skipped past it live.
    ASSERT_TRUE(wait_until([&] { return history_holds(*watcher, id, "flood-25", 100); }, std::chrono::seconds(90)));
    subscribe(*b, id, 1);
    auto resync = b->next<sm::ResyncRequired>();
    ASSERT_TRUE(resync);
    EXPECT_EQ(resync->session_id, id);
    kill(*b, id);
}

TEST_F(SessionE2e, SlowClientGetsLagNoticeWhileOthersKeepUp) {
    auto v = two_viewers("lag");
    v.slow->frames().pause_reading(true);
    type(*v.fast, v.id,
         "i=0; while [ $i -lt 200 ]; do head -c 400000 /dev/zero | tr '\\000' '\\132'; i=$((i+1)); done; echo "
         "done-$((6*7))\n");
    // The client that reads gets every byte and is never told it lags: only the stalled one is.
    auto fast_seen = v.read_until(*v.fast, "done-42");
    ASSERT_TRUE(fast_seen) << "the reading client stopped";
    EXPECT_EQ(fast_seen->z, 200u * 400000u);
    EXPECT_EQ(v.fast->count(Kind::ClientNotice), 0u);
    v.slow->frames().pause_reading(false);
    auto notice = v.slow->next<sm::ClientNotice>({}, std::chrono::seconds(60));
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->notice.code, wire::NoticeCode::OutputLagged);
    kill(*v.fast, v.id);
}

// A client that stops reading during a flood far larger than anything the daemon keeps holds
// no more of it than the ring and its queues: the daemon's peak stays that close to what it used
// before, the reading client gets every byte, the stopped one, reading again, is told it lags
// and gets the end of the flood, and once the session has ended the daemon uses what it did
// before. Shapes: a flood without newlines, and one of lines.
TEST_F(SessionE2e, AClientThatStopsReadingHoldsNoMoreOfAFloodThanTheRingAndItsQueues) {
    constexpr std::size_t kBytes = 120000000;
    // Past the ring: what the broadcast holds for the stopped client (its bound, its slack in
    // bytes and in slots), each client's queues (what waits for its socket and one turn of its
    // loop), the history's backlog, and room for the allocator's own and the terminal's reads.
    constexpr long kMarginKb =
        static_cast<long>(sessions::kOutputBroadcastMaxBytes + sessions::kOutputViewerSlackBytes +
                          sessions::kOutputViewerSlackChunks * BroadcastSender<sessions::OutputChunk>::slot_bytes() +
                          2 * 2 * rpc::kOutboundBytePauseAt + sessions::kStoreBacklogBytes) /
            1024 +
        8 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's allocator keeps what is freed aside a while: the daemon's figures are its.
    constexpr bool kOwnAllocator = false;
#else
    constexpr bool kOwnAllocator = true;
#endif
    for (const FloodShape& shape : kFloodShapes) {
        SCOPED_TRACE(shape.name);
        auto v = two_viewers("stopped");
        auto flood = [&](std::size_t bytes, const std::string& marker) {
            type(*v.fast, v.id, flood_command(bytes, shape, marker));
            return marker + "-42";
        };
        // What a flood takes once (its code, its threads' first buffers) is taken before the count.
        const auto warm = flood(2000000, "warm");
        ASSERT_TRUE(v.read_until(*v.fast, warm));
        ASSERT_TRUE(v.read_until(*v.slow, warm));
        const int pid = daemon_->pid();
        const long idle_kb = process_status_kb(pid, "VmRSS");
        {
            std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
            clear << "5";  // the peak starts again from here
        }
        ASSERT_LE(process_status_kb(pid, "VmHWM"), idle_kb + 1024);

        v.slow->frames().pause_reading(true);
        const auto done = flood(kBytes, "flooded");
        auto fast_seen = v.read_until(*v.fast, done);
        ASSERT_TRUE(fast_seen) << "the reading client stopped";
        EXPECT_EQ(fast_seen->z, kBytes);
        EXPECT_EQ(v.fast->count(Kind::ClientNotice), 0u);
        const long peak_kb = process_status_kb(pid, "VmHWM");
        if (kOwnAllocator) {
            EXPECT_LT(peak_kb - idle_kb, static_cast<long>(sessions::kRingMaxBytes / 1024) + kMarginKb)
                << "peak " << peak_kb << " kB, " << idle_kb << " kB before the flood";
        }

        v.slow->frames().pause_reading(false);
        auto slow_seen = v.read_until(*v.slow, done);
        ASSERT_TRUE(slow_seen) << "the client that stopped never got the end of the flood";
        EXPECT_TRUE(slow_seen->z == kBytes || slow_seen->reset) << slow_seen->z << " bytes, no reset";
        auto notice = v.slow->next<sm::ClientNotice>({}, std::chrono::seconds(60));
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->notice.code, wire::NoticeCode::OutputLagged);

        kill(*v.fast, v.id);
        ASSERT_TRUE(v.fast->next<sm::SessionKilled>());
        if (!kOwnAllocator) continue;
        long ended_kb = 0;
        EXPECT_TRUE(wait_until(
            [&] {
                ended_kb = process_status_kb(pid, "VmRSS");
                return ended_kb * 10 <= idle_kb * 11;
            },
            std::chrono::seconds(30)))
            << ended_kb << " kB once the session ended, " << idle_kb << " kB before its flood";
    }
}

// A client that reads by fits (a phone on a bad link) beside one that reads all the while: the
// reading one gets every byte of each flood while the other has stopped; the other, reading
// again, is told it lags and gets the end of each flood, caught up from the ring or after a
// terminal reset.
TEST_F(SessionE2e, AClientThatReadsByFitsCostsTheOthersNothing) {
    // Far past what the sockets, the queues and the broadcast hold, so the stopped one lags.
    constexpr std::size_t kChunk = 400000, kChunks = 200;
    auto v = two_viewers("fits");
    for (int fit = 1; fit <= 2; ++fit) {
        SCOPED_TRACE("fit " + std::to_string(fit));
        const std::string marker = "fit-done-" + std::to_string(fit * 11);
        v.slow->frames().pause_reading(true);
        type(*v.fast, v.id,
             "i=0; while [ $i -lt " + std::to_string(kChunks) + " ]; do head -c " + std::to_string(kChunk) +
                 " /dev/zero | tr '\\000' '\\132'; i=$((i+1)); done; echo; echo fit-done-$((" + std::to_string(fit) +
                 "*11))\n");
        auto fast_seen = v.read_until(*v.fast, marker);
        ASSERT_TRUE(fast_seen) << "the reading client stopped";
        EXPECT_EQ(fast_seen->z, kChunk * kChunks);
        EXPECT_EQ(v.fast->count(Kind::ClientNotice), 0u);
        v.slow->frames().pause_reading(false);
        auto slow_seen = v.read_until(*v.slow, marker);
        ASSERT_TRUE(slow_seen) << "the client that stopped never got the end of the flood";
        // Whole, caught up from the ring, or reset where the ring no longer reached.
        EXPECT_TRUE(slow_seen->z == kChunk * kChunks || slow_seen->reset) << slow_seen->z << " bytes, no reset";
        if (fit == 1) {
            auto notice = v.slow->next<sm::ClientNotice>({}, std::chrono::seconds(60));
            ASSERT_TRUE(notice);
            EXPECT_EQ(notice->notice.code, wire::NoticeCode::OutputLagged);
        }
    }
    kill(*v.fast, v.id);
}

// A client that stops reading a moment holds back neither the program nor the others, and
// loses nothing while it stays within the slack: the program writes a flood several times what
// the sockets and queues hold while it has stopped (the readers get all of it and the exit of
// the command before it reads again), and then it gets every byte, with no lag notice. The
// capture skipped none of it either. Shapes: the floods, with one reader and with several. Without
// newlines the flood is past what the socket's buffers hold as well; a flood of lines comes a
// line a chunk, so its slack in chunks is the bound it stays within.
TEST_F(SessionE2e, AClientThatPausesWithinTheSlackHoldsNoOneBackAndLosesNothing) {
    constexpr std::size_t kSlack = sessions::kOutputBroadcastMaxBytes + sessions::kOutputViewerSlackBytes;
    struct Paused {
        FloodShape shape;
        std::size_t bytes;
    };
    for (const auto& [shape, bytes] :
         {Paused{kFloodShapes[0], kSlack * 3 / 4}, Paused{kFloodShapes[1], kSlack * 2 / 5}}) {
        for (const std::size_t more : {std::size_t{0}, std::size_t{2}}) {
            SCOPED_TRACE(std::string(shape.name) + ", readers besides: " + std::to_string(more));
            std::vector<std::unique_ptr<TypedClient>> readers;
            auto v = two_viewers("paused", &readers, more);
            v.slow->frames().pause_reading(true);
            type(*v.fast, v.id, flood_command(bytes, shape, "paused"));
            auto fast_seen = v.read_until(*v.fast, "paused-42");
            ASSERT_TRUE(fast_seen) << "the reading client stopped";
            EXPECT_EQ(fast_seen->z, bytes);
            for (auto& r : readers) {
                auto seen = v.read_until(*r, "paused-42");
                ASSERT_TRUE(seen);
                EXPECT_EQ(seen->z, bytes);
                EXPECT_EQ(r->count(Kind::ClientNotice), 0u);
            }
            v.slow->frames().pause_reading(false);
            auto slow_seen = v.read_until(*v.slow, "paused-42");
            ASSERT_TRUE(slow_seen) << "the paused client never got the end of the flood";
            EXPECT_EQ(slow_seen->z, bytes);
            EXPECT_FALSE(slow_seen->reset);
            EXPECT_EQ(v.slow->count(Kind::ClientNotice), 0u);
            EXPECT_EQ(v.fast->count(Kind::ClientNotice), 0u);
            ASSERT_TRUE(wait_until([&] { return history_holds(*v.fast, v.id, "paused-42", 10); }));
            EXPECT_EQ(daemon_->stderr_text().find("output capture lagged"), std::string::npos);
            kill(*v.fast, v.id);
            ASSERT_TRUE(v.fast->next<sm::SessionKilled>());
        }
    }
}

// A busy session followed by several clients that all keep up: each gets every byte, none is
// told it lags, and the history capture skips none of it.
TEST_F(SessionE2e, BusySessionReachesEveryReaderWholeAndHistoryKeepsEveryLine) {
    constexpr std::size_t kBytes = 6000000;  // well past the broadcast ring of 1024 reads
    auto owner = connect_typed("owner");
    const auto id = new_shell(*owner, "fan-out");
    std::vector<std::unique_ptr<TypedClient>> readers;
    // More readers than the daemon has connection contexts (one a core), so some share one and
    // are woken together.
    const unsigned reader_count = std::max(8u, std::thread::hardware_concurrency() + 2);
    for (unsigned i = 0; i < reader_count; ++i) {
        readers.push_back(connect_typed("reader"));
        subscribe(*readers.back(), id, std::nullopt);
    }
    claim(*owner, id);
    type(*owner, id,
         "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\000' '\\132'; echo; echo fanned-$((6*6))\n");
    for (auto& r : readers) {
        std::size_t z = 0;
        std::string tail;
        bool done = false;
        while (!done) {
            auto f = r->frames().next([](const WsFrame& f) { return f.binary; }, std::chrono::seconds(60));
            ASSERT_TRUE(f) << "reader stopped after " << z << " bytes";
            auto out = parse_output_frame(*f);
            if (!out) continue;
            z += static_cast<std::size_t>(std::count(out->bytes.begin(), out->bytes.end(), 'Z'));
            tail = (tail + out->bytes)
                       .substr(tail.size() + out->bytes.size() > 32 ? tail.size() + out->bytes.size() - 32 : 0);
            done = tail.find("fanned-36") != std::string::npos;
        }
        EXPECT_EQ(z, kBytes);
        EXPECT_EQ(r->count(Kind::ClientNotice), 0u);
    }
    // The capture reached the end of the flood without skipping any of it.
    ASSERT_TRUE(wait_until([&] { return history_holds(*owner, id, "fanned-36", 10); }));
    EXPECT_EQ(daemon_->stderr_text().find("output capture lagged"), std::string::npos);
    kill(*owner, id);
}

// Sessions that flood, each typed into by a connection of its own that then stops reading, beside
// one a client types into all the while: each keystroke of that one is echoed, the flooded
// sessions take what is typed into them during their flood and after it, and a client that reads
// a flooded session all the while gets every byte of it, in order.
TEST_F(SessionE2e, TypingBesideFloodingSessionsIsEchoedAndTheFloodsLoseNothing) {
    constexpr std::size_t kBytes = 4000000;
    constexpr int kFloods = 3;
    std::vector<std::unique_ptr<TypedClient>> typists;
    std::vector<Uuid> flooded;
    for (int i = 0; i < kFloods; ++i) {
        typists.push_back(connect_typed("typist"));
        flooded.push_back(new_shell(*typists.back(), "flood-" + std::to_string(i)));
        subscribe(*typists.back(), flooded.back(), std::nullopt);
        claim(*typists.back(), flooded.back());
    }
    auto reader = connect_typed("reader");
    subscribe(*reader, flooded[0], std::nullopt);
    auto operator_client = connect_typed("operator");
    const auto typed = new_shell(*operator_client, "typed");
    subscribe(*operator_client, typed, std::nullopt);
    claim(*operator_client, typed);
    for (int i = 0; i < kFloods; ++i) {
        type(*typists[i], flooded[i],
             "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\000' '\\132'; read x; echo; echo got-$x\r");
        typists[i]->frames().pause_reading(true);
    }
    // Typed during the floods, each keystroke after the last one's echo.
    for (char c : std::string("echoedwhilefloods")) {
        type(*operator_client, typed, std::string(1, c));
        ASSERT_TRUE(output_contains(*operator_client, typed, std::string(1, c), nullptr, std::chrono::seconds(60)))
            << "no echo of " << c;
    }
    for (int i = 0; i < kFloods; ++i) type(*typists[i], flooded[i], "line" + std::to_string(i) + "\r");
    const auto seen = read_flood(*reader, flooded[0], "got-line0");
    ASSERT_TRUE(seen) << "the flood stopped";
    EXPECT_EQ(seen->z, kBytes);
    EXPECT_FALSE(seen->reset);
    // Each flooded session took its line, and the typed one still echoes.
    for (int i = 0; i < kFloods; ++i)
        EXPECT_TRUE(
            wait_until([&] { return history_holds(*operator_client, flooded[i], "got-line" + std::to_string(i), 20); },
                       std::chrono::seconds(60)));
    type(*operator_client, typed,
         "\x15"
         "echo after-$((6*7))\r");
    EXPECT_TRUE(output_contains(*operator_client, typed, "after-42"));
    for (int i = 0; i < kFloods; ++i) kill(*operator_client, flooded[i]);
    kill(*operator_client, typed);
}

TEST_F(SessionE2e, HistoryComesBackInChunksAndExportHasItsHeader) {
    auto a = connect_typed();
    const auto id = new_shell(*a, "build api docs");
    subscribe(*a, id, std::nullopt);
    claim(*a, id);
    type(*a, id, "seq 1 2500; echo end-$((2*3))\n");
    ASSERT_TRUE(output_contains(*a, id, "end-6"));

    ASSERT_TRUE(wait_until([&] { return history_holds(*a, id, "end-6", 10); }));
    cm::GetSessionHistory all;
    all.session_id = id;
    all.tail_rows = 2500;
    a->send(all);
    std::vector<std::size_t> sizes;
    std::vector<bool> more;
    for (int i = 0; i < 3; ++i) {
        auto h = a->next<sm::SessionHistory>();
        ASSERT_TRUE(h);
        sizes.push_back(h->lines.size());
        more.push_back(h->more);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));

    a->send(cm::ExportSession{id});
    auto exported = a->next<sm::SessionExport>();
    ASSERT_TRUE(exported);
    EXPECT_TRUE(std::regex_match(exported->filename, std::regex(R"(build-api-docs_\d{4}-\d{2}-\d{2}\.txt)")))
        << exported->filename;
    const auto& content = exported->content;
    EXPECT_TRUE(content.starts_with("Session: " + id.to_string() + "\nName: build api docs\nCreated: "))
        << content.substr(0, 200);
    EXPECT_NE(content.find(" UTC\nWorking Dir: "), std::string::npos);
    kill(*a, id);
}

// Typing in a project's session marks the project active, at most once in 30 seconds; the
// keystrokes in between still reach the terminal.
TEST_F(SessionE2e, TypingMarksTheSessionsProjectActiveOnceIn30Seconds) {
    auto a = connect_typed("a");
    const auto work = dir_->path() / "typed-project";
    std::filesystem::create_directories(work);
    cm::CreateProject project;
    project.name = "typed";
    project.working_dir = work.string();
    a->send(project);
    auto created = a->next<sm::ProjectCreated>({}, std::chrono::seconds(60));
    ASSERT_TRUE(created);
    const Uuid project_id = created->project.id;
    const auto id = new_shell(*a, "typed", std::make_pair(project_id, work));
    ASSERT_FALSE(id.is_nil());
    subscribe(*a, id, 0);
    claim(*a, id);

    type(*a, id, "echo first-$((1+1))\n");
    EXPECT_TRUE(output_contains(*a, id, "first-2"));
    auto touched = a->next<sm::ProjectUpdated>();
    ASSERT_TRUE(touched);
    EXPECT_EQ(touched->project.id, project_id);
    EXPECT_TRUE(touched->project.last_active);

    type(*a, id, "echo second-$((1+2))\n");
    EXPECT_TRUE(output_contains(*a, id, "second-3"));
    EXPECT_EQ(a->count(Kind::ProjectUpdated), 0u);
    kill(*a, id);
}

// The record's own fields: each change reaches the other clients, an unchanged attention state
// announces nothing, and what is stored follows.
TEST_F(SessionE2e, RenameTagsAndAttentionReachEveryClient) {
    auto a = connect_typed("a");
    auto b = connect_typed("b");
    const auto id = new_shell(*a, "before");
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(b->next<sm::SessionCreated>());
    // The next record of this session `c` is pushed for which `holds` is true.
    auto next_record = [&](TypedClient& c, const std::function<bool(const wire::SessionInfo&)>& holds) {
        auto m = c.next<sm::SessionUpdated>(
            [&](const sm::SessionUpdated& m) { return m.session.id == id && holds(m.session); });
        return m ? std::optional(m->session) : std::nullopt;
    };
    auto named = [](const std::string& name) { return [name](const wire::SessionInfo& s) { return s.name == name; }; };
    const std::vector<std::string> tags{"x", "y"};

    a->send(cm::RenameSession{id, "after"});
    EXPECT_TRUE(next_record(*a, named("after")));
    EXPECT_TRUE(next_record(*b, named("after")));

    a->send(cm::TagSession{id, tags});
    EXPECT_TRUE(a->next<sm::SessionTagsUpdated>(
        [&](const sm::SessionTagsUpdated& m) { return m.session_id == id && m.tags == tags; }));

    cm::SetSessionAttention ask;
    ask.session_id = id;
    ask.waiting = true;
    ask.reason = "permission";
    ask.prompt = "  Allow rm?  ";
    a->send(ask);
    auto waiting = next_record(*b, [](const wire::SessionInfo& s) { return s.awaiting_input; });
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->attention_prompt, "  Allow rm?  ");
    EXPECT_EQ(waiting->tags, tags);
    // The same state again is no change: the next record b sees is the later rename.
    a->send(ask);
    a->send(cm::RenameSession{id, "later"});
    auto next = next_record(*b, [](const wire::SessionInfo&) { return true; });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->name, "later");

    auto notification = [&](bool want) {
        return wait_until(
            [&] {
                a->send(cm::GetNotifications{0});
                auto n = a->next<sm::Notifications>();
                bool present =
                    n && std::any_of(n->items.begin(), n->items.end(), [](const wire::NotificationRecord& r) {
                        return r.title == "Session needs permission" && r.body == "Allow rm?";
                    });
                return present == want;
            },
            std::chrono::seconds(30));
    };
    EXPECT_TRUE(notification(true));
    cm::SetSessionAttention clear = ask;
    clear.waiting = false;
    clear.prompt = "x";
    a->send(clear);
    auto cleared = next_record(*b, [](const wire::SessionInfo& s) { return !s.awaiting_input; });
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->attention_prompt) << *cleared->attention_prompt;
    EXPECT_TRUE(notification(false));

    // (Each connection was sent the list when it connected.)
    a->send(kListEverySession);
    EXPECT_TRUE(a->next<sm::SessionList>([&](const sm::SessionList& l) {
        return std::any_of(l.sessions.begin(), l.sessions.end(),
                           [&](const wire::SessionInfo& s) { return s.id == id && s.name == "later"; });
    }));

    a->send(cm::RenameSession{*Uuid::try_parse("0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f"), "none"});
    EXPECT_TRUE(a->next<sm::Error>());
    kill(*a, id);
}

}  // namespace
}  // namespace velk::test
