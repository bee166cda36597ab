// Structured agent sessions against a real velkd on loopback, with the stand-in agent:
//   - agent events per second from one agent turn that streams N events, as 1 and 10
//     subscribed clients (reading at the same time) receive them;
//   - the latency of a short turn as a client sees it (input sent to result received), next to
//     the same turn against the stand-in alone over its pipes: the difference is what the
//     daemon adds per turn.
// Figures are printed; nothing is asserted.
//
// Usage: velk_bench_agent_stream [--events N=20000] [--turns N=50]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"

using namespace velk::test;
using Clock = std::chrono::steady_clock;

namespace {

// Measures one velkd from outside and prints the figures. main starts the daemon in a temporary
// directory, then runs two measurements against it: events_per_second times a long turn through
// one owner connection and several reader threads, and direct_turns and daemon_turns time the same
// short turns without and with the daemon. The small helpers above them each send one JSON message
// and, where a reply matters, wait for it. frames_until ends each turn seen through the daemon by
// finding its result line, so the clocks stop on received output. Each measurement runs an untimed
// start-up step first.
const std::string kToken = "bench-token";
const std::string kStandIn = std::string(VELK_SOURCE_DIR) + "/tests/agents/stand_in_agent.py";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes its own copy because it sorts. With an even count it returns the upper of the two middle
// values: 50 samples give index 25, the 26th smallest. No samples give 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // 50 samples at p = 0.9 give index 45, the 46th smallest. The cap matters at p = 1, where the
    // product equals the size and would index one past the end.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Starts an agent session and returns its id. The directory is spliced into the JSON as it is, so
// it must hold nothing that JSON would escape.
std::string new_agent(WsTestClient& c, const std::string& dir) {
    c.send_text(R"({"type":"new_session","working_dir":")" + dir + R"(","mode":"sdk","provider":"claude","command":")" +
                kStandIn + R"("})");
    auto created = c.next_of_type("session_created", std::chrono::seconds(60));
    if (!created) throw std::runtime_error("no session_created");
    // The 6 skips the needle itself, and the 36 characters after it are taken as the id. The
    // needle's opening quote keeps it from matching inside a key such as "session_id".
    return created->substr(created->find("\"id\":\"") + 6, 36);
}

void subscribe(WsTestClient& c, const std::string& id) {
    c.send_text(R"({"type":"subscribe_output","session_id":")" + id + "\"}");
    if (!c.next_of_type("attached")) throw std::runtime_error("no attached");
}

void claim(WsTestClient& c, const std::string& id) {
    c.send_text(R"({"type":"claim_session","session_id":")" + id +
                R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    c.next_of_type("session_updated");
}

void send_input(WsTestClient& c, const std::string& id, const std::string& text) {
    c.send_text(R"({"type":"send_input","session_id":")" + id + R"(","input":")" + text + R"("})");
}

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    // Resuming one character after a match also counts overlapping ones: "aa" is found twice in
    // "aaa".
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// Agent lines of the session received until one contains `needle`; returns how many there were.
// Neighbouring lines may share one output frame; every stand-in line starts with {"type":.
std::optional<std::size_t> frames_until(WsTestClient& c, const std::string& id, const std::string& needle) {
    std::size_t n = 0;
    const auto until = Clock::now() + std::chrono::seconds(30);
    // The deadline is tested only between waits, and one wait may take 5 s, so the call can run
    // somewhat past 30 s.
    while (Clock::now() < until) {
        auto f = c.next([](const WsFrame& f) { return f.binary; }, std::chrono::seconds(5));
        if (!f) continue;
        auto out = parse_output_frame(*f);
        // Output of another session on the same connection is skipped and not counted.
        if (!out || out->session_id != id) continue;
        n += count_of(out->bytes, "\"session_id\":\"");
        // The count covers the whole frame, so lines sharing a frame with the needle are included
        // even if they follow it.
        if (out->bytes.find(needle) != std::string::npos) return n;
    }
    return std::nullopt;
}

void events_per_second(int port, const std::string& dir, int clients, int events) {
    auto owner = std::make_unique<WsTestClient>(port, kToken, "owner");
    const std::string id = new_agent(*owner, dir);
    claim(*owner, id);
    // Readers subscribe before any input is sent, and each must finish the warm-up turn below, so
    // its lines are consumed before the burst is timed.
    std::vector<std::unique_ptr<WsTestClient>> readers;
    for (int i = 0; i < clients; ++i) {
        readers.push_back(std::make_unique<WsTestClient>(port, kToken, "reader"));
        subscribe(*readers.back(), id);
    }
    // Warm-up turn: the agent process starts.
    send_input(*owner, id, "warm");
    for (auto& r : readers) frames_until(*r, id, "\"result\":\"done: warm\"");

    // All readers share this one start, taken before the input is sent, so their times include the
    // request's way to the agent.
    const auto start = Clock::now();
    send_input(*owner, id, "burst " + std::to_string(events));
    // Sized before the threads start: each thread writes only its own element, and the results are
    // read after the joins, so no lock is needed.
    std::vector<double> secs(readers.size());
    std::vector<std::size_t> counts(readers.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        threads.emplace_back([&, i] {
            // The needle has no closing quote, so it matches whatever follows "burst" in the
            // result.
            auto n = frames_until(*readers[i], id, "\"result\":\"done: burst");
            // Zero marks a reader that timed out; the stuck count and the loop over the results
            // both rely on it.
            counts[i] = n.value_or(0);
            secs[i] = ms_since(start) / 1000.0;
        });
    }
    for (auto& t : threads) t.join();
    std::size_t lag_notices = 0;
    for (auto& r : readers) lag_notices += r->count_of_type("output_lagged") + r->count_of_type("resync_required");
    // A client that fell behind may never see the turn's last line: its fan-in replays missed
    // output only when the session prints again, and an agent that has finished prints nothing.
    const auto stuck = std::count(counts.begin(), counts.end(), std::size_t{0});
    if (stuck)
        std::printf("  %ld of %d clients did not receive the turn's last line within 30 s\n", static_cast<long>(stuck),
                    clients);
    if (lag_notices) std::printf("  (clients got %zu lag or resync notices)\n", lag_notices);
    double slowest = 0;
    std::size_t least = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] == 0) continue;
        slowest = std::max(slowest, secs[i]);
        // Zero here means that no finished client has been seen yet, so the first one sets the
        // minimum.
        least = least == 0 ? counts[i] : std::min(least, counts[i]);
    }
    if (least == 0) return;
    // Both rates divide by the slowest finisher's time. With 20000 lines, 0.5 s and 8 of 10
    // clients finished, that is 40000 events/s per client and 320000 in total.
    std::printf(
        "clients=%-3d events=%d  agent lines received (min over clients that finished)=%zu  slowest client %.3f s  "
        "=> %.0f events/s per client, %.0f events/s delivered in total\n",
        clients, events, least, slowest, least / slowest, least * (clients - stuck) / slowest);
    owner->send_text(R"({"type":"kill_session","session_id":")" + id + R"("})");
}

// The same short turn against the stand-in alone, over its pipes.
std::vector<double> direct_turns(int turns) {
    // The child reads in[0] as stdin and writes out[1] as stdout. The parent closes its copies of
    // those two ends, so that a child that exits shows up as end of file in read_until instead of
    // a read that blocks forever.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execl(kStandIn.c_str(), kStandIn.c_str(), "--print", "--input-format", "stream-json",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string buffer;
    // Reads until the needle has arrived, even if split across reads, and returns false on end of
    // file or error. Clearing the buffer drops whatever followed the needle, which suits one turn
    // in flight at a time.
    auto read_until = [&](const std::string& needle) {
        char buf[8192];
        while (buffer.find(needle) == std::string::npos) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) return false;
            buffer.append(buf, static_cast<std::size_t>(n));
        }
        buffer.clear();
        return true;
    };
    read_until("\"init\"");
    std::vector<double> ms;
    for (int i = 0; i < turns; ++i) {
        std::string line = R"({"message":{"content":[{"text":"t)" + std::to_string(i) +
                           R"(","type":"text"}],"role":"user"},"type":"user"})" + "\n";
        const auto start = Clock::now();
        if (::write(in[1], line.data(), line.size()) < 0) break;
        // The closing quote keeps turn 1 from matching "t10".
        if (!read_until("\"result\":\"done: t" + std::to_string(i) + "\"")) break;
        ms.push_back(ms_since(start));
    }
    ::close(in[1]);
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return ms;
}

// Here one client both sends and reads, so each sample spans the full round trip. A turn that
// times out ends the loop, and the samples so far are returned.
std::vector<double> daemon_turns(int port, const std::string& dir, int turns) {
    auto owner = std::make_unique<WsTestClient>(port, kToken, "owner");
    const std::string id = new_agent(*owner, dir);
    claim(*owner, id);
    subscribe(*owner, id);
    send_input(*owner, id, "warm");
    frames_until(*owner, id, "\"result\":\"done: warm\"");
    std::vector<double> ms;
    for (int i = 0; i < turns; ++i) {
        const auto start = Clock::now();
        send_input(*owner, id, "t" + std::to_string(i));
        if (!frames_until(*owner, id, "\"result\":\"done: t" + std::to_string(i) + "\"")) break;
        ms.push_back(ms_since(start));
    }
    owner->send_text(R"({"type":"kill_session","session_id":")" + id + R"("})");
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    int events = 20000;
    int turns = 50;
    // Options are read in pairs: a last option without a value is ignored, and so is an unknown
    // pair.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--events") == 0) events = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--turns") == 0) turns = std::atoi(argv[i + 1]);
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Declared before the daemon and therefore destroyed after it, so the directory outlives the
    // process object using it.
    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kToken + "\"\n";
    VelkdProcess daemon(dir.path(), options);
    daemon.start();
    if (!daemon.wait_healthy()) {
        std::fprintf(stderr, "velkd did not become healthy\n");
        return 1;
    }
    std::printf("== agent events per second (one stand-in agent turn streaming %d events)\n", events);
    for (int clients : {1, 10}) events_per_second(daemon.port(), dir.path().string(), clients, events);

    std::printf("== latency of a short turn (%d turns)\n", turns);
    auto direct = direct_turns(turns);
    auto via = daemon_turns(daemon.port(), dir.path().string(), turns);
    std::printf("stand-in alone over pipes:  median %.2f ms  p90 %.2f ms\n", median(direct), percentile(direct, 0.9));
    std::printf("through velkd (client):     median %.2f ms  p90 %.2f ms\n", median(via), percentile(via, 0.9));
    // This is the difference of two medians, not the median of per-turn differences: 3.0 ms
    // against 1.2 ms prints 1.80.
    std::printf("added by the daemon:        median %.2f ms\n", median(via) - median(direct));
    return 0;
}
