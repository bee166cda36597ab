#pragma once
// The faults of a chaos run, drawn from its seed: a daemon killed (-9) and started again, a
// daemon frozen (SIGSTOP) and thawed, the cluster cut in two or one link cut (nftables on the
// bridge between the nodes' namespaces), every daemon restarted at once, and a daemon's wall
// clock stepped (through the clock shim preloaded into it). They come in events of one to three
// faults at once (on distinct nodes, one cut at most, a whole restart alone), each put in place,
// held, and healed together; what healing means for each is in heal().
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chaos_client.hpp"
#include "scale_daemons.hpp"

namespace chaos {

enum class FaultKind { kill, stop, partition, link, restart, clock };
inline constexpr std::array kFaultKinds{FaultKind::kill, FaultKind::stop, FaultKind::partition,
                                        FaultKind::link, FaultKind::restart, FaultKind::clock};

inline const char* fault_name(FaultKind k) {
    switch (k) {
        case FaultKind::kill: return "kill";
        case FaultKind::stop: return "stop";
        case FaultKind::partition: return "partition";
        case FaultKind::link: return "link";
        case FaultKind::restart: return "restart";
        case FaultKind::clock: return "clock";
    }
    return "?";
}

// Faults that need network namespaces of their own.
inline bool needs_namespaces(FaultKind k) { return k == FaultKind::partition || k == FaultKind::link; }

struct Fault {
    FaultKind kind = FaultKind::kill;
    std::vector<int> nodes;  // kill, stop, clock: the node; partition: one side; link: its two ends
    std::int64_t clock_offset_ms = 0;  // clock: where the node's clock stands from now on
    bool graceful = false;             // restart: SIGTERM rather than SIGKILL

    std::string describe() const {
        std::string who;
        for (int n : nodes) who += (who.empty() ? "" : ",") + std::to_string(n);
        switch (kind) {
            case FaultKind::kill: return "kill -9 node " + who;
            case FaultKind::stop: return "SIGSTOP node " + who;
            case FaultKind::partition: return "partition {" + who + "} from the rest";
            case FaultKind::link: return "cut link " + who;
            case FaultKind::restart: return std::string("restart every node (") + (graceful ? "SIGTERM" : "SIGKILL") + ")";
            case FaultKind::clock: return "step node " + who + "'s clock to " + std::to_string(clock_offset_ms / 1000) + "s off";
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
    Schedule(std::uint64_t seed, int nodes, std::vector<FaultKind> kinds) : rng_(seed), nodes_(nodes), kinds_(std::move(kinds)) {}

    // One to three faults (more often one); those that cannot stand beside the first are left out.
    Event next() {
        Event e;
        e.hold = hold();
        const int wanted = 1 + (uniform() < 0.6) + (uniform() < 0.3);
        for (int i = 0; i < wanted; ++i) {
            Fault f = fault();
            if (compatible(e, f)) e.faults.push_back(std::move(f));
        }
        return e;
    }

private:
    static bool compatible(const Event& e, const Fault& f) {
        for (const auto& other : e.faults) {
            if (f.kind == FaultKind::restart || other.kind == FaultKind::restart) return false;
            const bool cuts = f.kind == FaultKind::partition || f.kind == FaultKind::link;
            const bool other_cuts = other.kind == FaultKind::partition || other.kind == FaultKind::link;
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
            case FaultKind::clock: f.nodes = {pick(nodes_)}; break;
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
        }
        if (f.kind == FaultKind::clock) {
            static constexpr std::int64_t kOffsets[] = {-3600000, -600000, -60000, -5000, 0, 0, 5000, 60000, 600000, 3600000};
            f.clock_offset_ms = kOffsets[pick(static_cast<int>(std::size(kOffsets)))];
        }
        return f;
    }

    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
    int pick(int n) { return std::uniform_int_distribution<int>(0, std::max(0, n - 1))(rng_); }
    // Most faults are short, a quarter outlast a link's dead-peer detection (4 s), a few are long.
    Ms hold() {
        const double u = uniform();
        const double secs = u < 0.7 ? 0.2 + 1.3 * u / 0.7 : u < 0.95 ? 1.5 + 4.5 * (u - 0.7) / 0.25 : 6 + 9 * (u - 0.95) / 0.05;
        return Ms(static_cast<long>(secs * 1000));
    }

    std::mt19937_64 rng_;
    int nodes_;
    std::vector<FaultKind> kinds_;
};

// Puts faults in place on a running set of daemons and takes them away.
class Injector {
public:
    // `on_restart(i)` runs when node i's daemon starts again (its sessions went with the old one).
    Injector(scale::Daemons& d, std::function<void(int)> on_restart) : d_(d), on_restart_(std::move(on_restart)) {}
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
        static constexpr FaultKind kOrder[] = {FaultKind::partition, FaultKind::link, FaultKind::stop,
                                               FaultKind::kill, FaultKind::restart, FaultKind::clock};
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
            case FaultKind::restart:
                for (int i = 0; i < d_.size(); ++i) {
                    if (!f.graceful) signal(i, SIGKILL);
                    d_.stop(i, std::chrono::seconds(f.graceful ? 30 : 5));
                }
                break;
            case FaultKind::clock: set_clock(d_, f.nodes[0], f.clock_offset_ms); break;
        }
    }

    void heal(const Fault& f) {
        switch (f.kind) {
            case FaultKind::kill: start(f.nodes[0]); break;
            case FaultKind::stop:
                signal(f.nodes[0], SIGCONT);
                stopped_.erase(f.nodes[0]);
                break;
            case FaultKind::partition:
            case FaultKind::link: uncut(); break;
            case FaultKind::restart:
                for (int i = 0; i < d_.size(); ++i) start(i, false);
                for (int i = 0; i < d_.size(); ++i) wait_healthy(i);
                break;
            case FaultKind::clock: break;  // the step stays: clocks do not step back by themselves
        }
    }

    // Whatever is still in place goes (a run that ends or fails midway).
    void undo() {
        for (int i : stopped_) signal(i, SIGCONT);
        stopped_.clear();
        uncut();
    }

    bool healthy(int i, Ms deadline = Ms(2000)) {
        auto r = http_get(d_.client_host(i), d_.node(i).port, "/health", {}, deadline);
        return r && r->first == 200 && r->second == "ok";
    }

private:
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
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (!healthy(i, Ms(1000)))
            if (Clock::now() > until) throw std::runtime_error("node " + std::to_string(i) + " did not come up again");
            else std::this_thread::sleep_for(Ms(20));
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
                                  "  ip saddr { " + hosts(a) + " } ip daddr { " + hosts(b) + " } drop\n"
                                  "  ip saddr { " + hosts(b) + " } ip daddr { " + hosts(a) + " } drop\n }\n}\n";
        const auto file = d_.work_dir().parent_path() / "cut.nft";
        std::ofstream(file) << rules;
        scale::must({"ip", "netns", "exec", d_.hub(), "nft", "-f", file.string()});
        cut_ = true;
    }
    void uncut() {
        if (!cut_) return;
        scale::run({"ip", "netns", "exec", d_.hub(), "nft", "delete", "table", "bridge", kTable});
        cut_ = false;
    }

    static constexpr const char* kTable = "c63cut";
    scale::Daemons& d_;
    std::function<void(int)> on_restart_;
    std::set<int> stopped_;
    bool cut_ = false;
};

}  // namespace chaos
