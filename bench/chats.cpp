// Chats:
//   - the latency the daemon adds to a chat reply: the stand-in agent stamps each line with its
//     wall-clock time when it writes it, and the client takes the difference when the line
//     arrives as a chat push (stream deltas, which are only pushed, and transcript lines, which
//     are stored, replicated and pushed with the reloaded chat);
//   - the same latency for one chat while another chat's agent writes as fast as it can, and how
//     fast the flooded chat's capture keeps up (it never skips a line);
//   - the cost of a workspace snapshot of N files: walk and read, compare with the stored list,
//     store it.
// Figures are printed; nothing is asserted.
//
// Usage: velk_bench_chats [--lines N=300] [--files N=10000]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/chats/chat_store.hpp"
#include "daemon/chats/chat_workspace.hpp"
#include "daemon/db/database.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "util/time.hpp"
#include "wire/json/reader.hpp"

using namespace velk::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::string kToken = "bench-token";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string create_chat(WsTestClient& c, const fs::path& ws) {
    c.send_text(
        R"({"type":"create_chat","title":"bench","provider":"claude","workspace_kind":"dedicated","workspace_dir":")" +
        ws.string() + R"("})");
    auto created = c.next_of_type("chat_created", std::chrono::seconds(60));
    if (!created) throw std::runtime_error("no chat_created");
    return velk::json::parse(*created).find("chat")->find("id")->as_string();
}

void send_turn(WsTestClient& c, const std::string& id, const std::string& text) {
    c.send_text(R"({"type":"send_chat_message","chat_id":")" + id + R"(","text":")" + text + R"(","files":[]})");
}

struct Latencies {
    std::vector<double> deltas, stored;
};

// Sends a turn and takes, for every stamped line of the chat's pushes, the time from the
// agent's write to the frame's arrival, until a line holds `end`.
Latencies timed_turn(WsTestClient& c, const std::string& id, const std::string& text, const std::string& end) {
    send_turn(c, id, text);
    Latencies out;
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until) {
        auto f = c.next(
            [&](const WsFrame& f) {
                return f.data.find("\"type\":\"chat_history\"") != std::string::npos &&
                       f.data.find(id) != std::string::npos;
            },
            std::chrono::seconds(30));
        if (!f) break;
        const auto arrived = now_ns();
        auto v = velk::json::parse(f->data);
        for (const auto& l : v.find("lines")->as_array()) {
            const auto& line = l.as_string();
            auto pos = line.find("\"t_ns\":");
            if (pos != std::string::npos) {
                const double ms = (arrived - std::stoll(line.substr(pos + 7))) / 1e6;
                (line.find("stream_event") != std::string::npos ? out.deltas : out.stored).push_back(ms);
            }
            if (line.find(end) != std::string::npos) return out;
        }
    }
    throw std::runtime_error("turn did not end");
}

void print_latencies(const Latencies& l) {
    std::printf("stream delta, agent write to client frame:     median %.2f ms  p90 %.2f ms  p99 %.2f ms  (n=%zu)\n",
                percentile(l.deltas, 0.5), percentile(l.deltas, 0.9), percentile(l.deltas, 0.99), l.deltas.size());
    std::printf("transcript line, agent write to client frame:  median %.2f ms  p90 %.2f ms  p99 %.2f ms  (n=%zu)\n",
                percentile(l.stored, 0.5), percentile(l.stored, 0.9), percentile(l.stored, 0.99), l.stored.size());
}

void reply_latency(int port, const fs::path& dir, int lines) {
    WsTestClient c(port, kToken, "bench");
    const auto id = create_chat(c, dir / "ws");
    timed_turn(c, id, "warm", "done: warm");
    const auto start = Clock::now();
    auto l = timed_turn(c, id, "stamped " + std::to_string(lines), "done: stamped");
    std::printf("turn of %d stream deltas and %d transcript lines took %.0f ms\n", lines, lines, ms_since(start));
    print_latencies(l);
}

// The same turn in one chat while another chat's agent writes as fast as its capture takes it
// (every tenth event a stored line); then how fast the flooded chat's capture went.
void reply_latency_during_flood(int port, const fs::path& dir, int lines) {
    WsTestClient flood_client(port, kToken, "flood");
    WsTestClient c(port, kToken, "bench");
    const auto flooded = create_chat(flood_client, dir / "flood-ws");
    const auto quiet = create_chat(flood_client, dir / "quiet-ws");
    timed_turn(c, quiet, "warm", "done: warm");
    const auto release = dir / "release";
    send_turn(flood_client, flooded, "mixed 0 " + release.string());
    if (!flood_client.next([](const WsFrame& f) { return f.data.find(R"(\"m1\")") != std::string::npos; },
                           std::chrono::seconds(60)))
        throw std::runtime_error("the flood never started");
    const auto flood_start = Clock::now();
    auto l = timed_turn(c, quiet, "stamped " + std::to_string(lines), "done: stamped");
    const double flood_ms = ms_since(flood_start);
    std::ofstream(release) << "go";
    print_latencies(l);
    // The flood's own count, from its stored transcript.
    std::string last;
    for (const auto until = Clock::now() + std::chrono::seconds(300); last.empty() && Clock::now() < until;) {
        WsTestClient o(port, kToken, "open");
        o.send_text(R"({"type":"open_chat","chat_id":")" + flooded + R"("})");
        auto h = o.next([](const WsFrame& f) { return f.data.find("\"append\":false") != std::string::npos; },
                        std::chrono::seconds(60));
        if (!h || h->data.find("done: mixed") == std::string::npos) continue;
        auto pos = h->data.find("mixed: ");
        if (pos != std::string::npos) last = h->data.substr(pos + 7, h->data.find(' ', pos + 7) - pos - 7);
    }
    if (last.empty()) throw std::runtime_error("the flood never finished");
    std::printf("flooded chat meanwhile: %s events in %.0f ms (%.0f events/s, every one stored or pushed)\n",
                last.c_str(), flood_ms, std::stod(last) / (flood_ms / 1000));
}

void snapshot_cost(const fs::path& dir, int files) {
    const auto root = dir / "snapshot-ws";
    for (int i = 0; i < files; ++i) {
        const auto sub = root / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(sub);
        std::ofstream(sub / ("f" + std::to_string(i) + ".txt")) << "file " << i << " " << std::string(200, 'x') << "\n";
    }
    auto database = velk::db::Database::open(dir / "bench.sqlite3");
    velk::chats::NewChat n;
    n.title = "snapshot";
    n.workspace_dir = root.string();
    const auto chat = velk::chats::db_create_chat(*database, n);

    std::vector<double> walk_ms, compare_ms, store_ms;
    for (int round = 0; round < 5; ++round) {
        auto t = Clock::now();
        auto entries = velk::chats::collect_chat_workspace_entries(root.string());
        walk_ms.push_back(ms_since(t));
        t = Clock::now();
        auto record = velk::chats::db_load_chat_record(*database, chat.id);
        bool same = record && record->workspace_entries.size() == entries.size();
        for (std::size_t i = 0; same && i < entries.size(); ++i)
            same = entries[i].path == record->workspace_entries[i].path &&
                   entries[i].content == record->workspace_entries[i].content;
        compare_ms.push_back(ms_since(t));
        t = Clock::now();
        velk::chats::db_replace_chat_workspace_entries(*database, chat.id, entries, velk::now_utc());
        store_ms.push_back(ms_since(t));
        if (round == 0) std::printf("snapshot of %d files: %zu entries\n", files, entries.size());
    }
    std::printf("walk and read:               median %.1f ms\n", percentile(walk_ms, 0.5));
    std::printf("load stored list and compare: median %.1f ms\n", percentile(compare_ms, 0.5));
    std::printf("store (one transaction):      median %.1f ms\n", percentile(store_ms, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
    int lines = 300;
    int files = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--lines") == 0) lines = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    }
    ::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kToken + "\"\n[agents.claude]\nbin = \"" + kStandIn + "\"\n";
    VelkdProcess daemon(dir.path(), options);
    daemon.start();
    if (!daemon.wait_healthy()) {
        std::fprintf(stderr, "velkd did not become healthy\n");
        return 1;
    }
    std::printf("== chat reply latency added by the daemon\n");
    reply_latency(daemon.port(), dir.path(), lines);
    std::printf("== the same while another chat's agent floods its capture\n");
    reply_latency_during_flood(daemon.port(), dir.path(), lines);
    daemon.stop();
    std::printf("== workspace snapshot\n");
    snapshot_cost(dir.path(), files);
    return 0;
}
