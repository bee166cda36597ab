#pragma once
// The faults of a chaos run, drawn from its seed: a daemon killed (-9) and started again, a
// daemon frozen (SIGSTOP) and thawed, the cluster cut in two or one link cut (nftables on the
// bridge between the nodes' namespaces), every daemon restarted at once, a daemon's wall clock
// stepped (through the clock shim preloaded into it), and, where asked for, a node's link slowed
// (50-200 ms each way, 20 % jitter: a vde switch and wirefilter put between it and the bridge,
// this kernel having no netem) or made to lose a share of its packets (nftables). They come in
// events of one to three faults at once (on distinct nodes, one network fault at most, a whole
// restart alone), each put in place, held, and healed together; what healing means for each is
// in heal(). A watch freezes a node while a client of another holds a subscription to a session
// it runs (chaos_watch.hpp), alone in its event and past its links' life; a team restart stops
// and starts the node that runs a team made through another (chaos_team.hpp), alone too. A
// member's removal, healed by its adoption again, is never drawn: a run puts it among the others
// once, at an event of its choosing (Options::member_event).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chaos_client.hpp"
#include "chaos_team.hpp"
#include "chaos_watch.hpp"
#include "scale_daemons.hpp"
#include "support/git_repo.hpp"

namespace chaos {

enum class FaultKind { kill, stop, partition, link, restart, clock, slow, loss, watch, team, member };
// A run's faults unless it names others.
inline constexpr std::array kFaultKinds{FaultKind::kill,    FaultKind::stop,  FaultKind::partition, FaultKind::link,
                                        FaultKind::restart, FaultKind::clock, FaultKind::watch,     FaultKind::team};
inline constexpr std::array kAllFaultKinds{FaultKind::kill,    FaultKind::stop,  FaultKind::partition, FaultKind::link,
                                           FaultKind::restart, FaultKind::clock, FaultKind::slow,      FaultKind::loss,
                                           FaultKind::watch,   FaultKind::team};

inline const char* fault_name(FaultKind k) {
    switch (k) {
        case FaultKind::kill: return "kill";
        case FaultKind::stop: return "stop";
        case FaultKind::partition: return "partition";
        case FaultKind::link: return "link";
        case FaultKind::restart: return "restart";
        case FaultKind::clock: return "clock";
        case FaultKind::slow: return "slow";
        case FaultKind::loss: return "loss";
        case FaultKind::watch: return "watch";
        case FaultKind::team: return "team";
        case FaultKind::member: return "member";
    }
    return "?";
}

// Faults on the network between the nodes: they need namespaces of their own, and one at a time.
inline bool is_network_fault(FaultKind k) {
    return k == FaultKind::partition || k == FaultKind::link || k == FaultKind::slow || k == FaultKind::loss;
}
inline bool needs_namespaces(FaultKind k) { return is_network_fault(k); }
// Faults that leave every link up and every daemon running: a link closed as dead in one of
// these was closed only because the network was slow or lossy.
inline bool keeps_links_up(FaultKind k) {
    return k == FaultKind::slow || k == FaultKind::loss || k == FaultKind::clock;
}

// Whether `program` is on the PATH (a slowed link needs vde_switch and wirefilter).
inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

struct Fault {
    FaultKind kind = FaultKind::kill;
    // kill, stop, clock: the node; partition: one side; link: its two ends; watch: the sleeper, then
    // the node whose client follows its session; team: the node that runs it, then the one it is
    // asked through; member: the node removed and adopted again, then the one that does both
    std::vector<int> nodes;
    std::int64_t clock_offset_ms = 0;  // clock: where the node's clock stands from now on
    int delay_ms = 0, jitter_ms = 0;   // slow: added to each direction of the node's link
    int loss_percent = 0;              // loss: of the packets to and from the node, each way
    bool graceful = false;             // restart, team: SIGTERM rather than SIGKILL

    std::string describe() const {
        std::string who;
        for (int n : nodes) who += (who.empty() ? "" : ",") + std::to_string(n);
        switch (kind) {
            case FaultKind::kill: return "kill -9 node " + who;
            case FaultKind::stop: return "SIGSTOP node " + who;
            case FaultKind::partition: return "partition {" + who + "} from the rest";
            case FaultKind::link: return "cut link " + who;
            case FaultKind::restart:
                return std::string("restart every node (") + (graceful ? "SIGTERM" : "SIGKILL") + ")";
            case FaultKind::clock:
                return "step node " + who + "'s clock to " + std::to_string(clock_offset_ms / 1000) + "s off";
            case FaultKind::slow:
                return "delay node " + who + "'s link by " + std::to_string(delay_ms) + "+-" +
                       std::to_string(jitter_ms) + " ms";
            case FaultKind::loss: return "drop " + std::to_string(loss_percent) + "% of node " + who + "'s packets";
            case FaultKind::watch:
                return "SIGSTOP node " + std::to_string(nodes[0]) + " while a client of node " +
                       std::to_string(nodes[1]) + " follows its session";
            case FaultKind::team:
                return std::string("restart (") + (graceful ? "SIGTERM" : "SIGKILL") + ") node " +
                       std::to_string(nodes[0]) + ", which runs a team made through node " + std::to_string(nodes[1]);
            case FaultKind::member:
                return "remove node " + std::to_string(nodes[0]) + " from the cluster through node " +
                       std::to_string(nodes[1]) + ", then adopt it again";
        }
        return "?";
    }
};

// Faults put in place together, held for `hold`, and healed together.
struct Event {
    std::vector<Fault> faults;
    Ms hold{0};

    std::string describe() const {
        std::string out;
        for (const auto& f : faults) out += (out.empty() ? "" : " + ") + f.describe();
        char hold_text[32];
        std::snprintf(hold_text, sizeof hold_text, " for %.1fs", std::chrono::duration<double>(hold).count());
        return out + hold_text;
    }
};

// The faults of one seed, in order.
class Schedule {
public:
    Schedule(std::uint64_t seed, int nodes, std::vector<FaultKind> kinds)
        : rng_(seed), nodes_(nodes), kinds_(std::move(kinds)) {}

    // One to three faults (more often one); those that cannot stand beside the first are left out.
    Event next() {
        Event e;
        e.hold = hold();
        const int wanted = 1 + (uniform() < 0.6) + (uniform() < 0.3);
        for (int i = 0; i < wanted; ++i) {
            Fault f = fault();
            if (compatible(e, f)) e.faults.push_back(std::move(f));
        }
        // A laptop's sleep: past the links' dead-peer detection (4 s).
        if (e.faults.front().kind == FaultKind::watch) e.hold += Ms(6000);
        return e;
    }

private:
    static bool compatible(const Event& e, const Fault& f) {
        for (const auto& other : e.faults) {
            if (f.kind == FaultKind::restart || other.kind == FaultKind::restart) return false;
            if (f.kind == FaultKind::watch || other.kind == FaultKind::watch) return false;
            if (f.kind == FaultKind::team || other.kind == FaultKind::team) return false;
            if (f.kind == FaultKind::member || other.kind == FaultKind::member) return false;
            const bool cuts = is_network_fault(f.kind);
            const bool other_cuts = is_network_fault(other.kind);
            if (cuts && other_cuts) return false;
            if (!cuts && !other_cuts && f.nodes == other.nodes) return false;
        }
        return true;
    }

    Fault fault() {
        // Restarting every node costs the most; it comes a twentieth as often as the others.
        std::vector<double> weights;
        for (auto k : kinds_) weights.push_back(k == FaultKind::restart ? 0.25 : 5.0);
        Fault f;
        f.kind = kinds_[std::discrete_distribution<std::size_t>(weights.begin(), weights.end())(rng_)];
        switch (f.kind) {
            case FaultKind::kill:
            case FaultKind::stop:
            case FaultKind::clock:
            case FaultKind::slow:
            case FaultKind::loss: f.nodes = {pick(nodes_)}; break;
            case FaultKind::partition: {
                std::vector<int> all(static_cast<std::size_t>(nodes_));
                for (int i = 0; i < nodes_; ++i) all[i] = i;
                std::shuffle(all.begin(), all.end(), rng_);
                all.resize(static_cast<std::size_t>(1 + pick(nodes_ / 2)));
                std::sort(all.begin(), all.end());
                f.nodes = all;
                break;
            }
            case FaultKind::link: {
                const int a = pick(nodes_);
                int b = pick(nodes_ - 1);
                if (b >= a) ++b;
                f.nodes = {std::min(a, b), std::max(a, b)};
                break;
            }
            case FaultKind::restart: f.graceful = pick(2) == 0; break;
            case FaultKind::watch:
            case FaultKind::team:
            case FaultKind::member: {
                const int first = pick(nodes_);
                int second = pick(nodes_ - 1);
                if (second >= first) ++second;
                f.nodes = {first, second};
                if (f.kind == FaultKind::team) f.graceful = pick(2) == 0;
                break;
            }
        }
        if (f.kind == FaultKind::clock) {
            static constexpr std::int64_t kOffsets[] = {-3600000, -600000, -60000, -5000,  0,
                                                        0,        5000,    60000,  600000, 3600000};
            f.clock_offset_ms = kOffsets[pick(static_cast<int>(std::size(kOffsets)))];
        }
        if (f.kind == FaultKind::slow) {
            f.delay_ms = 50 + pick(151);
            f.jitter_ms = f.delay_ms / 5;
        }
        if (f.kind == FaultKind::loss) f.loss_percent = 2 + pick(19);
        return f;
    }

    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
    int pick(int n) { return std::uniform_int_distribution<int>(0, std::max(0, n - 1))(rng_); }
    // Most faults are short, a quarter outlast a link's dead-peer detection (4 s), a few are long.
    Ms hold() {
        const double u = uniform();
        const double secs = u < 0.7    ? 0.2 + 1.3 * u / 0.7
                            : u < 0.95 ? 1.5 + 4.5 * (u - 0.7) / 0.25
                                       : 6 + 9 * (u - 0.95) / 0.05;
        return Ms(static_cast<long>(secs * 1000));
    }

    std::mt19937_64 rng_;
    int nodes_;
    std::vector<FaultKind> kinds_;
};

// Puts faults in place on a running set of daemons and takes them away.
class Injector {
public:
    // `on_restart(i)` runs when node i's daemon starts again (its sessions went with the old one);
    // `patience`: how long a daemon may take to come up, or a watch or team to be set up.
    // `on_removed(i)` runs once node i was removed from the cluster (its sessions and projects
    // leave every member).
    Injector(scale::Daemons& d, std::function<void(int)> on_restart, Ms patience,
             std::function<void(int)> on_removed = {})
        : d_(d), on_restart_(std::move(on_restart)), on_removed_(std::move(on_removed)), patience_(patience) {}
    ~Injector() { undo(); }

    static std::filesystem::path clock_file(scale::Daemons& d, int i) { return d.node(i).dir / "clock"; }
    static void set_clock(scale::Daemons& d, int i, std::int64_t offset_ms) {
        const std::int64_t ns = offset_ms * 1000000;
        const int fd = ::open(clock_file(d, i).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::pwrite(fd, &ns, sizeof ns, 0) != static_cast<ssize_t>(sizeof ns)) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot write " + clock_file(d, i).string());
        }
        ::close(fd);
    }

    void begin(const Event& e) {
        for (const auto& f : e.faults) begin(f);
    }
    // Heals every fault of the event: the cut first, then the frozen, then the stopped daemons;
    // returns once the cluster could work again (every restarted daemon answers /health), which
    // is when agreement is timed from.
    Clock::time_point heal(const Event& e) {
        static constexpr FaultKind kOrder[] = {FaultKind::partition, FaultKind::link,  FaultKind::slow,
                                               FaultKind::loss,      FaultKind::stop,  FaultKind::watch,
                                               FaultKind::kill,      FaultKind::team,  FaultKind::restart,
                                               FaultKind::clock,     FaultKind::member};
        for (auto kind : kOrder)
            for (const auto& f : e.faults)
                if (f.kind == kind) heal(f);
        return Clock::now();
    }

    void begin(const Fault& f) {
        switch (f.kind) {
            case FaultKind::kill:
                signal(f.nodes[0], SIGKILL);
                d_.stop(f.nodes[0], std::chrono::seconds(5));
                break;
            case FaultKind::stop:
                signal(f.nodes[0], SIGSTOP);
                stopped_.insert(f.nodes[0]);
                break;
            case FaultKind::partition:
            case FaultKind::link: cut(f); break;
            case FaultKind::slow: slow_down(f); break;
            case FaultKind::loss: lose(f); break;
            case FaultKind::restart:
                for (int i = 0; i < d_.size(); ++i) {
                    if (!f.graceful) signal(i, SIGKILL);
                    d_.stop(i, std::chrono::seconds(f.graceful ? 30 : 5));
                }
                break;
            case FaultKind::clock: set_clock(d_, f.nodes[0], f.clock_offset_ms); break;
            case FaultKind::watch: {
                const int sleeper = f.nodes[0], follower = f.nodes[1];
                watch_ = std::make_unique<Watch>(Watch::Ends{d_.client_host(sleeper), d_.node(sleeper).port},
                                                 Watch::Ends{d_.client_host(follower), d_.node(follower).port},
                                                 scale::kToken, d_.node(sleeper).dir.string(),
                                                 "chaos-watch-" + std::to_string(++watches_));
                watch_failed_ = watch_->begin(patience_);
                if (watch_failed_)
                    watch_.reset();
                else {
                    signal(sleeper, SIGSTOP);
                    stopped_.insert(sleeper);
                }
                break;
            }
            case FaultKind::member: remove_member(f.nodes[0], f.nodes[1]); break;
            case FaultKind::team: {
                const int owner = f.nodes[0], asker = f.nodes[1];
                const std::string name = "restarted-team-" + std::to_string(++teams_);
                const auto repo = d_.work_dir() / name;
                std::filesystem::create_directories(repo);
                velk::test::init_repo(repo);
                velk::test::commit_file(repo, ".gitignore", ".velk/\n.claude/\n", "ignore team files");
                std::vector<TeamRestart::Ends> ends;
                for (int i = 0; i < d_.size(); ++i) ends.push_back({d_.client_host(i), d_.node(i).port});
                team_ = std::make_unique<TeamRestart>(std::move(ends), owner, asker, d_.node(owner).node_id,
                                                      scale::kToken, repo.string(), name);
                team_failed_ = team_->begin(patience_);
                if (team_failed_)
                    team_.reset();
                else {
                    if (!f.graceful) signal(owner, SIGKILL);
                    d_.stop(owner, std::chrono::seconds(f.graceful ? 30 : 5));
                }
                break;
            }
        }
    }

    // After the heal of a watch: what is wrong with the subscription it held, if anything (its
    // set-up's failure included). The watch ends with it.
    std::optional<std::string> watch_outcome(Ms deadline) {
        std::optional<std::string> wrong = std::move(watch_failed_);
        watch_failed_.reset();
        if (watch_) {
            wrong = watch_->resumed(deadline);
            watch_.reset();
        }
        return wrong;
    }

    // After the heal of a member's removal: what went wrong with the removal or the adoption.
    std::optional<std::string> member_outcome() { return std::exchange(member_failed_, std::nullopt); }

    // After the heal of a team restart: what is wrong with how the team is seen and served, if
    // anything (its set-up's failure included). The team goes with it.
    std::optional<std::string> team_outcome(Ms deadline) {
        std::optional<std::string> wrong = std::move(team_failed_);
        team_failed_.reset();
        if (team_) {
            wrong = team_->served(deadline);
            team_.reset();
        }
        return wrong;
    }

    void heal(const Fault& f) {
        switch (f.kind) {
            case FaultKind::kill: start(f.nodes[0]); break;
            case FaultKind::team:
                // Left running when the team could not be made.
                d_.follow_restart(f.nodes[0]);
                if (d_.node(f.nodes[0]).pid <= 0) start(f.nodes[0]);
                break;
            case FaultKind::stop:
            case FaultKind::watch:
                signal(f.nodes[0], SIGCONT);
                stopped_.erase(f.nodes[0]);
                break;
            case FaultKind::partition:
            case FaultKind::link:
            case FaultKind::loss: uncut(); break;
            case FaultKind::slow: speed_up(f.nodes[0]); break;
            case FaultKind::restart:
                for (int i = 0; i < d_.size(); ++i) start(i, false);
                for (int i = 0; i < d_.size(); ++i) wait_healthy(i);
                break;
            case FaultKind::clock: break;  // the step stays: clocks do not step back by themselves
            case FaultKind::member: adopt_again(f.nodes[0], f.nodes[1]); break;
        }
    }

    // Whatever is still in place goes (a run that ends or fails midway).
    void undo() {
        for (int i : stopped_) signal(i, SIGCONT);
        stopped_.clear();
        uncut();
        while (!slowed_.empty()) speed_up(slowed_.begin()->first);
    }

    bool healthy(int i, Ms deadline = Ms(2000)) {
        auto r = http_get(d_.client_host(i), d_.node(i).port, "/health", {}, deadline);
        return r && r->first == 200 && r->second == "ok";
    }

private:
    // The answer of node `through` to `request` (a cluster_action_ack), or why there is none.
    std::optional<velk::json::Value> ask_action(int through, const std::string& request, std::string& why) {
        try {
            Client c(d_.client_host(through), d_.node(through).port, scale::kToken, patience_);
            c.send(request);
            auto ack = c.wait([](const velk::json::Value& v) { return type_of(v) == "cluster_action_ack"; },
                              patience_ + Ms(60000));
            if (!ack) why = "no answer";
            return ack;
        } catch (const ClientError& e) {
            why = e.what();
            return std::nullopt;
        }
    }
    static bool acked_ok(const velk::json::Value& ack) {
        const auto* ok = ack.find("ok");
        return ok && ok->kind() == velk::json::Kind::Bool && ok->as_bool();
    }
    void remove_member(int removed, int through) {
        std::string why;
        const auto ack = ask_action(
            through, "{\"type\":\"remove_node\",\"node_id\":" + json_str(d_.node(removed).node_id) + "}", why);
        if (!ack || !acked_ok(*ack))
            member_failed_ =
                "the removal of node " + std::to_string(removed) + " failed: " + (ack ? text_at(*ack, "message") : why);
        if (on_removed_) on_removed_(removed);
    }
    // Adopted again as an operator does it, with the node's own token; it restarts into the cluster.
    void adopt_again(int removed, int through) {
        d_.follow_restart(removed);
        const pid_t before = d_.node(removed).pid;
        const std::string request = "{\"type\":\"adopt_node\",\"remote_ip\":" + json_str(d_.client_host(removed)) +
                                    ",\"remote_port\":" + std::to_string(d_.node(removed).port) +
                                    ",\"auth_credential\":" + json_str(scale::kToken) +
                                    ",\"our_advertise_address\":" + json_str(d_.node(through).peer_address()) +
                                    ",\"our_peers\":[],\"allow_plain_ws\":true}";
        std::string why;
        const auto ack = ask_action(through, request, why);
        if (!ack || !acked_ok(*ack)) {
            member_failed_ = member_failed_.value_or("") + "the adoption of node " + std::to_string(removed) +
                             " again failed: " + (ack ? text_at(*ack, "message") : why);
            return;
        }
        const auto until = Clock::now() + patience_;
        for (;;) {
            d_.follow_restart(removed);
            if (d_.node(removed).pid > 0 && d_.node(removed).pid != before && healthy(removed, Ms(1000))) break;
            if (Clock::now() > until) {
                member_failed_ = "node " + std::to_string(removed) + " did not restart into the cluster";
                return;
            }
            std::this_thread::sleep_for(Ms(50));
        }
        on_restart_(removed);
    }

    void signal(int i, int sig) {
        d_.follow_restart(i);
        if (d_.node(i).pid > 0) ::kill(d_.node(i).pid, sig);
    }
    void start(int i, bool wait = true) {
        d_.start(i);
        on_restart_(i);
        if (wait) wait_healthy(i);
    }
    void wait_healthy(int i) {
        const auto until = Clock::now() + patience_;
        while (!healthy(i, Ms(1000)))
            if (Clock::now() > until)
                throw std::runtime_error("node " + std::to_string(i) + " did not come up again");
            else
                std::this_thread::sleep_for(Ms(20));
    }

    // Nothing crosses the bridge between the two sides (a partition: the listed nodes and the
    // rest; a link: its two ends).
    void cut(const Fault& f) {
        std::vector<int> a = f.nodes, b;
        if (f.kind == FaultKind::link) {
            a = {f.nodes[0]};
            b = {f.nodes[1]};
        } else {
            for (int i = 0; i < d_.size(); ++i)
                if (std::find(a.begin(), a.end(), i) == a.end()) b.push_back(i);
        }
        auto hosts = [&](const std::vector<int>& side) {
            std::string out;
            for (int i : side) out += (out.empty() ? "" : ", ") + d_.node(i).host;
            return out;
        };
        const std::string rules = "table bridge " + std::string(kTable) +
                                  " {\n chain forward {\n  type filter hook forward priority 0; policy accept;\n"
                                  "  ip saddr { " +
                                  hosts(a) + " } ip daddr { " + hosts(b) +
                                  " } drop\n"
                                  "  ip saddr { " +
                                  hosts(b) + " } ip daddr { " + hosts(a) + " } drop\n }\n}\n";
        apply(rules);
    }
    // A share of what goes to and from the node is dropped on the bridge.
    void lose(const Fault& f) {
        const std::string host = d_.node(f.nodes[0]).host, share = std::to_string(f.loss_percent);
        apply("table bridge " + std::string(kTable) +
              " {\n chain forward {\n  type filter hook forward priority 0; policy accept;\n"
              "  ip saddr " +
              host + " numgen random mod 100 < " + share +
              " drop\n"
              "  ip daddr " +
              host + " numgen random mod 100 < " + share + " drop\n }\n}\n");
    }
    void apply(const std::string& rules) {
        const auto file = d_.work_dir().parent_path() / "cut.nft";
        std::ofstream(file) << rules;
        scale::must({"ip", "netns", "exec", d_.hub(), "nft", "-f", file.string()});
        cut_ = true;
    }

    // The node's end of its link leaves the bridge for one of its own, which reaches the bridge
    // only through a vde switch and a wirefilter that delays both directions:
    //   node - veth - slow bridge - tap A - vde_switch - wirefilter - tap B - bridge
    // Both are up before the link moves, so that it is slow rather than cut meanwhile.
    void slow_down(const Fault& f) {
        const int i = f.nodes[0];
        const std::string n = std::to_string(i), hub = d_.hub(), sb = "c63sb" + n, a = "c63ta" + n, b = "c63tb" + n;
        const auto dir = d_.work_dir().parent_path() / ("vde" + n);
        std::filesystem::remove_all(dir);
        Slowed s{dir};
        slowed_[i] = s;
        scale::must({"ip", "-n", hub, "link", "add", sb, "type", "bridge"});
        scale::must({"ip", "-n", hub, "link", "set", sb, "up"});
        scale::must({"ip", "-n", hub, "tuntap", "add", "dev", a, "mode", "tap"});
        scale::must({"ip", "-n", hub, "tuntap", "add", "dev", b, "mode", "tap"});
        scale::must({"ip", "-n", hub, "link", "set", a, "master", sb, "up"});
        scale::must({"ip", "-n", hub, "link", "set", b, "master", "c63br", "up"});
        const std::string log = (dir.string() + ".log");
        scale::must({"ip", "netns", "exec", hub, "sh", "-c",
                     "vde_switch --daemon --hub --tap " + a + " --sock " + dir.string() + " --pidfile " + dir.string() +
                         ".pid </dev/null >>" + log + " 2>&1"});
        // Kept fed by a pipe that never ends: wirefilter reads its stdin as a console and stops at
        // its end. Its process group is the shell's, which is ended as one at the heal.
        scale::must({"ip", "netns", "exec", hub, "sh", "-c",
                     "setsid -f sh -c 'echo $$ > " + dir.string() + ".pgid; sleep infinity | wirefilter -v " +
                         dir.string() + ":tap://" + b + " -d " + std::to_string(f.delay_ms) + "+" +
                         std::to_string(f.jitter_ms) + "' </dev/null >>" + log + " 2>&1"});
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!carrier(b) || !carrier(a))
            if (Clock::now() > until)
                throw std::runtime_error("the slow path of node " + n + " did not come up:\n" + read_file(log));
            else
                std::this_thread::sleep_for(Ms(20));
        scale::must({"ip", "-n", hub, "link", "set", "c63h" + n, "master", sb});
    }
    void speed_up(int i) {
        auto it = slowed_.find(i);
        if (it == slowed_.end()) return;
        const std::filesystem::path dir = it->second.dir;
        slowed_.erase(it);
        const std::string n = std::to_string(i), hub = d_.hub();
        scale::run({"ip", "-n", hub, "link", "set", "c63h" + n, "master", "c63br"});
        for (const auto& [file, group] :
             {std::pair{dir.string() + ".pgid", true}, std::pair{dir.string() + ".pid", false}}) {
            const std::string text = read_file(file);
            const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
            if (pid > 1) ::kill(group ? -pid : pid, SIGTERM);
        }
        for (const std::string& dev : {"c63tb" + n, "c63ta" + n, "c63sb" + n})
            scale::run({"ip", "-n", hub, "link", "del", dev});
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    bool carrier(const std::string& dev) {
        std::string out;
        scale::run({"ip", "-n", d_.hub(), "link", "show", dev}, &out);
        return out.find("LOWER_UP") != std::string::npos && out.find("NO-CARRIER") == std::string::npos;
    }
    static std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void uncut() {
        if (!cut_) return;
        scale::run({"ip", "netns", "exec", d_.hub(), "nft", "delete", "table", "bridge", kTable});
        cut_ = false;
    }

    static constexpr const char* kTable = "c63cut";
    scale::Daemons& d_;
    std::function<void(int)> on_restart_;
    std::function<void(int)> on_removed_;
    std::optional<std::string> member_failed_;
    Ms patience_;
    std::set<int> stopped_;
    std::unique_ptr<Watch> watch_;
    std::optional<std::string> watch_failed_;
    int watches_ = 0;
    std::unique_ptr<TeamRestart> team_;
    std::optional<std::string> team_failed_;
    int teams_ = 0;
    bool cut_ = false;
    struct Slowed {
        std::filesystem::path dir;  // the vde switch's socket; beside it its pid, log and the wirefilter's group
    };
    std::map<int, Slowed> slowed_;
};

}  // namespace chaos
