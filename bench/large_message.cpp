// What a large client message costs the real velkd at its peak: the growth of its VmHWM while
// authenticated clients each send one message, as a share of what they sent. Cases:
//   - send_input of 200 MiB (a kind without a cap of its own; no such session, so only reading
//     and decoding it count), with "type" first or last, in one frame or in 1 MiB fragments;
//   - send_pty_input of 100 and 200 MiB into a live PTY session whose program reads it all
//     (`head -c` in raw mode), "type" first or last, also as lines of text with escaped line
//     feeds: decoded, queued and written to the terminal;
//   - fs_upload of 32 MiB (24 MiB of data, within the 25 MiB its kind allows: decoded and
//     written) and of 200 MiB (150 MiB of data, over it: refused while it is read).
// Each run has a fresh daemon, since the peak only grows. Figures are printed with the load
// average; nothing is asserted.
//
// Usage: velk_bench_large_message [runs=3]   (VELKD_BENCH_BINARY: another velkd to measure)
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "proc_figures.hpp"
#include "raw_ws.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

using namespace velk::test;

namespace {

constexpr const char* kToken = "large-message-bench-token";
constexpr std::size_t kMiB = 1 << 20;

using velk::bench::load_average;
using velk::bench::status_kib;

enum class Kind { input, pty_input, upload };

struct Case {
    const char* name;
    Kind kind;
    std::size_t payload;  // characters of the input or of the base64 data
    bool type_last = false;
    bool fragments = false;
    int clients = 1;
    bool lines = false;  // the input is lines of text: an escaped line feed every 64 characters
};

constexpr std::size_t kLine = 64;

// What the input's characters decode to.
std::size_t decoded_size(const Case& c) { return c.lines ? c.payload / kLine * (kLine - 1) : c.payload; }

std::string message_for(const Case& c, const std::string& target) {
    std::string head, field;
    switch (c.kind) {
        case Kind::input:
            head = R"("session_id":"5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e",)";
            field = "input";
            break;
        case Kind::pty_input:
            head = R"("session_id":")" + target + R"(",)";
            field = "data";
            break;
        case Kind::upload:
            head = R"("path":")" + target + R"(","request_id":"bench",)";
            field = "data";
            break;
    }
    const char* type = c.kind == Kind::input       ? "send_input"
                       : c.kind == Kind::pty_input ? "send_pty_input"
                                                   : "fs_upload";
    const std::string tag = std::string(R"("type":")") + type + "\"";
    std::string m = "{" + (c.type_last ? "" : tag + ",") + head + "\"" + field + "\":\"";
    if (c.lines) {
        const std::string line = std::string(kLine - 2, 'x') + "\\n";
        for (std::size_t n = 0; n < c.payload / kLine; ++n) m += line;
    } else {
        m.append(c.kind == Kind::upload ? c.payload / 4 * 4 : c.payload, c.kind == Kind::upload ? 'Q' : 'x');
    }
    return m + "\"" + (c.type_last ? "," + tag : "") + "}";
}

void send_message(bench::RawWs& ws, const std::string& m, bool fragments) {
    if (!fragments) {
        ws.send_text(m);
        return;
    }
    for (std::size_t at = 0; at < m.size(); at += kMiB) {
        const std::string_view piece = std::string_view(m).substr(at, kMiB);
        bench::send_all(ws.fd(), bench::client_frame(at == 0 ? 0x1 : 0x0, piece, at + kMiB >= m.size()));
    }
}

// A PTY session whose program reads `bytes` and says so, claimed by `ws`; its id.
std::string reading_session(bench::RawWs& ws, const TempDir& dir, std::size_t bytes) {
    ws.send_text(R"({"type":"new_session","working_dir":")" + dir.path().string() +
                 R"(","mode":"pty","command":"/bin/sh","arguments":["-c","stty raw -echo; head -c )" +
                 std::to_string(bytes) + R"( > /dev/null; echo all-read; sleep 600"]})");
    auto created = ws.wait_text("\"session_created\"");
    if (!created) throw std::runtime_error("no session_created");
    const std::string id = created->substr(created->find("\"id\":\"") + 6, 36);
    ws.send_text(R"({"type":"subscribe_output","session_id":")" + id + R"("})");
    ws.wait_text("\"attached\"");
    ws.send_text(R"({"type":"claim_session","session_id":")" + id +
                 R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    ws.wait_text("\"session_updated\"");
    return id;
}

// Reads `ws` until the session's output holds `needle`.
bool wait_output(bench::RawWs& ws, std::string_view needle, std::chrono::seconds deadline) {
    bool seen = false;
    std::string tail;
    ws.parser.on_binary = [&](std::string_view piece, bool, bool) {
        tail.append(piece);
        if (tail.find(needle) != std::string::npos) seen = true;
        if (tail.size() > 4096) tail.erase(0, tail.size() - 64);
    };
    const auto until = bench::Clock::now() + deadline;
    char buf[65536];
    while (!seen && bench::Clock::now() < until) {
        pollfd p{ws.fd(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = ::recv(ws.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        ws.parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ws.parser.on_binary = nullptr;
    return seen;
}

// The peak growth of one run, in bytes.
long run_once(const Case& c) {
    TempDir dir;
    VelkdProcess::Options options;
    options.env["SPDLOG_LEVEL"] = "warn";
    options.extra_config = "token = " + toml_quoted(kToken) + "\n";
    VelkdProcess daemon(dir.path(), options);
    daemon.start();
    if (!daemon.wait_healthy()) {
        std::fprintf(stderr, "daemon did not start\n%s\n", daemon.stderr_text().c_str());
        std::exit(1);
    }
    std::vector<std::unique_ptr<bench::RawWs>> conns;
    std::vector<std::string> targets;
    for (int i = 0; i < c.clients; ++i) {
        conns.push_back(std::make_unique<bench::RawWs>(daemon.port()));
        conns.back()->authenticate(kToken, "bench-" + std::to_string(i));
        if (c.kind == Kind::pty_input)
            targets.push_back(reading_session(*conns.back(), dir, decoded_size(c)));
        else
            targets.push_back((dir.path() / ("upload-" + std::to_string(i))).string());
    }
    // Settled before the base is read: the first requests of a connection allocate too. A
    // keepalive is answered in order with what the connection read before it.
    for (auto& conn : conns) {
        conn->send_text(R"({"type":"list_sessions"})");
        conn->send_text(R"({"type":"keepalive"})");
        conn->wait_text("\"keepalive_ack\"");
    }
    const long base = status_kib(daemon.pid(), "VmHWM:");
    std::vector<std::thread> senders;
    for (int i = 0; i < c.clients; ++i) {
        senders.emplace_back([&, i] {
            std::string m = message_for(c, targets[i]);
            send_message(*conns[i], m, c.fragments);
            std::string().swap(m);
            if (c.kind == Kind::pty_input) {
                if (!wait_output(*conns[i], "all-read", std::chrono::seconds(300)))
                    std::fprintf(stderr, "the session did not read it all\n");
            } else {
                conns[i]->send_text(R"({"type":"keepalive"})");
                if (!conns[i]->wait_text("\"keepalive_ack\"", std::chrono::seconds(300)))
                    std::fprintf(stderr, "no answer after the message\n");
            }
        });
    }
    for (auto& t : senders) t.join();
    const long peak = status_kib(daemon.pid(), "VmHWM:");
    return (peak - base) * 1024;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::vector<Case> cases = {
        {"send_input of 200 MiB, type first, one frame", Kind::input, 200 * kMiB},
        {"send_input of 200 MiB, type last, one frame", Kind::input, 200 * kMiB, true},
        {"send_input of 200 MiB, type first, 1 MiB fragments", Kind::input, 200 * kMiB, false, true},
        {"send_input of 200 MiB, type last, 1 MiB fragments", Kind::input, 200 * kMiB, true, true},
        {"send_input of 200 MiB, 4 clients at once", Kind::input, 200 * kMiB, false, false, 4},
        {"send_pty_input of 100 MiB, type first", Kind::pty_input, 100 * kMiB},
        {"send_pty_input of 200 MiB, type first", Kind::pty_input, 200 * kMiB},
        {"send_pty_input of 200 MiB, type last, 1 MiB fragments", Kind::pty_input, 200 * kMiB, true, true},
        {"send_pty_input of 200 MiB of lines (an escaped line feed every 64 characters)", Kind::pty_input, 200 * kMiB,
         false, false, 1, true},
        {"fs_upload of 32 MiB (24 MiB of data, within its cap)", Kind::upload, 32 * kMiB},
        {"fs_upload of 32 MiB (24 MiB of data), type last", Kind::upload, 32 * kMiB, true},
        {"fs_upload of 32 MiB (24 MiB of data), 4 clients at once", Kind::upload, 32 * kMiB, false, false, 4},
        {"fs_upload of 200 MiB (150 MiB of data, over its 25 MiB cap)", Kind::upload, 200 * kMiB},
    };
    for (const auto& c : cases) {
        std::vector<double> ratios;
        long last = 0;
        for (int r = 0; r < runs; ++r) {
            const std::size_t sent = message_for(c, "5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e").size() * c.clients;
            last = run_once(c);
            ratios.push_back(static_cast<double>(last) / static_cast<double>(sent));
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("%s: peak growth %.2fx what was sent (median of %d runs; max %.2fx, last %.1f MiB); load %s\n",
                    c.name, ratios[ratios.size() / 2], runs, ratios.back(), static_cast<double>(last) / kMiB,
                    load_average().c_str());
    }
}
