// The cluster, measured:
//   1. replicated changes per second: projects created on node A of three real velkd processes
//      until node C lists all of them;
//   2. output throughput of a PTY on node B to a client of node A, beside a client of node B;
//   3. size and time of a state snapshot with 1,000 sessions (encode, decode, merge), in process.
// Figures are printed; nothing is asserted.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "replication/cluster_state.hpp"
#include "support/cluster_fixture.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

using namespace velk;
using namespace velk::test;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "bench-token";
const std::string kClusterToken = "bench-cluster-token";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

void snapshot_figures() {
    wire::ReplicatedState state;
    const Uuid owner = Uuid::new_v4();
    for (int i = 0; i < 1000; ++i) {
        wire::SessionSnapshot s;
        s.info.id = Uuid::new_v4();
        s.info.name = "session-" + std::to_string(i);
        s.node_id = owner;
        s.generation = 1;
        for (int l = 0; l < 200; ++l) s.output_history.push_back(std::string(80, 'x'));
        state.sessions[s.info.id] = std::move(s);
    }
    auto t0 = Clock::now();
    const std::string text = wire::serialize_peer_message(wire::PeerMessage(wire::peer_message::StateSnapshot{state}));
    const double encode = seconds_since(t0);
    t0 = Clock::now();
    auto decoded = wire::deserialize_peer_message(text);
    const double decode = seconds_since(t0);
    replication::ClusterState local(Uuid::new_v4());
    t0 = Clock::now();
    local.apply_snapshot(owner, std::move(decoded.get_if<wire::peer_message::StateSnapshot>()->state), now_utc());
    const double merge = seconds_since(t0);
    std::printf("snapshot, 1000 sessions x 200 history lines: %.1f MB, encode %.0f ms, decode %.0f ms, merge %.0f ms\n",
                text.size() / 1e6, encode * 1e3, decode * 1e3, merge * 1e3);
}

}  // namespace

int main() {
    snapshot_figures();

    TestCluster::Options options;
    options.token = kToken;
    options.cluster_token = kClusterToken;
    options.env["SPDLOG_LEVEL"] = "warn";
    TestCluster cluster(options);
    if (!cluster.start_all()) return 1;
    // Links up: a change made on A is listed on C.
    WsTestClient a(cluster.process(0).port(), kToken, "bench-a");
    WsTestClient c(cluster.process(2).port(), kToken, "bench-c");
    auto listed_on_c = [&](const std::string& marker) {
        c.send_text(R"({"type":"list_projects"})");
        auto reply = c.next_of_type("project_list", std::chrono::seconds(30));
        return reply ? count_of(*reply, marker) : 0;
    };
    const std::string dir = cluster.node(0).dir->path().string();
    a.send_text(R"({"type":"create_project","name":"warm-up","working_dir":")" + dir + R"(","run_as_users":{}})");
    a.next_of_type("project_created");
    if (!wait_until([&] { return listed_on_c("\"warm-up\"") == 1; }, std::chrono::seconds(120))) return 1;

    const int n = 500;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        a.send_text(R"({"type":"create_project","name":"bench-)" + std::to_string(i) + R"(-p","working_dir":")" + dir +
                    R"(","run_as_users":{}})");
    wait_until([&] { return listed_on_c("-p\"") >= static_cast<std::size_t>(n); }, std::chrono::seconds(300));
    std::printf("replicated changes: %d projects created on A listed on C in %.2f s (%.0f changes/s)\n", n,
                seconds_since(t0), n / seconds_since(t0));

    // Output of a PTY on B, to a client of A (relayed) and to a client of B (local).
    WsTestClient b(cluster.process(1).port(), kToken, "bench-b");
    a.send_text(R"({"type":"new_session","working_dir":")" + dir + R"(","mode":"pty","command":"/bin/sh","node_id":")" +
                cluster.node(1).id.to_string() + "\"}");
    auto created = a.next_of_type("session_created", std::chrono::seconds(60));
    if (!created) return 1;
    const std::string id = created->substr(created->find("\"id\":\"") + 6, 36);
    wait_until([&] {
        b.send_text(R"({"type":"list_sessions"})");
        auto r = b.next_of_type("session_list");
        return r && r->find(id) != std::string::npos;
    });
    for (auto* client : {&a, &b}) {
        client->send_text(R"({"type":"subscribe_output","session_id":")" + id + R"("})");
        client->next_of_type("attached");
    }
    b.send_text(R"({"type":"claim_session","session_id":")" + id +
                R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    b.next_of_type("session_updated");
    const std::size_t total = 8u << 20;
    t0 = Clock::now();
    b.send_text(R"({"type":"send_pty_input","session_id":")" + id + R"(","data":"head -c )" + std::to_string(total) +
                R"( /dev/zero | tr '\\0' z; echo; echo end-$((9*9))\n"})");
    for (auto [client, label] : {std::pair{&b, "local (client of B)"}, std::pair{&a, "remote (client of A)"}}) {
        std::size_t bytes = 0;
        std::string tail;
        while (true) {
            auto f = client->next([](const WsFrame& f) { return f.binary; }, std::chrono::seconds(20));
            if (!f) break;
            auto out = parse_output_frame(*f);
            if (!out) continue;
            bytes += out->bytes.size();
            tail = (tail + out->bytes);
            if (tail.size() > 32) tail.erase(0, tail.size() - 32);
            if (tail.find("end-81") != std::string::npos) break;
        }
        std::printf("output throughput, %s: %.1f MB in %.2f s (%.1f MB/s)\n", label, bytes / 1e6, seconds_since(t0),
                    bytes / 1e6 / seconds_since(t0));
    }
    for (int i = 0; i < cluster.size(); ++i) cluster.stop(i);
    return 0;
}
