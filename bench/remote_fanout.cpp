// Output of a session on another node, at scale: two real velkd processes linked on loopback, one
// `sh` session on node B flooding text, and N clients (100 by default) following it either on B
// itself or on node A, which has it relayed over the peer link. The two are run alternately in one
// sitting (local, remote, remote, local, ...), each on a fresh session, and the figures are
// per-client MB/s (median and slowest), the smallest delivered fraction and remote/local.
// The load average is printed beside them: the machine may be shared. Nothing is asserted.
//
// Usage: velk_bench_remote_fanout [--mb N=50] [--runs N=3] [--clients N=100] [--threads N=cores]
#include <cstdio>
#include <fstream>

#include "flood_readers.hpp"
#include "proc_figures.hpp"
#include "support/cluster_fixture.hpp"

using namespace bench;

namespace {

struct Options {
    std::size_t mb = 50;
    int runs = 3;
    int clients = 100;
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--mb")
            o.mb = std::stoul(v);
        else if (k == "--runs")
            o.runs = std::stoi(v);
        else if (k == "--clients")
            o.clients = std::stoi(v);
        else if (k == "--threads")
            o.threads = std::stoi(v);
    }
    return o;
}

using velk::bench::load_average;

// Waits until node A's session list holds the session that B made.
bool listed(int port, const std::string& id) {
    RawWs ws(port);
    ws.authenticate(kToken, "bench");
    for (int i = 0; i < 300; ++i) {
        ws.send_text(R"({"type":"list_sessions"})");
        auto list = ws.wait_text("\"session_list\"");
        if (list && list->find(id) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

struct Figures {
    std::vector<double> median_rate, slowest_rate, walls;
    double least_delivered = 1;
    void add(const FloodResult& r) {
        median_rate.push_back(median(r.mb_s));
        slowest_rate.push_back(*std::min_element(r.mb_s.begin(), r.mb_s.end()));
        least_delivered = std::min(least_delivered, *std::min_element(r.delivered.begin(), r.delivered.end()));
        walls.push_back(r.wall_secs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options opt = parse(argc, argv);
    const std::size_t bytes = opt.mb * 1000 * 1000;

    velk::test::TestCluster::Options o;
    o.nodes = 2;
    o.token = kToken;
    o.env["SPDLOG_LEVEL"] = "warn";
    velk::test::TestCluster cluster(o);
    if (!cluster.start_all()) return 1;
    const int port_a = cluster.process(0).port(), port_b = cluster.process(1).port();
    const std::string work = cluster.node(1).dir->path().string();
    std::printf("load average before: %s\n", load_average().c_str());

    Figures local, remote;
    auto run = [&](bool on_a) {
        Session s = new_shell(port_b, work);
        if (on_a && !listed(port_a, s.id)) throw std::runtime_error("node A never listed the session");
        auto r = flood(on_a ? port_a : port_b, s, opt.clients, bytes, opt.threads, false);
        kill_session(s);
        (on_a ? remote : local).add(r);
        std::printf("  %s: per-client %.1f MB/s median (slowest %.1f), delivered >= %.4f, wall %.1f s, load %s\n",
                    on_a ? "viewers on A (remote)" : "viewers on B (local) ", median(r.mb_s),
                    *std::min_element(r.mb_s.begin(), r.mb_s.end()),
                    *std::min_element(r.delivered.begin(), r.delivered.end()), r.wall_secs, load_average().c_str());
    };
    for (int i = 0; i < opt.runs; ++i) {
        run(i % 2 == 1);
        run(i % 2 == 0);
    }
    const double ratio = median(remote.median_rate) / median(local.median_rate);
    std::printf(
        "%d clients, %zu MB: local %.1f MB/s (slowest %.1f), remote %.1f MB/s (slowest %.1f), "
        "remote/local %.2f, delivered >= %.4f local, %.4f remote\n",
        opt.clients, opt.mb, median(local.median_rate), median(local.slowest_rate), median(remote.median_rate),
        median(remote.slowest_rate), ratio, local.least_delivered, remote.least_delivered);
    std::printf("load average after: %s\n", load_average().c_str());
    return 0;
}
