#pragma once
// What the cluster-scale benchmark reads of its daemons: connected peers from /metrics, CPU, memory,
// threads and descriptors from /proc, the bytes of every peer link from the kernel's TCP counters
// (ss), and the projects each node lists over its client WebSocket.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_ws.hpp"
#include "scale_daemons.hpp"
#include "support/velkd_process.hpp"

namespace scale {

inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
    return v[std::min(at, v.size() - 1)];
}

// Node i's count of connected peers (-1 when it does not answer).
inline int peers_connected(Daemons& d, int i) {
    try {
        auto reply = velk::test::http_request(d.node(i).port, "GET", "/metrics",
                                              {{"Authorization", "Bearer " + kToken}}, d.client_host(i));
        const std::string name = "velk_cluster_peers_connected ";
        const auto at = reply.body.find("\n" + name);
        if (at == std::string::npos) return -1;
        return std::stoi(reply.body.substr(at + 1 + name.size()));
    } catch (const std::exception&) {
        return -1;
    }
}

inline bool healthy(Daemons& d, int i) {
    try {
        auto r = velk::test::http_request(d.node(i).port, "GET", "/health", {}, d.client_host(i));
        return r.status == 200 && r.body == "ok";
    } catch (const std::exception&) {
        return false;
    }
}

struct ProcFigures {
    double cpu_secs = 0;
    long rss_kb = 0;
    long threads = 0;
    long fds = 0;
};

inline ProcFigures proc_figures(pid_t pid) {
    ProcFigures f;
    const std::string dir = "/proc/" + std::to_string(pid);
    {
        std::ifstream in(dir + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Fields after the command name, which is in parentheses and may hold spaces.
        std::istringstream rest(all.substr(all.rfind(')') + 2));
        std::vector<std::string> fields;
        for (std::string x; rest >> x;) fields.push_back(x);
        // utime and stime are fields 14 and 15; the list starts at field 3.
        if (fields.size() > 13)
            f.cpu_secs = (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    {
        std::ifstream in(dir + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::stol(line.substr(6));
            if (line.rfind("Threads:", 0) == 0) f.threads = std::stol(line.substr(8));
        }
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++f.fds;
    return f;
}

struct LinkBytes {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};

namespace detail {

inline int port_of(const std::string& endpoint) {
    const auto colon = endpoint.rfind(':');
    return colon == std::string::npos ? -1 : std::atoi(endpoint.c_str() + colon + 1);
}

inline std::uint64_t counter(const std::string& info, const std::string& name) {
    const auto at = info.find(" " + name + ":");
    return at == std::string::npos ? 0 : std::stoull(info.substr(at + name.size() + 2));
}

// ss -tinH lines in pairs: the socket (queues, local, peer, process), then its TCP figures.
template <class Each>
void each_socket(const std::string& text, Each each) {
    std::istringstream in(text);
    std::string head, info;
    while (std::getline(in, head)) {
        if (head.empty() || head[0] == '\t' || head[0] == ' ') continue;
        if (!std::getline(in, info)) break;
        std::istringstream h(head);
        std::string recv_q, send_q, local, peer;
        h >> recv_q >> send_q >> local >> peer;
        std::string process;
        std::getline(h, process);
        each(local, peer, process, info);
    }
}

}  // namespace detail

// The bytes every node has sent and received on its peer links, per node.
inline std::vector<LinkBytes> peer_link_bytes(Daemons& d) {
    std::vector<LinkBytes> out(static_cast<std::size_t>(d.size()));
    if (d.netns()) {
        for (int i = 0; i < d.size(); ++i) {
            std::string text;
            run({"ip", "netns", "exec", d.node(i).netns, "ss", "-tinH", "state", "established"}, &text);
            const int peer_port = d.node(i).peer_port;
            detail::each_socket(text, [&](const std::string& local, const std::string& peer, const std::string&,
                                          const std::string& info) {
                if (detail::port_of(local) != peer_port && detail::port_of(peer) != peer_port) return;
                out[i].sent += detail::counter(info, "bytes_sent");
                out[i].received += detail::counter(info, "bytes_received");
            });
        }
        return out;
    }
    std::map<pid_t, int> by_pid;
    std::set<int> peer_ports;
    for (int i = 0; i < d.size(); ++i) {
        d.follow_restart(i);
        if (d.node(i).pid > 0) by_pid[d.node(i).pid] = i;
        peer_ports.insert(d.node(i).peer_port);
    }
    std::string text;
    run({"ss", "-tinpH", "state", "established"}, &text);
    detail::each_socket(text, [&](const std::string& local, const std::string& peer, const std::string& process,
                                  const std::string& info) {
        const auto at = process.find("pid=");
        if (at == std::string::npos) return;
        auto owner = by_pid.find(static_cast<pid_t>(std::atol(process.c_str() + at + 4)));
        if (owner == by_pid.end()) return;
        const int i = owner->second;
        // A link this node accepted, or one it dialled.
        if (detail::port_of(local) != d.node(i).peer_port && !peer_ports.contains(detail::port_of(peer))) return;
        out[i].sent += detail::counter(info, "bytes_sent");
        out[i].received += detail::counter(info, "bytes_received");
    });
    return out;
}

inline std::uint64_t total_sent(const std::vector<LinkBytes>& b) {
    std::uint64_t n = 0;
    for (const auto& x : b) n += x.sent;
    return n;
}

// One authenticated client of node i.
inline std::unique_ptr<bench::RawWs> client(Daemons& d, int i) {
    auto ws = std::make_unique<bench::RawWs>(d.node(i).port, 0, d.client_host(i));
    ws->authenticate(kToken, "scale-bench");
    return ws;
}

// Every project id in a project_list reply, with its name.
inline std::map<std::string, std::string> project_ids(const std::string& list) {
    std::map<std::string, std::string> out;
    const std::string id_key = "\"id\":\"", name_key = "\"name\":\"";
    for (auto at = list.find("{\"id\":\""); at != std::string::npos; at = list.find("{\"id\":\"", at + 1)) {
        const std::string id = list.substr(at + id_key.size() + 1, 36);
        const auto name_at = list.find(name_key, at);
        if (name_at == std::string::npos) continue;
        const auto start = name_at + name_key.size();
        out[id] = list.substr(start, list.find('"', start) - start);
    }
    return out;
}

// A client per node that asks each for its project list, all at once.
class ProjectPoll {
public:
    explicit ProjectPoll(Daemons& d) : d_(d) {
        for (int i = 0; i < d.size(); ++i) clients_.push_back(client(d, i));
    }
    // After node i restarted.
    void reconnect(int i) { clients_.at(i) = client(d_, i); }
    // The lists of the nodes asked, by node; a node that did not answer in time is missing.
    std::map<int, std::string> lists(const std::vector<int>& nodes,
                                     std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        for (int i : nodes) clients_.at(i)->send_text(R"({"type":"list_projects"})");
        std::map<int, std::string> out;
        for (int i : nodes)
            if (auto reply = clients_.at(i)->wait_text("\"type\":\"project_list\"", deadline))
                out[i] = std::move(*reply);
        return out;
    }
    bench::RawWs& of(int i) { return *clients_.at(i); }

    // Each of `nodes` asked for its list by a reader of its own, again `gap` after each answer,
    // until `done(node, list, asked_at, answered_at)` holds or `until` passes. A single reader asked them in
    // turn and read every push each had sent it before the answer (a heal's status and project
    // updates): a node's answer waited on the reading of all those before it, so the figure was
    // the reader's. `done` runs on the node's reader; it may keep figures of that node only.
    // Returns each node's last list; a node that gave none is missing.
    std::map<int, std::string> each_until(
        const std::vector<int>& nodes, Clock::time_point until, std::chrono::milliseconds gap,
        const std::function<bool(int, const std::string&, Clock::time_point, Clock::time_point)>& done) {
        std::vector<std::optional<std::string>> last(nodes.size());
        {
            std::vector<std::jthread> readers;
            for (std::size_t k = 0; k < nodes.size(); ++k)
                readers.emplace_back([&, k] {
                    auto& ws = *clients_.at(nodes[k]);
                    while (Clock::now() < until) {
                        const auto asked = Clock::now();
                        ws.send_text(R"({"type":"list_projects"})");
                        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                        auto reply =
                            ws.wait_text("\"type\":\"project_list\"", std::max(left, std::chrono::milliseconds(1)));
                        if (!reply) break;
                        const auto at = Clock::now();
                        last[k] = std::move(*reply);
                        if (done(nodes[k], *last[k], asked, at)) break;
                        std::this_thread::sleep_for(gap);
                    }
                });
        }
        std::map<int, std::string> out;
        for (std::size_t k = 0; k < nodes.size(); ++k)
            if (last[k]) out[nodes[k]] = std::move(*last[k]);
        return out;
    }

private:
    Daemons& d_;
    std::vector<std::unique_ptr<bench::RawWs>> clients_;
};

}  // namespace scale
