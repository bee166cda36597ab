#pragma once
// A chaos run: N velkd daemons (5 by default), each in a network namespace of its own on a
// bridge (or, where namespaces cannot be made, on 127.0.0.x with the faults that need none),
// every one configured with every other as its peer. A client on every node writes records of
// every kind all the time while faults from the seed's schedule come one after another. After
// each fault heals, every node is listed until all agree with what the clients were told; then
// no daemon may have crashed or stopped answering /health, and every session's history must hold
// what was typed, in order. Used by bench/chaos.cpp (the full run), which also holds each heal to a
// goal, and by the test suite (a short one), which holds it only to the run's patience: how fast a
// heal is agreed on says as much about the host's load as about the daemons.
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "chaos_faults.hpp"
#include "chaos_writer.hpp"
#include "platform/priority.hpp"
#include "scale_probe.hpp"
#include "support/test_support.hpp"

namespace chaos {

struct Options {
    std::uint64_t seed = 1;
    std::chrono::seconds duration{600};  // of faults, from when the cluster has formed
    // Past its length the run goes on until this many faults are in, for at most twice its length
    // more: on a busy host each heal takes longer to agree, and a short run then proves little.
    std::size_t min_faults = 0;
    int nodes = 5;
    std::string network = "auto";  // netns, loopback or auto (netns where it can be made)
    std::vector<FaultKind> faults{kFaultKinds.begin(), kFaultKinds.end()};
    int writers_per_node = 1;
    std::string binary;
    std::string clock_shim;  // the preloaded clock; without it there are no clock faults
    std::string log_level = "info";
    bool keep = false;
    // A heal agreed on later than this is a violation; none: its time is only reported.
    std::optional<Ms> agree_goal{Ms(10000)};
    // The event (counted from 1) at which a member is removed from the cluster and adopted again,
    // beside those the schedule draws; 0: none.
    int member_event = 3;
    // How long the run waits on anything it must see happen (the nodes agreeing after a heal, a
    // daemon answering /health, a held subscription going on, a restarted team served) before it
    // counts it as never: past this only a hang, not a slow host, keeps it from happening.
    Ms patience{60000};
    std::function<void(const std::string&)> say = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
};

struct FaultResult {
    Event event;
    std::optional<double> agreed_secs;  // after the heal
    int rounds = 0;                     // of listing every node until they agreed
    std::string first_mismatch;         // what the first round found amiss
    std::string slowest;                // the slowest listing of any round, when one took over 2 s
    std::string timeline;               // every round: when it began and ended, and its slowest listing
    std::size_t violations_after = 0;   // violations found by the end of its check
    int dead_closes = 0;                // links the nodes closed as dead from its start to the end of its check
    // Only a slow or lossy network and clock steps: every link stayed up and every daemon ran.
    bool links_kept_up() const {
        bool network = false;
        for (const auto& f : event.faults) {
            if (!keeps_links_up(f.kind)) return false;
            network = network || f.kind != FaultKind::clock;
        }
        return network;
    }
};

// Counts a line in the nodes' logs as they grow (a restarted daemon appends to its node's).
class LogCount {
public:
    explicit LogCount(std::string needle) : needle_(std::move(needle)) {}
    // Those written since the last call.
    int fresh(scale::Daemons& d) {
        int n = 0;
        offsets_.resize(static_cast<std::size_t>(d.size()), 0);
        for (int i = 0; i < d.size(); ++i) {
            std::ifstream in(d.node(i).dir / "stderr.log");
            auto& offset = offsets_[static_cast<std::size_t>(i)];
            in.seekg(static_cast<std::streamoff>(offset));
            std::string line;
            while (std::getline(in, line)) {
                if (in.eof()) break;  // a line still being written is read whole next time
                offset += line.size() + 1;
                if (line.find(needle_) != std::string::npos) ++n;
            }
        }
        return n;
    }

private:
    std::string needle_;
    std::vector<std::size_t> offsets_;
};

struct Report {
    std::uint64_t seed = 0;
    std::string network;
    std::vector<FaultResult> events;
    WriteCounts writes;
    long checks = 0, rounds = 0;
    std::vector<Violation> violations;
    // Subscriptions held through their owner's sleep, and those that went on in order after it.
    int watches = 0, watches_resumed = 0;
    // Teams whose node restarted, and those seen and served from every node after it.
    int teams = 0, teams_served = 0;
    double secs = 0;
    std::string load;
    bool ok() const { return violations.empty(); }
    std::size_t faults() const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.event.faults.size();
        return n;
    }
};

inline bool namespaces_available() {
    if (::geteuid() != 0) return false;
    const std::string probe = "c63probe" + std::to_string(::getpid());
    if (scale::run({"ip", "netns", "add", probe}) != 0) return false;
    const bool nft = scale::run({"ip", "netns", "exec", probe, "nft", "list", "tables"}) == 0;
    scale::run({"ip", "netns", "delete", probe});
    return nft;
}

// The calling thread, and every thread and process it starts meanwhile, at the daemons' own
// priority where they may take it (as root). The run's clients stand for clients on machines of
// their own: in a suite run at nice 19, beside daemons at nice -10 in the same autogroup, a
// listing's thread waited for a processor for nearly all of the 2-4 s it took, and a heal looked
// slow by what the harness waited, not what the daemons did.
class AtDaemonPriority {
public:
    AtDaemonPriority() {
        errno = 0;
        before_ = ::getpriority(PRIO_PROCESS, 0);
        raised_ = errno == 0 && ::geteuid() == 0 && before_ > velk::platform::kDaemonNice &&
                  ::setpriority(PRIO_PROCESS, 0, velk::platform::kDaemonNice) == 0;
    }
    ~AtDaemonPriority() {
        if (raised_) ::setpriority(PRIO_PROCESS, 0, before_);
    }
    AtDaemonPriority(const AtDaemonPriority&) = delete;
    AtDaemonPriority& operator=(const AtDaemonPriority&) = delete;

private:
    int before_ = 0;
    bool raised_ = false;
};

class Run {
public:
    explicit Run(Options o) : o_(std::move(o)), ledger_(Clock::now()) {}

    Report go() {
        const AtDaemonPriority priority;
        const auto t0 = Clock::now();
        Report report;
        report.seed = o_.seed;
        const bool netns = o_.network == "netns" || (o_.network == "auto" && namespaces_available());
        report.network = netns ? "netns" : "loopback";
        std::vector<FaultKind> kinds;
        for (auto k : o_.faults)
            if ((netns || !needs_namespaces(k)) && (k != FaultKind::clock || !o_.clock_shim.empty()) &&
                (k != FaultKind::slow || (on_path("vde_switch") && on_path("wirefilter"))))
                kinds.push_back(k);
        if (kinds.empty()) throw std::runtime_error("no fault can be injected here");
        say("seed " + std::to_string(o_.seed) + ", " + std::to_string(o_.nodes) + " nodes on " + report.network +
            ", faults:" +
            [&] {
                std::string s;
                for (auto k : kinds) s += std::string(" ") + fault_name(k);
                return s;
            }() +
            ", " + std::to_string(o_.duration.count()) + " s (load " + scale::load_average() + ")");

        scale::remove_stale_leftovers("c63");
        scale::Daemons::Options dopt;
        dopt.nodes = o_.nodes;
        dopt.netns = netns;
        dopt.binary = o_.binary;
        dopt.log_level = o_.log_level;
        dopt.keep_files = o_.keep;
        dopt.prefix = "c63";
        scale::Daemons d(dopt, velk::test::free_loopback_port);
        std::optional<scale::NetnsScope> in_hub;
        if (netns) in_hub.emplace(d.hub());
        configure(d);
        for (int i = 0; i < d.size(); ++i) d.start(i);
        Injector injector(
            d, [&](int i) { ledger_.sessions_ended(i); }, o_.patience, [&](int i) { ledger_.member_removed(i); });
        for (int i = 0; i < d.size(); ++i)
            if (!wait(o_.patience, [&] { return injector.healthy(i); }))
                throw std::runtime_error("node " + std::to_string(i) + " did not start:\n" + d.stderr_tail(i));
        if (!wait(o_.patience, [&] { return all_linked(d); }))
            throw std::runtime_error("the cluster did not form within " + secs_text(secs_of(o_.patience)));
        say("cluster formed in " + secs_text(seconds_since(t0)) + "; writing and injecting");

        Kinds kinds_of(Env{d.work_dir().string()});
        kinds_ = &kinds_of;
        for (int i = 0; i < d.size(); ++i) {
            nodes_.push_back({i, d.node(i).node_id});
            addresses_.emplace_back(d.client_host(i), d.node(i).port);
        }
        checkers_.resize(static_cast<std::size_t>(d.size()) * checker_slots());
        std::atomic<bool> stop{false};
        std::vector<std::unique_ptr<Writer>> writers;
        std::vector<std::thread> threads;
        for (int i = 0; i < d.size(); ++i)
            for (int w = 0; w < o_.writers_per_node; ++w) {
                WriterSetup s;
                s.index = static_cast<int>(writers.size());
                s.node = i;
                s.nodes = nodes_;
                s.addresses = addresses_;
                s.token = scale::kToken;
                s.seed = o_.seed * 1000003u + static_cast<std::uint64_t>(s.index);
                writers.push_back(std::make_unique<Writer>(s, kinds_of, ledger_, stop));
            }
        for (auto& w : writers) threads.emplace_back([&w] { w->run(); });
        struct Joiner {
            std::atomic<bool>& stop;
            std::vector<std::thread>& threads;
            ~Joiner() {
                stop = true;
                for (auto& t : threads)
                    if (t.joinable()) t.join();
            }
        } joiner{stop, threads};

        Schedule schedule(o_.seed, d.size(), kinds);
        LogCount dead("closing it as dead");
        dead.fresh(d);
        const auto end = Clock::now() + o_.duration;
        const auto last = end + 2 * o_.duration;
        int index = 0;
        while (Clock::now() < end || (report.faults() < o_.min_faults && Clock::now() < last)) {
            FaultResult r;
            ++index;
            r.event = index == o_.member_event ? member_event(d.size()) : schedule.next();
            const std::string began = utc_now();
            dead.fresh(d);
            injector.begin(r.event);
            std::this_thread::sleep_for(r.event.hold);
            const auto healed = injector.heal(r.event);
            const std::string healed_wall = utc_now();
            r.agreed_secs =
                check(d, injector, healed, "event " + std::to_string(index) + " (" + r.event.describe() + ")", &r);
            if (r.event.faults.front().kind == FaultKind::watch) {
                ++report.watches;
                if (auto wrong = injector.watch_outcome(o_.patience))
                    ledger_.violation("watch:" + std::to_string(index), "after event " + std::to_string(index) + " (" +
                                                                            r.event.describe() + "): " + *wrong);
                else
                    ++report.watches_resumed;
            }
            if (r.event.faults.front().kind == FaultKind::member)
                if (auto wrong = injector.member_outcome())
                    ledger_.violation("member:" + std::to_string(index), "after event " + std::to_string(index) + " (" +
                                                                             r.event.describe() + "): " + *wrong);
            if (r.event.faults.front().kind == FaultKind::team) {
                ++report.teams;
                if (auto wrong = injector.team_outcome(o_.patience))
                    ledger_.violation("team:" + std::to_string(index), "after event " + std::to_string(index) + " (" +
                                                                           r.event.describe() + "): " + *wrong);
                else
                    ++report.teams_served;
            }
            r.violations_after = ledger_.violations().size();
            r.dead_closes = dead.fresh(d);
            say("event " + std::to_string(index) + " (" + began + " to " + healed_wall +
                " UTC): " + r.event.describe() + "; agreed " +
                (r.agreed_secs ? "in " + secs_text(*r.agreed_secs) : std::string("never")) + " after the heal (" +
                std::to_string(r.rounds) + " rounds" +
                (r.first_mismatch.empty() ? "" : "; first: " + r.first_mismatch) +
                (r.slowest.empty() ? "" : "; " + r.slowest) + "); " + std::to_string(ledger_.writes().acked) +
                " writes acknowledged, " + std::to_string(r.violations_after) + " violations" +
                (r.dead_closes ? "; " + std::to_string(r.dead_closes) + " links closed as dead" : std::string()) +
                (!r.agreed_secs || *r.agreed_secs > 5 ? "; rounds:" + r.timeline : std::string()));
            const bool hung = !r.agreed_secs;
            report.events.push_back(std::move(r));
            // More faults on a cluster that does not heal prove nothing more, and each would cost
            // the whole patience again.
            if (hung) break;
        }
        stop = true;
        for (auto& t : threads) t.join();
        threads.clear();
        // Every write has ended: all of them must hold everywhere.
        if (report.events.empty() || report.events.back().agreed_secs)
            check(d, injector, Clock::now(), "the end of the run");
        report.writes = ledger_.writes();
        report.checks = ledger_.checks();
        report.rounds = ledger_.rounds();
        report.violations = ledger_.violations();
        report.secs = seconds_since(t0);
        report.load = scale::load_average();
        if (!report.ok())
            for (int i = 0; i < d.size(); ++i)
                say("node " + std::to_string(i) + " log ends:\n" + d.stderr_tail(i, 3000));
        return report;
    }

private:
    static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
    static std::string secs_text(double s) {
        char b[32];
        std::snprintf(b, sizeof b, "%.2f s", s);
        return b;
    }
    static double secs_of(Ms d) { return std::chrono::duration<double>(d).count(); }
    void say(const std::string& line) { o_.say(line); }
    // A member removed through the next one and adopted again by it, from the seed.
    Event member_event(int nodes) const {
        Fault f;
        f.kind = FaultKind::member;
        const int removed = static_cast<int>(o_.seed % static_cast<std::uint64_t>(nodes));
        f.nodes = {removed, (removed + 1) % nodes};
        Event e;
        e.faults.push_back(f);
        e.hold = Ms(2000);
        return e;
    }
    template <class Pred>
    static bool wait(Ms deadline, Pred pred) {
        const auto until = Clock::now() + deadline;
        while (!pred()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(Ms(50));
        }
        return true;
    }

    void configure(scale::Daemons& d) {
        for (int i = 0; i < d.size(); ++i) {
            std::vector<int> peers;
            for (int j = 0; j < d.size(); ++j)
                if (j != i) peers.push_back(j);
            const auto vault = d.node(i).dir / "vault";
            std::filesystem::create_directories(vault);
            // Team members run the tests' stand-in agent.
            const std::string agent = json_str(velk::test::kStandIn);
            d.write_config(
                i,
                d.cluster_section(i, peers) + "\n[notes]\nenabled = true\nlocal_dir = " + json_str(vault.string()) +
                    "\n",
                "claude_bin = " + agent + "\n[agents.claude]\nbin = " + agent + "\n[models]\nopenrouter = false\n");
            if (!o_.clock_shim.empty()) {
                Injector::set_clock(d, i, 0);
                d.node(i).env = {"LD_PRELOAD=" + o_.clock_shim,
                                 "VELK_TEST_CLOCK_FILE=" + Injector::clock_file(d, i).string()};
            }
        }
    }

    bool all_linked(scale::Daemons& d) {
        for (int i = 0; i < d.size(); ++i) {
            auto m = http_get(d.client_host(i), d.node(i).port, "/metrics", scale::kToken, Ms(2000));
            const std::string name = "\nvelk_cluster_peers_connected ";
            if (!m || m->second.find(name) == std::string::npos) return false;
            if (std::atoi(m->second.c_str() + m->second.find(name) + name.size()) != d.size() - 1) return false;
        }
        return true;
    }

    // Node i's listing of kind k (of notes: those `owner` holds), through the checker's client
    // for them; `detail` says what took the time.
    Listing listing(int i, Kind k, int owner, std::string& detail) {
        auto& c = checker(i, k, owner);
        try {
            if (!c) {
                const auto t0 = Clock::now();
                c = std::make_unique<Client>(addresses_[i].first, addresses_[i].second, scale::kToken, Ms(2000));
                detail += "; connecting took " + secs_text(seconds_since(t0));
            }
            return k == Kind::note ? kinds_->list_notes(*c, nodes_[static_cast<std::size_t>(owner)])
                                   : kinds_->list(*c, k, nodes_);
        } catch (const ClientError& e) {
            detail += std::string("; ") + e.what();
            c.reset();
            return std::nullopt;
        }
    }
    // A client per node and kind, and per node and notes owner.
    std::size_t checker_slots() const { return kKinds.size() + nodes_.size(); }
    std::unique_ptr<Client>& checker(int i, Kind k, int owner = 0) {
        const std::size_t slot =
            k == Kind::note ? kKinds.size() + static_cast<std::size_t>(owner) : static_cast<std::size_t>(k);
        return checkers_[static_cast<std::size_t>(i) * checker_slots() + slot];
    }
    // How long the calling thread has waited for a processor, in all.
    static double thread_wait_secs() {
        std::ifstream in("/proc/thread-self/schedstat");
        unsigned long long run = 0, wait = 0;
        in >> run >> wait;
        return static_cast<double>(wait) / 1e9;
    }

    // Lists every node until all agree with the ledger; the seconds that took after `healed`.
    std::optional<double> check(scale::Daemons& d, Injector& injector, Clock::time_point healed,
                                const std::string& what, FaultResult* result = nullptr) {
        std::optional<double> agreed;
        std::vector<std::string> mismatches, late;  // the last round's, and the last one's within the goal
        double slowest = 0;
        const auto until = healed + o_.patience;
        while (Clock::now() < until) {
            // Every node and kind (and every notes owner) at once, each on a client of its own, so
            // that a round takes as long as its slowest listing.
            const auto asked_at = Clock::now();
            struct Answer {
                Listing listing;
                Clock::time_point at;  // when it came
                double began = 0, took = 0, waited = 0;
                std::string detail;
            };
            struct Ask {
                int node;
                Kind kind;
                int owner;
                std::future<Answer> answer;
            };
            std::vector<Ask> asked;
            for (int i = 0; i < d.size(); ++i)
                for (Kind k : kKinds)
                    for (int o = 0; o < (k == Kind::note ? d.size() : 1); ++o)
                        asked.push_back({i, k, o, std::async(std::launch::async, [this, i, k, o, asked_at] {
                                             Answer a;
                                             const auto t0 = Clock::now();
                                             const double w0 = thread_wait_secs();
                                             a.listing = listing(i, k, o, a.detail);
                                             a.at = Clock::now();
                                             a.began = std::chrono::duration<double>(t0 - asked_at).count();
                                             a.took = std::chrono::duration<double>(a.at - t0).count();
                                             a.waited = thread_wait_secs() - w0;
                                             return a;
                                         })});
            std::vector<std::map<Kind, Listing>> views(static_cast<std::size_t>(d.size()));
            for (int i = 0; i < d.size(); ++i) views[static_cast<std::size_t>(i)][Kind::note] = std::vector<Seen>();
            Clock::time_point answered = asked_at;
            std::string last_text;
            for (auto& ask : asked) {
                auto ans = ask.answer.get();
                const std::string text = "node " + std::to_string(ask.node) + "'s " + kind_name(ask.kind) + "s" +
                                         (ask.kind == Kind::note ? " of node " + std::to_string(ask.owner) : "") +
                                         " took " + secs_text(ans.took) + " (from " + secs_text(ans.began) +
                                         " into the round; " + secs_text(ans.waited) +
                                         " of it waiting for a processor" + ans.detail +
                                         (ans.listing ? "" : "; not in full") + ")";
                if (result && ans.took > 2 && ans.took > slowest) result->slowest = text, slowest = ans.took;
                if (ans.at >= answered) answered = ans.at, last_text = text;
                auto& view = views[static_cast<std::size_t>(ask.node)][ask.kind];
                if (ask.kind != Kind::note)
                    view = std::move(ans.listing);
                else if (view && ans.listing)
                    view->insert(view->end(), ans.listing->begin(), ans.listing->end());
                else
                    view.reset();
            }
            mismatches.clear();
            const bool agreed_now = ledger_.agrees(views, healed, asked_at, mismatches);
            const double answered_secs = std::chrono::duration<double>(answered - healed).count();
            if (result)
                result->timeline += "\n    round " + std::to_string(result->rounds + 1) + " from " +
                                    secs_text(std::chrono::duration<double>(asked_at - healed).count()) + " to " +
                                    secs_text(answered_secs) +
                                    (agreed_now || mismatches.empty() ? ": agreed" : ": " + mismatches.front()) +
                                    "; the last answer: " + last_text;
            if (result && result->rounds++ == 0 && !mismatches.empty())
                result->first_mismatch =
                    mismatches.front() +
                    (mismatches.size() > 1 ? " (+" + std::to_string(mismatches.size() - 1) + ")" : "");
            if (agreed_now) {
                // As of the last answer: what the run does with the round after it is not the daemons'.
                agreed = answered_secs;
                break;
            }
            if (o_.agree_goal && seconds_since(healed) < secs_of(*o_.agree_goal)) late = mismatches;
            std::this_thread::sleep_for(Ms(100));
        }
        auto first = [&](std::size_t n) {
            std::string s;
            for (std::size_t k = 0; k < mismatches.size() && k < n; ++k) s += "\n    " + mismatches[k];
            if (mismatches.size() > n) s += "\n    ... " + std::to_string(mismatches.size() - n) + " more";
            return s;
        };
        if (!agreed) {
            ledger_.violation("never:" + what, "after " + what + " the nodes did not agree within " +
                                                   secs_text(secs_of(o_.patience)) + ":" + first(8));
            // Said at once, in full: a run killed before its report still shows it.
            say("  " + what + " never agreed; the last round found:" + first(mismatches.size()));
        } else if (o_.agree_goal && *agreed > secs_of(*o_.agree_goal)) {
            mismatches = late;
            ledger_.violation("slow:" + what,
                              "after " + what + " the nodes agreed only " + secs_text(*agreed) + " after the heal" +
                                  (result && !result->slowest.empty() ? " (" + result->slowest + ")" : std::string()) +
                                  "; at the goal:" + first(5) +
                                  (result ? "\n  rounds:" + result->timeline : std::string()));
        }
        for (int i = 0; i < d.size(); ++i) {
            d.follow_restart(i);
            ledger_.checked();
            if (d.node(i).pid <= 0)
                ledger_.violation("crash:" + std::to_string(i) + ":" + what,
                                  "node " + std::to_string(i) + "'s daemon ended by itself (wait status " +
                                      std::to_string(d.node(i).exit_status) + ") by " + what + ":\n" +
                                      d.stderr_tail(i, 2000));
            else if (const double w0 = thread_wait_secs();
                     !wait(o_.patience, [&] { return injector.healthy(i, Ms(5000)); }))
                ledger_.violation("health:" + std::to_string(i) + ":" + what,
                                  "node " + std::to_string(i) + " did not answer /health within " +
                                      secs_text(secs_of(o_.patience)) + " after " + what +
                                      " (the asking thread waited " + secs_text(thread_wait_secs() - w0) +
                                      " for a processor)");
        }
        if (agreed) check_histories(d, healed);
        return agreed;
    }

    // Every quiet session's history, as every node shows it.
    void check_histories(scale::Daemons& d, Clock::time_point healed) {
        const auto sessions = ledger_.sessions_to_check(healed);
        if (sessions.empty()) return;
        std::vector<std::future<void>> asked;
        for (int i = 0; i < d.size(); ++i)
            asked.push_back(std::async(std::launch::async, [&, i] {
                auto& c = checker(i, Kind::session);
                for (const auto& r : sessions) {
                    try {
                        if (!c)
                            c = std::make_unique<Client>(addresses_[i].first, addresses_[i].second, scale::kToken,
                                                         Ms(2000));
                        if (auto tokens = kinds_->history_tokens(*c, r.id)) ledger_.check_history(r, i, *tokens);
                    } catch (const ClientError&) {
                        c.reset();
                    }
                }
            }));
        for (auto& a : asked) a.get();
    }

    Options o_;
    Ledger ledger_;
    Kinds* kinds_ = nullptr;
    std::vector<NodeRef> nodes_;
    std::vector<std::pair<std::string, int>> addresses_;
    std::vector<std::unique_ptr<Client>> checkers_;
};

// Prints the report; the exit status of the run.
inline int print_report(const Report& r, const std::function<void(const std::string&)>& say) {
    std::map<std::string, int> by_fault;
    std::vector<double> agreed;
    int never = 0;
    for (const auto& f : r.events) {
        for (const auto& one : f.event.faults) ++by_fault[fault_name(one.kind)];
        if (f.agreed_secs)
            agreed.push_back(*f.agreed_secs);
        else
            ++never;
    }
    std::sort(agreed.begin(), agreed.end());
    auto pct = [&](double p) {
        if (agreed.empty()) return 0.0;
        return agreed[std::min(agreed.size() - 1,
                               static_cast<std::size_t>(p / 100.0 * static_cast<double>(agreed.size())))];
    };
    std::string kinds;
    for (const auto& [k, n] : by_fault) kinds += (kinds.empty() ? "" : ", ") + std::to_string(n) + " " + k;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "chaos run: seed %llu, %s, %.0f s, %zu faults (%s) in %zu events; agreed after the heal p50 %.2f s, "
                  "p99 %.2f s, p99.9 %.2f s, max %.2f s, "
                  "never %d; %d writes acknowledged (%d unanswered, %d refused); %ld invariants checked in %ld rounds; "
                  "%zu violations (load %s)",
                  static_cast<unsigned long long>(r.seed), r.network.c_str(), r.secs, r.faults(), kinds.c_str(),
                  r.events.size(), pct(50), pct(99), pct(99.9), agreed.empty() ? 0.0 : agreed.back(), never,
                  r.writes.acked, r.writes.unknown, r.writes.refused, r.checks, r.rounds, r.violations.size(),
                  r.load.c_str());
    say(line);
    for (const auto& [kind, ops] : r.writes.by_kind) {
        std::string s = "  " + kind + ":";
        for (const auto& [op, n] : ops) s += " " + op + " " + std::to_string(n) + ",";
        s.pop_back();
        say(s);
    }
    for (const auto& [why, n] : r.writes.why) say("  not acknowledged: " + why + " (" + std::to_string(n) + ")");
    int slow_events = 0, slow_dead = 0, slow_dead_events = 0;
    for (const auto& f : r.events)
        if (f.links_kept_up()) {
            ++slow_events;
            slow_dead += f.dead_closes;
            slow_dead_events += f.dead_closes > 0;
        }
    if (r.watches)
        say("  subscriptions held through their owner's sleep: " + std::to_string(r.watches) +
            ", went on in order after it: " + std::to_string(r.watches_resumed));
    if (r.teams)
        say("  teams whose node restarted: " + std::to_string(r.teams) +
            ", seen and served from every node after it: " + std::to_string(r.teams_served));
    if (slow_events)
        say("  slow or lossy network alone: " + std::to_string(slow_events) + " events, " + std::to_string(slow_dead) +
            " links closed as dead in " + std::to_string(slow_dead_events) + " of them");
    for (const auto& v : r.violations) {
        std::snprintf(line, sizeof line, "VIOLATION at %.1f s (%s UTC): ", v.at_secs, v.wall.c_str());
        say(line + v.text);
    }
    if (!r.ok()) say("replay with --seed " + std::to_string(r.seed));
    return r.ok() ? 0 : 1;
}

}  // namespace chaos
