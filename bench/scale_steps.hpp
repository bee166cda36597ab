#pragma once
// The measured steps of the cluster-scale benchmark, each against a running set of daemons.
#include <random>

#include "flood_readers.hpp"
#include "scale_probe.hpp"

namespace scale {

inline void say(const char* format, auto... args) {
    std::printf(format, args...);
    std::fflush(stdout);
}

// ---- Forming the cluster ----

struct Formation {
    std::optional<double> all_linked_secs;  // since the last start; none when the deadline passed
    std::vector<int> counts;                // each node's peers at the end
};

// Waits until every node counts N - 1 connected peers, asking all of them at once each round: a
// hundred asked in turn made a round, and so the figure's grain, the sum of their answers.
inline Formation wait_formed(Daemons& d, Clock::time_point since, std::chrono::seconds deadline) {
    Formation f;
    const int want = d.size() - 1;
    const auto until = since + deadline;
    for (;;) {
        f.counts.assign(static_cast<std::size_t>(d.size()), -1);
        {
            std::vector<std::jthread> askers;
            for (int i = 0; i < d.size(); ++i) askers.emplace_back([&, i] { f.counts[i] = peers_connected(d, i); });
        }
        const bool all = std::all_of(f.counts.begin(), f.counts.end(), [&](int c) { return c == want; });
        if (all) {
            f.all_linked_secs = seconds_since(since);
            return f;
        }
        if (Clock::now() > until) return f;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

inline std::string describe(const Formation& f, int nodes) {
    char buf[64];
    if (f.all_linked_secs) {
        std::snprintf(buf, sizeof buf, "%.1f s", *f.all_linked_secs);
        return buf;
    }
    std::map<int, int> histogram;
    for (int c : f.counts) ++histogram[c];
    std::string out = "not linked:";
    for (auto [peers, how_many] : histogram)
        if (peers != nodes - 1) out += " " + std::to_string(how_many) + "x" + std::to_string(peers);
    return out;
}

inline bool wait_healthy_all(Daemons& d, std::chrono::seconds deadline = std::chrono::seconds(120)) {
    const auto until = Clock::now() + deadline;
    for (int i = 0; i < d.size(); ++i)
        while (!healthy(d, i)) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    return true;
}

// ---- Replicated changes ----

inline std::string create_project_json(const std::string& name, const fs::path& dir) {
    return R"({"type":"create_project","name":")" + name + R"(","working_dir":")" + dir.string() +
           R"(","run_as_users":{}})";
}

// The id in a project_created reply.
inline std::string created_id(const std::string& reply) {
    const auto at = reply.find("\"id\":\"");
    return at == std::string::npos ? std::string() : reply.substr(at + 6, 36);
}

// Creates `count` projects named prefix-0 ... spread over `on`, keeping up to `window` requests in
// flight per client. Yields their ids.
inline std::vector<std::string> create_projects(ProjectPoll& clients, const std::vector<int>& on, int count,
                                                const std::string& prefix, const fs::path& dir, int window = 64) {
    std::vector<std::string> ids;
    std::vector<int> in_flight(on.size(), 0);
    int sent = 0;
    while (static_cast<int>(ids.size()) < count) {
        for (std::size_t k = 0; k < on.size() && sent < count; ++k)
            while (in_flight[k] < window && sent < count) {
                clients.of(on[k]).send_text(create_project_json(prefix + "-" + std::to_string(sent++), dir));
                ++in_flight[k];
            }
        for (std::size_t k = 0; k < on.size(); ++k)
            if (in_flight[k] > 0) {
                auto reply = clients.of(on[k]).wait_text("\"project_created\"", std::chrono::seconds(60));
                if (!reply) throw std::runtime_error("no project_created from node " + std::to_string(on[k]));
                ids.push_back(created_id(*reply));
                --in_flight[k];
            }
    }
    return ids;
}

inline void delete_project(ProjectPoll& clients, int on, const std::string& id) {
    clients.of(on).send_text(R"({"type":"delete_project","project_id":")" + id + R"("})");
    if (!clients.of(on).wait_text("\"project_deleted\"", std::chrono::seconds(60)))
        throw std::runtime_error("no project_deleted from node " + std::to_string(on));
}

struct Convergence {
    std::vector<double> ms;    // per change: until the last node listed it
    int unconverged = 0;       // changes some node never listed within the deadline
    double answer_gap_ms = 0;  // how often each node was asked, on average: the figures' grain
    double bytes_per_change = 0;
};

// `changes` projects, each made on a random node and timed until every node lists it, each node
// watched by a reader of its own. The wire bytes are summed over all links, less what the links
// carry while idle (`idle_bytes_per_sec`).
inline Convergence converge(Daemons& d, ProjectPoll& poll, int changes, double idle_bytes_per_sec, std::uint32_t seed) {
    Convergence c;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, d.size() - 1);
    double watched_ms = 0;
    long answers = 0;
    const auto bytes_before = total_sent(peer_link_bytes(d));
    const auto t_start = Clock::now();
    for (int k = 0; k < changes; ++k) {
        const int on = pick(rng);
        const std::string name = "conv-" + std::to_string(seed) + "-" + std::to_string(k);
        const auto t0 = Clock::now();
        poll.of(on).send_text(create_project_json(name, d.work_dir()));
        auto created = poll.of(on).wait_text("\"project_created\"", std::chrono::seconds(60));
        if (!created) throw std::runtime_error("no project_created from node " + std::to_string(on));
        const std::string id = created_id(*created);
        std::vector<int> waiting;
        for (int i = 0; i < d.size(); ++i)
            if (i != on) waiting.push_back(i);
        std::vector<std::optional<double>> listed_ms(static_cast<std::size_t>(d.size()));
        std::vector<long> asked(static_cast<std::size_t>(d.size()), 0);
        poll.each_until(waiting, t0 + std::chrono::seconds(30), std::chrono::milliseconds(1),
                        [&](int i, const std::string& list, Clock::time_point, Clock::time_point at) {
                            ++asked[i];
                            if (list.find(id) == std::string::npos) return false;
                            listed_ms[i] = std::chrono::duration<double, std::milli>(at - t0).count();
                            return true;
                        });
        double last = 0;
        bool all = true;
        for (int i : waiting) {
            answers += asked[i];
            if (listed_ms[i])
                watched_ms += *listed_ms[i], last = std::max(last, *listed_ms[i]);
            else
                all = false;
        }
        if (!all)
            ++c.unconverged;
        else
            c.ms.push_back(last);
    }
    // Whatever a change still sets going on the links is counted with it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double window = seconds_since(t_start);
    const auto bytes_after = total_sent(peer_link_bytes(d));
    c.bytes_per_change = (static_cast<double>(bytes_after - bytes_before) - idle_bytes_per_sec * window) / changes;
    c.answer_gap_ms = answers ? watched_ms / static_cast<double>(answers) : 0;
    return c;
}

// ---- Idle cost ----

struct Idle {
    std::vector<double> cpu_percent;
    std::vector<double> rss_mb;
    std::vector<double> threads;
    std::vector<double> fds;
    double link_bytes_per_sec = 0;  // summed over all links
};

inline Idle idle(Daemons& d, std::chrono::seconds quiet) {
    Idle out;
    std::vector<ProcFigures> before;
    for (int i = 0; i < d.size(); ++i) {
        d.follow_restart(i);
        before.push_back(proc_figures(d.node(i).pid));
    }
    const auto bytes_before = total_sent(peer_link_bytes(d));
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(quiet);
    const double secs = seconds_since(t0);
    const auto bytes_after = total_sent(peer_link_bytes(d));
    for (int i = 0; i < d.size(); ++i) {
        const auto after = proc_figures(d.node(i).pid);
        out.cpu_percent.push_back((after.cpu_secs - before[i].cpu_secs) / secs * 100);
        out.rss_mb.push_back(static_cast<double>(after.rss_kb) / 1024.0);
        out.threads.push_back(static_cast<double>(after.threads));
        out.fds.push_back(static_cast<double>(after.fds));
    }
    out.link_bytes_per_sec = static_cast<double>(bytes_after - bytes_before) / secs;
    return out;
}

// ---- Catch-up ----

struct CatchUp {
    int changes = 0;
    std::optional<double> secs;  // from its start until it lists every change
    double since_healthy_secs = 0;
    double snapshot_mb = 0;  // what it received on its peer links meanwhile
    int peers_then = 0;
    int first_peer = 0;       // a node that ran throughout,
    int first_peer_held = 0;  // and how many of the changes it listed as this one started
};

// Node `victim` stops, `changes` projects are made on the others, and it starts again.
inline CatchUp catch_up(Daemons& d, ProjectPoll& poll, int victim, int changes, std::chrono::seconds deadline) {
    CatchUp c;
    c.changes = changes;
    d.stop(victim);
    std::vector<int> others;
    for (int i = 0; i < d.size(); ++i)
        if (i != victim) others.push_back(i);
    const std::string prefix = "catch" + std::to_string(changes);
    auto ids = create_projects(poll, others, changes, prefix, d.work_dir());
    const auto t0 = Clock::now();
    d.start(victim);
    // Asked while it boots: what it can have from its peers' snapshots, the rest coming later.
    c.first_peer = others.front();
    if (auto held = poll.lists({others.front()}); held.contains(others.front())) {
        const auto listed = project_ids(held[others.front()]);
        c.first_peer_held = static_cast<int>(
            std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return listed.contains(id); }));
    }
    while (!healthy(d, victim) && seconds_since(t0) < 120) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double healthy_at = seconds_since(t0);
    auto watcher = client(d, victim);
    const auto until = t0 + deadline;
    while (Clock::now() < until) {
        watcher->send_text(R"({"type":"list_projects"})");
        auto list = watcher->wait_text("\"project_list\"", std::chrono::seconds(60));
        // Looked up by id: searching the whole list for each of 10,000 ids took the poll seconds.
        const auto listed = list ? project_ids(*list) : std::map<std::string, std::string>{};
        if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return listed.contains(id); })) {
            c.secs = seconds_since(t0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    c.since_healthy_secs = c.secs ? *c.secs - healthy_at : 0;
    c.snapshot_mb = static_cast<double>(peer_link_bytes(d)[victim].received) / 1e6;
    c.peers_then = peers_connected(d, victim);
    poll.reconnect(victim);
    return c;
}

// ---- Partition ----

struct Partition {
    std::optional<double> made_everywhere_secs;          // after the heal: every node lists what both halves made
    std::optional<double> agree_secs;                    // ... and none lists what either half removed: the last node's
    double first_agree_secs = 0, median_agree_secs = 0;  // the first node's and the median node's
    std::string last_nodes;                              // the last three to agree
    int lost = 0;                                        // made during the cut and missing somewhere
    int resurrected = 0;                                 // removed during the cut and listed somewhere
    int made = 0, removed = 0;
};

inline Partition partition(Daemons& d, ProjectPoll& poll, std::chrono::seconds cut_for, std::uint32_t seed) {
    Partition p;
    std::vector<int> side_a, side_b, all;
    for (int i = 0; i < d.size(); ++i) {
        (i < d.size() / 2 ? side_a : side_b).push_back(i);
        all.push_back(i);
    }
    // Records both sides know, some of which each side removes while cut off.
    auto base = create_projects(poll, {0}, 10, "base-" + std::to_string(seed), d.work_dir());
    const auto settled_until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < settled_until) {
        auto lists = poll.lists(all);
        if (std::all_of(all.begin(), all.end(), [&](int i) { return lists[i].find(base.back()) != std::string::npos; }))
            break;
    }
    d.partition(side_a);
    const auto cut_at = Clock::now();
    std::mt19937 rng(seed);
    std::set<std::string> made, removed;
    for (int round = 0; round < 5; ++round) {
        for (const auto* side : {&side_a, &side_b}) {
            const int on = (*side)[rng() % side->size()];
            for (auto& id :
                 create_projects(poll, {on}, 4,
                                 "cut-" + std::to_string(seed) + "-" + std::to_string(on) + "-" + std::to_string(round),
                                 d.work_dir()))
                made.insert(id);
        }
        // Each side removes one record the other side still holds.
        const std::string& gone_a = base.at(static_cast<std::size_t>(2 * round));
        const std::string& gone_b = base.at(static_cast<std::size_t>(2 * round + 1));
        delete_project(poll, side_a[rng() % side_a.size()], gone_a);
        delete_project(poll, side_b[rng() % side_b.size()], gone_b);
        removed.insert(gone_a);
        removed.insert(gone_b);
        std::this_thread::sleep_for(cut_for / 6);
    }
    while (Clock::now() < cut_at + cut_for) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    d.heal();
    const auto healed = Clock::now();
    p.made = static_cast<int>(made.size());
    p.removed = static_cast<int>(removed.size());
    auto holds_made = [&](const std::string& list) {
        return std::all_of(made.begin(), made.end(),
                           [&](const std::string& id) { return list.find(id) != std::string::npos; });
    };
    auto holds_no_removed = [&](const std::string& list) {
        return std::none_of(removed.begin(), removed.end(),
                            [&](const std::string& id) { return list.find(id) != std::string::npos; });
    };
    // Each node's first answer holding what was made, and its first agreeing in full.
    std::vector<std::optional<double>> made_at(all.size()), agreed_at(all.size());
    std::vector<double> longest_answer(all.size(), 0);
    poll.each_until(all, healed + std::chrono::seconds(120), std::chrono::milliseconds(50),
                    [&](int i, const std::string& list, Clock::time_point asked, Clock::time_point at) {
                        const double secs = std::chrono::duration<double>(at - healed).count();
                        longest_answer[i] =
                            std::max(longest_answer[i], std::chrono::duration<double>(at - asked).count());
                        if (!holds_made(list)) return false;
                        if (!made_at[i]) made_at[i] = secs;
                        if (!holds_no_removed(list)) return false;
                        agreed_at[i] = secs;
                        return true;
                    });
    auto last_of = [](const std::vector<std::optional<double>>& at) -> std::optional<double> {
        double last = 0;
        for (const auto& a : at) {
            if (!a) return std::nullopt;
            last = std::max(last, *a);
        }
        return last;
    };
    p.made_everywhere_secs = last_of(made_at);
    p.agree_secs = last_of(agreed_at);
    std::vector<double> agreed;
    for (const auto& a : agreed_at)
        if (a) agreed.push_back(*a);
    // The last to agree, and the longest any answer of theirs took: a node slow to answer was
    // busy or had much queued for its client ahead of the answer; one quick to answer lacked records.
    std::vector<int> by_agreement(all);
    auto agreed_or_never = [&](int i) { return agreed_at[i].value_or(1e9); };
    std::sort(by_agreement.begin(), by_agreement.end(),
              [&](int a, int b) { return agreed_or_never(a) > agreed_or_never(b); });
    for (std::size_t k = 0; k < std::min<std::size_t>(3, by_agreement.size()); ++k) {
        const int i = by_agreement[k];
        char b[96];
        std::snprintf(b, sizeof b, "%snode %d at %.2f s (longest answer %.2f s)", k ? ", " : "", i, agreed_or_never(i),
                      longest_answer[i]);
        p.last_nodes += b;
    }
    if (!agreed.empty())
        p.first_agree_secs = *std::min_element(agreed.begin(), agreed.end()),
        p.median_agree_secs = percentile(agreed, 50);
    // Lost and brought back as every node lists them a while after the last agreed: a late
    // snapshot that brought a removed record back would show here.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto lists = poll.lists(all);
    for (const auto& id : made)
        p.lost += lists.size() < all.size() || std::any_of(lists.begin(), lists.end(), [&](const auto& e) {
                      return e.second.find(id) == std::string::npos;
                  });
    for (const auto& id : removed)
        p.resurrected += std::any_of(lists.begin(), lists.end(),
                                     [&](const auto& e) { return e.second.find(id) != std::string::npos; });
    return p;
}

// ---- Remote viewers ----

struct Viewers {
    double local_mb_s = 0, remote_mb_s = 0;  // per client, median over runs of each run's median
    double least_delivered = 1;
};

// Viewers of a session of node 0 flooding its terminal: on node 1 (relayed) against on node 0 itself.
inline Viewers viewers(Daemons& d, int clients, std::size_t mb, int runs) {
    Viewers v;
    std::vector<double> local, remote;
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int r = 0; r < 2 * runs; ++r) {
        const bool on_remote = (r % 4 == 1 || r % 4 == 2);  // local, remote, remote, local, ...
        bench::Session s = bench::new_shell(d.node(0).port, d.work_dir().string(), d.client_host(0));
        const int at = on_remote ? 1 : 0;
        if (on_remote) {
            // The session reaches node 1's records first.
            auto watcher = client(d, 1);
            for (int k = 0; k < 300; ++k) {
                watcher->send_text(R"({"type":"list_sessions"})");
                auto list = watcher->wait_text("\"session_list\"");
                if (list && list->find(s.id) != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        auto result = bench::flood(d.node(at).port, s, clients, mb * 1000 * 1000, threads, false, d.client_host(at));
        bench::kill_session(s);
        (on_remote ? remote : local).push_back(bench::median(result.mb_s));
        v.least_delivered =
            std::min(v.least_delivered, *std::min_element(result.delivered.begin(), result.delivered.end()));
        say("    viewers on node %d (%s): %.1f MB/s per client, delivered >= %.4f, load %s\n", at,
            on_remote ? "remote" : "local", bench::median(result.mb_s),
            *std::min_element(result.delivered.begin(), result.delivered.end()), load_average().c_str());
    }
    v.local_mb_s = bench::median(local);
    v.remote_mb_s = bench::median(remote);
    return v;
}

}  // namespace scale
