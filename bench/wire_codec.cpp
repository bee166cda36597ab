// Decode and encode throughput of the wire codec over a realistic mix of client, server and peer
// messages (small requests, session lists, agent events, replicated mutations).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "wire/json/reader.hpp"
#include "wire/messages.hpp"

namespace {

std::string session_info(int i) {
    char id[40];
    std::snprintf(id, sizeof id, "0b6f7c1e-5d2a-4c3b-9e8f-%012d", i);
    return std::string(R"({"id":")") + id +
           R"(","name":"build server","mode":"pty","working_dir":"/home/dev/src/velk","model":null,)"
           R"("created_at":"2026-01-05T09:30:00.120Z","last_active":"2026-01-05T10:12:44Z","attached_clients":2,)"
           R"("project_id":"7d1e0c42-1b7a-4c33-8d55-0f3c6a9e2b10","kind":{"type":"shell","command":"/bin/bash","args":["-l"]},)"
           R"("provider":"claude","hidden":false,"is_team_leader":false,"tags":["ci","nightly"],"pty_cols":120,"pty_rows":40,)"
           R"("terminal_title":"make -j8 \u2014 velk","agent_working":true,"awaiting_input":false})";
}

struct Mix {
    std::vector<std::string> client, server, peer;
    std::size_t bytes = 0;
};

Mix make_mix() {
    Mix m;
    const std::string sid = "0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f";
    m.client = {
        R"({"type":"auth","token":"3f1d9c0b7a6e5d4c3b2a19087f6e5d4c","client_name":"velk-app","prefer_leader":false,"client_kind":{"kind":"app","platform":"macos-arm64","app_version":"2.4.1"}})",
        R"({"type":"send_input","session_id":")" + sid + R"(","input":"git status\r"})",
        R"({"type":"send_input","session_id":")" + sid + R"(","input":"\u001b[A\r","connection_id":"c-1"})",
        R"({"type":"resize_pty","session_id":")" + sid +
            R"(","request_id":"5b2e1f7a-3c4d-4e5f-8a9b-0c1d2e3f4a5b","rows":40,"cols":120})",
        R"({"type":"list_sessions"})",
        R"({"type":"keepalive"})",
        R"({"type":"new_session","working_dir":"/home/dev/src/velk","mode":"pty","name":"build","arguments":["--resume"],"command":null,"project_id":null,"run_as_user":null,"node_id":null,"cols":120,"rows":40,"provider":"claude","resume_id":null,"hidden":false,"tags":["ci"]})",
    };
    std::string list = R"({"type":"session_list","sessions":[)";
    for (int i = 0; i < 12; ++i) list += (i ? "," : "") + session_info(i);
    list += "]}";
    m.server = {
        list,
        R"({"type":"session_created","session":)" + session_info(99) + "}",
        R"({"type":"agent_event","run_id":")" + sid +
            R"(","event":{"type":"text_delta","text":"Running the test suite now; 3 of 41 targets built."}})",
        R"({"type":"error","message":"session not found"})",
        R"({"type":"keepalive_ack"})",
    };
    m.peer = {
        R"({"type":"forward_mutation","mutation":{"SessionCreated":{"session":{"info":)" + session_info(7) +
            R"(,"output_history":["$ make -j8","[ 12%] Building CXX object"],"node_id":")" + sid +
            R"(","generation":42}}}})",
        R"({"type":"session_update","session":{"info":)" + session_info(8) + R"(,"output_history":[],"node_id":")" +
            sid + R"(","generation":43}})",
    };
    for (auto* v : {&m.client, &m.server, &m.peer})
        for (auto& s : *v) m.bytes += s.size();
    return m;
}

const Mix& mix() {
    static const Mix m = make_mix();
    return m;
}

void BM_Decode(benchmark::State& state) {
    const Mix& m = mix();
    for (auto _ : state) {
        for (const auto& s : m.client) benchmark::DoNotOptimize(velk::wire::deserialize_client_message(s));
        for (const auto& s : m.server) benchmark::DoNotOptimize(velk::wire::deserialize_server_message(s));
        for (const auto& s : m.peer) benchmark::DoNotOptimize(velk::wire::deserialize_peer_message(s));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.bytes));
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
    const Mix& m = mix();
    std::vector<velk::wire::ClientMessage> c;
    std::vector<velk::wire::ServerMessage> s;
    std::vector<velk::wire::PeerMessage> p;
    std::size_t bytes = 0;
    for (const auto& t : m.client)
        bytes += velk::wire::serialize_client_message(c.emplace_back(velk::wire::deserialize_client_message(t))).size();
    for (const auto& t : m.server)
        bytes += velk::wire::serialize_server_message(s.emplace_back(velk::wire::deserialize_server_message(t))).size();
    for (const auto& t : m.peer)
        bytes += velk::wire::serialize_peer_message(p.emplace_back(velk::wire::deserialize_peer_message(t))).size();
    for (auto _ : state) {
        for (const auto& x : c) benchmark::DoNotOptimize(velk::wire::serialize_client_message(x));
        for (const auto& x : s) benchmark::DoNotOptimize(velk::wire::serialize_server_message(x));
        for (const auto& x : p) benchmark::DoNotOptimize(velk::wire::serialize_peer_message(x));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Encode);

void BM_DecodeJsonOnly(benchmark::State& state) {
    const Mix& m = mix();
    for (auto _ : state)
        for (const auto& s : m.server) benchmark::DoNotOptimize(velk::json::parse(s));
    std::size_t bytes = 0;
    for (const auto& s : m.server) bytes += s.size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DecodeJsonOnly);

}  // namespace

BENCHMARK_MAIN();
