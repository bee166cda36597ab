// The cluster at scale: N real velkd daemons (3, 10 and 30 by default) on 127.0.0.x, and the
// largest N also each in a network namespace of its own joined by a bridge. For each N:
//   - linking: how long after the last start every node counts N - 1 connected peers, with each
//     member configured with the first as its only peer ("star"), with every other member
//     ("mesh"), and, namespaced, adopted one by one from the first ("adopt"); and, as on one host
//     with an address per member, each bound to and advertising its own 127.0.0.x on the same two
//     ports with one seed, the first the second and the others the first, started as "star" is
//     ("addresses"); --formations runs each; and what each formation cost until its config syncs
//     ended (scale_costs.hpp: syncs applied, config.toml writes, snapshots, link bytes, links
//     closed as dead);
//   - idle cost per node over --idle-secs of quiet: CPU, RSS, threads, descriptors, and the bytes
//     the links carry meanwhile;
//   - convergence: --changes projects made on random nodes, each timed until every node lists it
//     (p50, p99, max), and the bytes sent per change summed over every link;
//   - remote viewers: --viewers clients of node 1 reading a flooding session of node 0, against as
//     many on node 0 itself;
//   - partition (namespaced only): the cluster cut in two with nftables for --partition-secs while
//     both halves make and remove records, then healed: time until the last node agrees (each node
//     watched by a reader of its own), and what was lost or came back;
//   - catch-up: the last node stopped while --catch-up records are made elsewhere, then started:
//     time until it lists them all, and the bytes it received on its peer links meanwhile.
// The load average is printed beside the figures; nothing is asserted. Runs as root (namespaces).
//
// Usage: velk_bench_cluster_scale [--nodes 3,10,30] [--netns 30] [--modes star,mesh,adopt,addresses]
//   [--steps link,idle,converge,viewers,partition,catchup] [--formations 3] [--formation-deadline 120]
//   [--changes 50] [--idle-secs 60] [--settle-secs 5] [--catch-up 1000,10000] [--partition-secs 30] [--viewers 100]
//   [--flood-mb 20] [--viewer-runs 2] [--log-level info] [--keep yes: leave the installations and logs]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "scale_costs.hpp"
#include "scale_steps.hpp"
#include "support/test_support.hpp"

using namespace scale;

namespace {

struct Options {
    std::vector<int> nodes{3, 10, 30};
    std::vector<int> netns{30};
    std::vector<std::string> modes{"star", "mesh", "adopt", "addresses"};
    std::set<std::string> steps{"link", "idle", "converge", "viewers", "partition", "catchup"};
    int formations = 3;
    int formation_deadline = 120;
    int changes = 50;
    int idle_secs = 60;
    int settle_secs = 5;  // between the last link and the idle window: a formation's backlog drains meanwhile
    std::vector<int> catch_up{1000, 10000};
    int partition_secs = 30;
    int viewers = 100;
    std::size_t flood_mb = 20;
    int viewer_runs = 2;
    std::string log_level = "info";
    bool keep = false;
};

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string x; std::getline(in, x, ',');)
        if (!x.empty()) out.push_back(x);
    return out;
}

std::vector<int> numbers(const std::string& s) {
    std::vector<int> out;
    for (auto& x : split(s)) out.push_back(std::stoi(x));
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--nodes")
            o.nodes = numbers(v);
        else if (k == "--netns")
            o.netns = numbers(v);
        else if (k == "--modes")
            o.modes = split(v);
        else if (k == "--steps") {
            auto s = split(v);
            o.steps = std::set<std::string>(s.begin(), s.end());
        } else if (k == "--formations")
            o.formations = std::stoi(v);
        else if (k == "--formation-deadline")
            o.formation_deadline = std::stoi(v);
        else if (k == "--changes")
            o.changes = std::stoi(v);
        else if (k == "--idle-secs")
            o.idle_secs = std::stoi(v);
        else if (k == "--settle-secs")
            o.settle_secs = std::stoi(v);
        else if (k == "--catch-up")
            o.catch_up = numbers(v);
        else if (k == "--partition-secs")
            o.partition_secs = std::stoi(v);
        else if (k == "--viewers")
            o.viewers = std::stoi(v);
        else if (k == "--flood-mb")
            o.flood_mb = std::stoul(v);
        else if (k == "--viewer-runs")
            o.viewer_runs = std::stoi(v);
        else if (k == "--log-level")
            o.log_level = v;
        else if (k == "--keep")
            o.keep = v == "yes";
        else
            throw std::runtime_error("unknown option " + k);
    }
    return o;
}

const char* binary() {
    const char* other = std::getenv("VELKD_BENCH_BINARY");
    return other && *other ? other : VELKD_BINARY;
}

struct Figures {
    std::string label;
    std::map<std::string, std::vector<std::string>> formations;  // by mode
    std::optional<Idle> idle;
    std::optional<Convergence> convergence;
    std::optional<Viewers> viewers;
    std::optional<Partition> partition;
    std::vector<CatchUp> catch_ups;
    std::string load;
};

std::unique_ptr<Daemons> make(const Options& o, int n, bool netns, bool own_addresses = false) {
    Daemons::Options d;
    d.nodes = n;
    d.netns = netns;
    d.own_addresses = own_addresses;
    d.binary = binary();
    d.log_level = o.log_level;
    d.keep_files = o.keep;
    return std::make_unique<Daemons>(d, velk::test::free_loopback_port);
}

// "star": the first member runs, then all the others start at once, each knowing only the first;
// "mesh": every member starts at once, knowing every other; "addresses": as "star", the first
// knowing the second. Timed from the last start. (A member whose seed does not listen yet dials
// it again after the 10 s back-off.)
Formation start_configured(Daemons& d, const std::string& mode, std::chrono::seconds deadline,
                           std::unique_ptr<ConfigWrites>* writes = nullptr) {
    for (int i = 0; i < d.size(); ++i) {
        std::vector<int> peers;
        for (int j = 0; j < d.size(); ++j)
            if (j != i && (mode == "mesh" || j == (i == 0 && mode == "addresses" ? 1 : 0))) peers.push_back(j);
        d.write_config(i, d.cluster_section(i, peers));
    }
    if (writes) *writes = std::make_unique<ConfigWrites>(d);
    int first = 0;
    if (mode == "star" || mode == "addresses") {
        d.start(0);
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (!healthy(d, 0) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        first = 1;
    }
    for (int i = first; i < d.size(); ++i) d.start(i);
    return wait_formed(d, Clock::now(), deadline);
}

// The first member is clustered; every other one starts plain and is adopted from the first,
// told of the members adopted before it, as a user adding nodes one by one would.
Formation start_adopted(Daemons& d, std::chrono::seconds deadline, std::unique_ptr<ConfigWrites>& writes) {
    const std::string secret = "adopt-secret";
    d.write_config(0, d.cluster_section(0, {}));
    for (int i = 1; i < d.size(); ++i) d.write_config(i, "", "user_secret = \"" + secret + "\"\n");
    writes = std::make_unique<ConfigWrites>(d);
    for (int i = 0; i < d.size(); ++i) d.start(i);
    if (!wait_healthy_all(d)) throw std::runtime_error("a daemon did not come up");
    auto admin = client(d, 0);
    std::vector<std::string> known;
    const auto t_first = Clock::now();
    for (int i = 1; i < d.size(); ++i) {
        std::string peers;
        for (auto& p : known) peers += std::string(peers.empty() ? "" : ",") + "\"" + p + "\"";
        admin->send_text(R"({"type":"adopt_node","remote_ip":")" + d.node(i).host + R"(","remote_port":)" +
                         std::to_string(d.node(i).port) + R"(,"auth_credential":")" + secret +
                         R"(","our_advertise_address":")" + d.node(0).peer_address() + R"(","our_peers":[)" + peers +
                         R"(],"allow_plain_ws":true})");
        auto ack = admin->wait_text("\"cluster_action_ack\"", std::chrono::seconds(120));
        if (!ack || ack->find("\"ok\":true") == std::string::npos)
            throw std::runtime_error("adoption of node " + std::to_string(i) + " failed: " + ack.value_or("no answer"));
        known.push_back(d.node(i).peer_address());
    }
    say("    adopted %d members one by one in %.1f s\n", d.size() - 1, seconds_since(t_first));
    const auto t_last = Clock::now();
    // Each adopted daemon restarts into the cluster under a new pid.
    auto f = wait_formed(d, t_last, deadline);
    for (int i = 0; i < d.size(); ++i) d.follow_restart(i);
    return f;
}

void measure(const Options& o, int n, bool netns, Figures& fig) {
    const auto deadline = std::chrono::seconds(o.formation_deadline);
    if (o.steps.contains("link"))
        for (const auto& mode : o.modes) {
            if (mode == "adopt" && !netns) continue;     // adoption needs a host per member
            if (mode == "addresses" && netns) continue;  // one host with an address per member
            for (int r = 0; r < o.formations; ++r) {
                auto d = make(o, n, netns, mode == "addresses");
                std::optional<NetnsScope> in_hub;
                if (!d->hub().empty()) in_hub.emplace(d->hub());
                std::unique_ptr<ConfigWrites> writes;
                const Formation f = mode == "adopt" ? start_adopted(*d, deadline, writes)
                                                    : start_configured(*d, mode, deadline, &writes);
                fig.formations[mode].push_back(describe(f, n));
                say("  %s link, %s, run %d: %s (load %s)\n", fig.label.c_str(), mode.c_str(), r + 1,
                    describe(f, n).c_str(), load_average().c_str());
                if (f.all_linked_secs)
                    say("    its cost: %s (load %s)\n", describe(formation_cost(*d, *writes)).c_str(),
                        load_average().c_str());
                if (!f.all_linked_secs)
                    for (int i = 0; i < n; ++i)
                        if (f.counts[i] != n - 1)
                            say("    node %d sees %d peers; its log ends:\n%s\n", i, f.counts[i],
                                d->stderr_tail(i, 1500).c_str());
            }
        }
    const std::set<std::string> rest{"idle", "converge", "viewers", "partition", "catchup"};
    if (std::none_of(rest.begin(), rest.end(), [&](const std::string& s) { return o.steps.contains(s); })) return;

    // The other figures on one fully meshed cluster.
    auto d = make(o, n, netns);
    std::optional<NetnsScope> in_hub;
    if (!d->hub().empty()) in_hub.emplace(d->hub());
    const Formation f = start_configured(*d, "mesh", std::chrono::seconds(180));
    if (!f.all_linked_secs) say("  %s: the measured cluster is %s\n", fig.label.c_str(), describe(f, n).c_str());
    std::this_thread::sleep_for(std::chrono::seconds(o.settle_secs));
    double idle_rate = 0;
    if (o.steps.contains("idle")) {
        say("  %s idle window of %d s begins, %d s after the last link (load %s)\n", fig.label.c_str(), o.idle_secs,
            o.settle_secs, load_average().c_str());
        fig.idle = idle(*d, std::chrono::seconds(o.idle_secs));
        idle_rate = fig.idle->link_bytes_per_sec;
        say("  %s idle: CPU %.2f%% median (max %.2f%%), RSS %.0f MB (max %.0f), threads %.0f, descriptors %.0f, links "
            "%.0f B/s (load %s)\n",
            fig.label.c_str(), percentile(fig.idle->cpu_percent, 50), percentile(fig.idle->cpu_percent, 100),
            percentile(fig.idle->rss_mb, 50), percentile(fig.idle->rss_mb, 100), percentile(fig.idle->threads, 50),
            percentile(fig.idle->fds, 50), fig.idle->link_bytes_per_sec, load_average().c_str());
    }
    ProjectPoll poll(*d);
    if (o.steps.contains("converge")) {
        fig.convergence = converge(*d, poll, o.changes, idle_rate, static_cast<std::uint32_t>(n));
        const auto& c = *fig.convergence;
        say("  %s convergence: p50 %.0f ms, p99 %.0f ms, max %.0f ms, %d never, %.0f bytes per change (each node asked "
            "every "
            "%.1f ms, load %s)\n",
            fig.label.c_str(), percentile(c.ms, 50), percentile(c.ms, 99), percentile(c.ms, 100), c.unconverged,
            c.bytes_per_change, c.answer_gap_ms, load_average().c_str());
    }
    if (o.steps.contains("viewers") && n >= 2) {
        fig.viewers = viewers(*d, o.viewers, o.flood_mb, o.viewer_runs);
        say("  %s viewers: local %.1f MB/s, remote %.1f MB/s per client, remote/local %.2f (load %s)\n",
            fig.label.c_str(), fig.viewers->local_mb_s, fig.viewers->remote_mb_s,
            fig.viewers->remote_mb_s / fig.viewers->local_mb_s, load_average().c_str());
    }
    if (o.steps.contains("partition") && netns) {
        fig.partition = partition(*d, poll, std::chrono::seconds(o.partition_secs), static_cast<std::uint32_t>(n));
        const auto& p = *fig.partition;
        auto secs = [](const std::optional<double>& v) {
            return v ? std::to_string(*v).substr(0, 5) + " s" : std::string(">120 s");
        };
        say("  %s partition: after the heal every node holds what was made in %s and agrees in %s (the first node %.2f "
            "s, "
            "the median %.2f s); 5 s later %d of %d made lost, %d of %d removed back (load %s)\n",
            fig.label.c_str(), secs(p.made_everywhere_secs).c_str(), secs(p.agree_secs).c_str(), p.first_agree_secs,
            p.median_agree_secs, p.lost, p.made, p.resurrected, p.removed, load_average().c_str());
        say("    the last to agree: %s\n", p.last_nodes.c_str());
    }
    if (o.steps.contains("catchup"))
        for (int k : o.catch_up) {
            auto c = catch_up(*d, poll, n - 1, k, std::chrono::seconds(120));
            fig.catch_ups.push_back(c);
            say("  %s catch-up of %d: %s from its start (%.1f s after healthy), %.1f MB received on %d links; node %d "
                "held %d of them at its start (load %s)\n",
                fig.label.c_str(), k,
                c.secs ? (std::to_string(*c.secs).substr(0, 5) + " s").c_str() : "not within 120 s",
                c.since_healthy_secs, c.snapshot_mb, c.peers_then, c.first_peer, c.first_peer_held,
                load_average().c_str());
        }
    fig.load = load_average();
}

void print_table(const std::vector<Figures>& all) {
    std::printf(
        "\n| run | link: star | link: mesh | link: adopt | link: addresses | change p50/p99/max ms | bytes/change | "
        "idle CPU %% (max) | RSS MB (max) | threads | fds | catch-up | partition | viewers remote/local MB/s | load "
        "|\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    auto joined = [](const std::vector<std::string>& v) {
        std::string s;
        for (auto& x : v) s += (s.empty() ? "" : "; ") + x;
        return s.empty() ? std::string("-") : s;
    };
    for (const auto& f : all) {
        auto of = [&](const std::string& mode) {
            auto it = f.formations.find(mode);
            return it == f.formations.end() ? std::string("-") : joined(it->second);
        };
        char conv[96] = "-", bytes[32] = "-", cpu[48] = "-", rss[48] = "-", threads[16] = "-", fds[16] = "-",
             view[64] = "-";
        if (f.convergence) {
            std::snprintf(conv, sizeof conv, "%.0f / %.0f / %.0f%s", percentile(f.convergence->ms, 50),
                          percentile(f.convergence->ms, 99), percentile(f.convergence->ms, 100),
                          f.convergence->unconverged
                              ? (" (" + std::to_string(f.convergence->unconverged) + " never)").c_str()
                              : "");
            std::snprintf(bytes, sizeof bytes, "%.0f", f.convergence->bytes_per_change);
        }
        if (f.idle) {
            std::snprintf(cpu, sizeof cpu, "%.2f (%.2f)", percentile(f.idle->cpu_percent, 50),
                          percentile(f.idle->cpu_percent, 100));
            std::snprintf(rss, sizeof rss, "%.0f (%.0f)", percentile(f.idle->rss_mb, 50),
                          percentile(f.idle->rss_mb, 100));
            std::snprintf(threads, sizeof threads, "%.0f", percentile(f.idle->threads, 50));
            std::snprintf(fds, sizeof fds, "%.0f", percentile(f.idle->fds, 50));
        }
        std::string catchup;
        for (const auto& c : f.catch_ups) {
            char b[96];
            if (c.secs)
                std::snprintf(b, sizeof b, "%d: %.1f s, %.1f MB", c.changes, *c.secs, c.snapshot_mb);
            else
                std::snprintf(b, sizeof b, "%d: >120 s", c.changes);
            catchup += (catchup.empty() ? "" : "; ") + std::string(b);
        }
        std::string part = "-";
        if (f.partition) {
            auto secs = [](const std::optional<double>& v) {
                char b[32];
                if (v)
                    std::snprintf(b, sizeof b, "%.1f s", *v);
                else
                    std::snprintf(b, sizeof b, ">120 s");
                return std::string(b);
            };
            part = "made " + secs(f.partition->made_everywhere_secs) + ", agreed " + secs(f.partition->agree_secs) +
                   ", " + std::to_string(f.partition->lost) + " lost, " + std::to_string(f.partition->resurrected) +
                   " back";
        }
        if (f.viewers) std::snprintf(view, sizeof view, "%.1f / %.1f", f.viewers->remote_mb_s, f.viewers->local_mb_s);
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", f.label.c_str(),
                    of("star").c_str(), of("mesh").c_str(), of("adopt").c_str(), of("addresses").c_str(), conv, bytes,
                    cpu, rss, threads, fds, catchup.empty() ? "-" : catchup.c_str(), part.c_str(), view,
                    f.load.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The daemons raise themselves to nice -10: a client left at 0 got the CPU last while a
    // hundred of them merged a heal's snapshots, and its polls came seconds after every node
    // already answered agreeing. Set before any thread or daemon starts (each inherits it).
    if (::setpriority(PRIO_PROCESS, 0, -10) != 0) std::perror("setpriority");
    const Options o = parse(argc, argv);
    leftovers::install();
    remove_stale_leftovers();
    std::vector<Figures> all;
    try {
        std::vector<std::pair<int, bool>> plan;
        for (int n : o.nodes) plan.emplace_back(n, false);
        for (int n : o.netns) plan.emplace_back(n, true);
        for (auto [n, netns] : plan) {
            Figures fig;
            fig.label = "N=" + std::to_string(n) + (netns ? " netns" : " loopback");
            say("%s (load %s)\n", fig.label.c_str(), load_average().c_str());
            measure(o, n, netns, fig);
            all.push_back(std::move(fig));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cluster scale benchmark failed: %s\n", e.what());
        print_table(all);
        leftovers::undo_all();
        return 1;
    }
    print_table(all);
    return 0;
}
