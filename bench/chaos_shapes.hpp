#pragma once
// The chaos run's link shapes: real daemons on loopback linked in each shape a user's machines
// take (both dialling, only the target dialling, the same with both at one address, as two
// daemons of one host, only the source dialling, made by adoption over TLS), and in each the
// properties a user relies on, checked as invariants:
// - requests: new sessions for the target pipelined through the source, through a reset of their
//   link's connections and through a freeze (SIGSTOP past the link's life) of either end: every
//   request answered once, with what happened;
// - moves: a task moved from the source to the target, the target frozen or killed before the
//   move, once it has staged the task and once the move was answered: the task ends with one
//   copy, pending on the source or moved to the target, as told, also a while after the wake;
// - teams: a headless team without a project and a team in a project, made for the team's node
//   through every node and first assigned through every node, then through another: every member
//   runs on the team's node, and every node lists it there.
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cluster_steps.hpp"
#include "e2e/stand_in_cluster.hpp"
#include "support/cluster_fixture.hpp"
#include "support/git_repo.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace chaos {

enum class LinkShape { both_dial, target_dials, target_dials_one_address, source_dials, adopted_tls };
inline constexpr std::array kLinkShapes{LinkShape::both_dial, LinkShape::target_dials,
                                        LinkShape::target_dials_one_address, LinkShape::source_dials,
                                        LinkShape::adopted_tls};

inline const char* link_shape_name(LinkShape s) {
    switch (s) {
        case LinkShape::both_dial: return "both dialling";
        case LinkShape::target_dials: return "only the target dialling";
        case LinkShape::target_dials_one_address: return "only the target dialling, both at one address";
        case LinkShape::source_dials: return "only the source dialling";
        case LinkShape::adopted_tls: return "adopted over TLS";
    }
    return "?";
}

enum class RequestFault { cut, freeze_source, freeze_target };
inline constexpr std::array kRequestFaults{RequestFault::cut, RequestFault::freeze_source, RequestFault::freeze_target};
inline const char* request_fault_name(RequestFault f) {
    switch (f) {
        case RequestFault::cut: return "through a cut";
        case RequestFault::freeze_source: return "through a freeze of the source";
        case RequestFault::freeze_target: return "through a freeze of the target";
    }
    return "?";
}

enum class MoveStep { before, staged, answered };
enum class MoveFault { freeze, kill };
struct MoveCase {
    MoveFault fault;
    MoveStep step;
    bool in_short_run = true;
    // Frozen past the time a step is waited for (30 s), as a laptop's sleep: the step fails.
    bool past_step_timeout = false;
    std::chrono::milliseconds hold(std::chrono::milliseconds freeze) const {
        return past_step_timeout ? std::chrono::milliseconds(35000) : freeze;
    }
};
inline constexpr std::array kMoveCases{
    MoveCase{MoveFault::freeze, MoveStep::before}, MoveCase{MoveFault::freeze, MoveStep::before, false, true},
    MoveCase{MoveFault::freeze, MoveStep::staged}, MoveCase{MoveFault::freeze, MoveStep::answered},
    MoveCase{MoveFault::kill, MoveStep::before},   MoveCase{MoveFault::kill, MoveStep::staged},
    MoveCase{MoveFault::kill, MoveStep::answered}};
inline std::string move_case_name(const MoveCase& c) {
    const char* step = c.step == MoveStep::before   ? "before the move"
                       : c.step == MoveStep::staged ? "once it staged the task"
                                                    : "once the move was answered";
    return std::string("target ") + (c.fault == MoveFault::freeze ? "frozen " : "killed ") + step +
           (c.past_step_timeout ? ", past its step's time-out" : "");
}

enum class TeamKind { headless, project };
inline constexpr std::array kTeamKinds{TeamKind::headless, TeamKind::project};
inline const char* team_kind_name(TeamKind k) {
    return k == TeamKind::headless ? "a headless team without a project" : "a team in a project";
}

struct ShapeOptions {
    std::vector<LinkShape> shapes{kLinkShapes.begin(), kLinkShapes.end()};
    std::size_t requests = 1500;  // pipelined at once, per case
    // The suite's run: one request fault, one step of a move and one team of each kind per shape,
    // in turn, so that the shapes together take each. Else every case in every shape.
    bool short_run = false;
    std::chrono::milliseconds freeze{8000};  // past a link's life (four beats of a second)
    // After a move's fault healed: where a late step of it would have left the task by then.
    std::chrono::milliseconds settle{20000};
    std::string binary;
    std::function<void(const std::string&)> say = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
};

// What one probe saw in one shape: its cases and counts.
struct ShapeTally {
    std::string shape, probe;
    int cases = 0;
    std::vector<std::pair<std::string, long>> counts;  // in the order first counted
    void add(const std::string& what, long n) {
        for (auto& [k, v] : counts)
            if (k == what) {
                v += n;
                return;
            }
        counts.emplace_back(what, n);
    }
};

struct ShapeReport {
    std::vector<ShapeTally> tallies;
    std::vector<std::string> violations;
    double secs = 0;
    bool ok() const { return violations.empty(); }
};

namespace shapes_detail {

namespace cm = velk::wire::client_message;
namespace sm = velk::wire::server_message;
namespace wire = velk::wire;
using K = wire::ServerMessage::Kind;
using velk::Uuid;
using velk::test::TestCluster;
using velk::test::TypedClient;
using velk::test::wait_until;
using namespace std::chrono_literals;

constexpr int kSource = 0, kTarget = 1, kThird = 2;
inline const char* const kNodeNames[] = {"A", "B", "C"};

inline wire::ClientMessage list_sessions() { return wire::ClientMessage(wire::ClientMessage::Kind::ListSessions); }

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until `length` has passed since `from`.
inline void hold_until(std::chrono::steady_clock::time_point from, std::chrono::milliseconds length) {
    wait_until([&] { return std::chrono::steady_clock::now() - from >= length; }, length + 60s);
}

// The shape of one probe's cluster: who dials whom at first. The team's node (B) is the target.
inline std::vector<std::vector<int>> peers_of(LinkShape s, int nodes) {
    if (nodes == 2) switch (s) {
            case LinkShape::both_dial: return {{kTarget}, {kSource}};
            case LinkShape::target_dials:
            case LinkShape::target_dials_one_address: return {{}, {kSource}};
            case LinkShape::source_dials: return {{kTarget}, {}};
            case LinkShape::adopted_tls: return {{}, {}};
        }
    switch (s) {
        case LinkShape::both_dial: return {{kTarget, kThird}, {kSource, kThird}, {kSource, kTarget}};
        case LinkShape::target_dials:
        case LinkShape::target_dials_one_address: return {{}, {kSource, kThird}, {}};
        case LinkShape::source_dials: return {{kTarget}, {}, {kTarget}};
        case LinkShape::adopted_tls: return {{}, {}, {}};
    }
    return {};
}

// The adopted shape: every node serves TLS on both ports, each on its own address; the source
// (A) runs a cluster of its own, the others (B, C) each another, until A adopts them.
inline constexpr const char* kAdoptionSecret = "chaos-adoption-secret";
inline void adoptable(LinkShape s, TestCluster::Options& o) {
    if (s != LinkShape::adopted_tls) return;
    o.tls = true;
    o.bind_own_address = true;
    // Before any table the options' text opens.
    o.extra_config = "user_secret = \"" + std::string(kAdoptionSecret) + "\"\n" + o.extra_config;
    o.cluster_token_of.clear();
    for (int i = 0; i < o.nodes; ++i)
        o.cluster_token_of.push_back(i == kSource ? "" : "own-cluster-" + std::to_string(i));
}

// A adopts node i, as the operator does from A's client, trusting the certificate i showed by
// its fingerprint; i restarts into A's cluster (its own token changed), and that process is
// followed from then on. "" when it went so, else what failed.
inline std::string adopt(TestCluster& c, int i, const std::vector<std::string>& our_peers) {
    cm::AdoptNode m;
    m.remote_ip = c.node(i).peer_host;
    m.remote_port = static_cast<std::uint16_t>(c.process(i).port());
    m.auth_credential = kAdoptionSecret;
    m.our_advertise_address = c.node(kSource).peer_address();
    m.our_peers = our_peers;
    m.tls_fingerprint = c.node(i).cert->sha256_fingerprint;
    std::optional<sm::ClusterActionAck> ack;
    try {
        auto client = c.typed_client(kSource, "adopter");
        client->send(m);
        ack = client->next<sm::ClusterActionAck>({}, 120s);
    } catch (const std::exception& e) {
        return std::string("A's client: ") + e.what();
    }
    if (!ack) return "no answer to the adoption";
    if (!ack->ok) return "the adoption failed: " + ack->message;
    if (!c.follow_replacement(i)) return "it did not restart into the cluster";
    return {};
}

// Starts the nodes of a cluster in `s`: the last first, then each adopted in turn when the
// shape is made so. "" when every node serves and all are linked, else what failed.
inline std::string start_shape(LinkShape s, TestCluster& c,
                               const std::function<std::map<std::string, std::string>(int)>& env = {}) {
    for (int i = c.size() - 1; i >= 0; --i) c.start(i, env ? env(i) : std::map<std::string, std::string>{});
    for (int i = 0; i < c.size(); ++i)
        if (!c.wait_healthy(i)) return std::string("node ") + kNodeNames[i] + " did not start";
    if (s == LinkShape::adopted_tls)
        for (int i = 1; i < c.size(); ++i) {
            std::vector<std::string> members;
            for (int j = 1; j < i; ++j) members.push_back(c.node(j).peer_address());
            if (auto e = adopt(c, i, members); !e.empty()) return std::string("adopting ") + kNodeNames[i] + ": " + e;
        }
    if (!c.wait_linked()) return "the daemons did not link";
    return {};
}

// Every node dialled at 127.0.0.1 in the shape that asks for it, not each at an address of its own.
inline void at_one_address(LinkShape s, TestCluster& c) {
    if (s == LinkShape::target_dials_one_address)
        for (int i = 0; i < c.size(); ++i) c.node(i).peer_host = "127.0.0.1";
}

// One shape's probes, on clusters of their own.
class ShapeProbes {
public:
    ShapeProbes(LinkShape shape, std::size_t index, const ShapeOptions& o, std::function<void(std::string)> violation)
        : shape_(shape), index_(index), o_(o), violation_(std::move(violation)) {}

    std::vector<ShapeTally> run() {
        std::vector<ShapeTally> out;
        {
            auto cluster = two_nodes();
            if (!cluster) return out;
            for (std::size_t i = 0; i < kRequestFaults.size(); ++i)
                if (!o_.short_run || i == index_ % kRequestFaults.size())
                    out.push_back(requests(*cluster, kRequestFaults[i]));
            ShapeTally moves = tally("moves");
            for (std::size_t i = 0; i < kMoveCases.size(); ++i)
                if (!o_.short_run ||
                    (static_cast<std::size_t>(kMoveCases[i].step) == index_ % 3 && kMoveCases[i].in_short_run))
                    move(*cluster, kMoveCases[i], moves);
            out.push_back(moves);
        }
        {
            TeamCluster teams(shape_, o_);
            if (!teams.start(*this)) return out;
            for (auto kind : kTeamKinds) out.push_back(this->teams(teams, kind));
        }
        return out;
    }

private:
    ShapeTally tally(const std::string& probe) {
        ShapeTally t;
        t.shape = link_shape_name(shape_);
        t.probe = probe;
        return t;
    }
    void fail(const std::string& what, const std::string& text) {
        violation_(std::string(link_shape_name(shape_)) + ", " + what + ": " + text);
    }

    std::unique_ptr<TestCluster> two_nodes() {
        TestCluster::Options c;
        c.nodes = 2;
        c.token = velk::test::kTestToken;
        c.cluster_token = velk::test::kTestClusterToken;
        c.binary = o_.binary;
        c.peers_of = peers_of(shape_, 2);
        // The target says when it stages a task.
        c.env = {{"SPDLOG_LEVEL", "info,velk_daemon::tasks::move=debug"}};
        adoptable(shape_, c);
        auto cluster = std::make_unique<TestCluster>(c);
        at_one_address(shape_, *cluster);
        if (auto e = start_shape(shape_, *cluster); !e.empty()) {
            fail("start", e + ":\n" + cluster->logs());
            return nullptr;
        }
        return cluster;
    }

    static void wake(TestCluster& c, int i) {
        if (c.running(i)) c.signal(i, SIGCONT);
    }

    // --- requests ---

    std::set<std::string> made_on_target(TestCluster& c, int i, const std::string& prefix) {
        auto list = velk::test::ask_node<sm::SessionList>(c, i, list_sessions(), 60s);
        std::set<std::string> out;
        if (list)
            for (const auto& s : list->sessions)
                if (s.node_id == c.node(kTarget).id && s.name && s.name->rfind(prefix, 0) == 0) out.insert(*s.name);
        return out;
    }

    ShapeTally requests(TestCluster& c, RequestFault fault) {
        const std::string what = std::string("requests ") + request_fault_name(fault);
        ShapeTally t = tally(what);
        t.cases = 1;
        const std::string prefix = "once-" + std::to_string(static_cast<int>(fault)) + "-";
        auto a = c.typed_client(kSource, "pipeliner");
        if (!a->next<sm::SessionList>()) {
            fail(what, "the source's client was not served");
            return t;
        }
        const auto first_sent = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < o_.requests; ++i) {
            cm::NewSession m;
            m.mode = wire::SessionMode::Sdk;  // no process until its first turn
            m.working_dir = c.node(kTarget).dir->path().string();
            m.node_id = c.node(kTarget).id;
            m.name = prefix + std::to_string(i);
            a->send(m);
        }
        hold_until(first_sent, 300ms);
        if (fault == RequestFault::cut) {
            const auto mark = c.log_text(kSource).size();
            velk::test::reset_peer_connections(c.node(kSource).peer_port, c.node(kTarget).peer_port);
            // Without the right to reset connections (ss -K, as root) the requests still go, uncut.
            if (!wait_until([&] { return c.log_text(kSource).find("peer disconnected", mark) != std::string::npos; },
                            15s))
                t.add("not cut (no connection could be reset here)", 1);
        } else {
            const int frozen = fault == RequestFault::freeze_source ? kSource : kTarget;
            c.signal(frozen, SIGSTOP);
            hold_until(std::chrono::steady_clock::now(), o_.freeze);
            c.signal(frozen, SIGCONT);
        }

        std::map<std::string, std::size_t> told;  // session name -> times told made
        std::size_t answers = 0, refused = 0;
        auto next_answer = [&](std::chrono::seconds wait) {
            auto m = a->next_matching(
                [&](const wire::ServerMessage& r) {
                    const auto* made = r.get_if<sm::SessionCreated>();
                    return (made && made->session.name && made->session.name->rfind(prefix, 0) == 0) ||
                           r.kind() == K::Error;
                },
                wait);
            if (!m) return false;
            ++answers;
            if (const auto* made = m->get_if<sm::SessionCreated>()) ++told[*made->session.name];
            if (m->kind() == K::Error) ++refused;
            return true;
        };
        while (answers < o_.requests)
            if (!next_answer(120s)) {
                fail(what, std::to_string(o_.requests - answers) + " of " + std::to_string(o_.requests) +
                               " requests never answered");
                break;
            }
        // What the target made, once the source has heard of all of it: the news of a session made
        // for a request told it failed has reached the asker by then.
        if (!c.wait_linked()) {
            fail(what, "the daemons did not link again");
            return t;
        }
        const auto made = made_on_target(c, kTarget, prefix);
        if (!wait_until([&] { return made_on_target(c, kSource, prefix) == made; }, 60s))
            fail(what, "the source does not list the target's sessions as the target does");
        a->send(list_sessions());
        a->next<sm::SessionList>({}, 60s);
        while (next_answer(2s)) {
        }

        std::size_t twice = 0, untold = 0, unmade = 0;
        for (const auto& [name, n] : told) twice += n > 1;
        for (const auto& name : made) untold += !told.contains(name);
        for (const auto& [name, n] : told) unmade += !made.contains(name);
        if (answers > o_.requests) fail(what, std::to_string(answers - o_.requests) + " answers more than requests");
        if (twice) fail(what, std::to_string(twice) + " sessions told made more than once");
        if (untold) fail(what, std::to_string(untold) + " sessions made on the target, their asker not told");
        if (unmade) fail(what, std::to_string(unmade) + " sessions told made, not on the target");
        if (made.size() + refused != o_.requests)
            fail(what, std::to_string(made.size()) + " made and " + std::to_string(refused) + " refused of " +
                           std::to_string(o_.requests) + ": a request told failed was carried out, or none answered");
        t.add("asked", static_cast<long>(o_.requests));
        t.add("answered", static_cast<long>(answers));
        t.add("made", static_cast<long>(made.size()));
        t.add("refused", static_cast<long>(refused));
        return t;
    }

    // --- moves ---

    // Every copy of the task node i lists, as "<A|B>:<status>"; nothing when a member did not answer.
    std::optional<std::vector<std::string>> copies(TestCluster& c, int i, const Uuid& id) {
        auto list =
            velk::test::ask_node<sm::TaskList>(c, i, wire::ClientMessage(wire::ClientMessage::Kind::ListTasks), 60s);
        if (!list || !list->unreachable_nodes.empty()) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& t : list->tasks)
            if (t.id == id)
                out.push_back(std::string(t.node_id == c.node(kTarget).id ? "B:" : "A:") +
                              std::string(wire::wire_name(t.status)));
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string text_of(const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
        return "[" + s + "]";
    }

    void move(TestCluster& c, const MoveCase& mc, ShapeTally& t) {
        const std::string what = "a move, " + move_case_name(mc);
        ++t.cases;
        auto creator = c.typed_client(kSource, "mover");
        creator->send(
            velk::test::never_due_task("moved-" + std::to_string(moves_++), "true", c.node(kSource).dir->path()));
        auto created = creator->next<sm::TaskCreated>({}, 30s);
        if (!created) return fail(what, "the task was not made");
        const Uuid id = created->task.id;
        // Both list it before the fault: the target holds its replicated copy.
        for (int i : {kSource, kTarget})
            if (!wait_until([&] { return copies(c, i, id) == std::vector<std::string>{"A:pending"}; }, 60s))
                return fail(what, std::string("node ") + kNodeNames[i] + " never listed the new task once");

        const auto env = c.options().env;
        std::chrono::steady_clock::time_point faulted;
        auto fault = [&] {
            faulted = std::chrono::steady_clock::now();
            if (mc.fault == MoveFault::freeze) {
                c.signal(kTarget, SIGSTOP);
            } else {
                c.signal(kTarget, SIGKILL);
                c.wait_exit(kTarget, 30s);
            }
        };
        auto heal = [&] {
            hold_until(faulted, mc.hold(o_.freeze));
            if (mc.fault == MoveFault::freeze)
                c.signal(kTarget, SIGCONT);
            else
                c.start(kTarget, env);
        };
        const Uuid op = Uuid::new_v4();
        cm::MoveTask m;
        m.operation_id = op;
        m.task_id = id;
        m.source_node_id = c.node(kSource).id.to_string();
        m.target_node_id = c.node(kTarget).id.to_string();
        m.destination_working_dir = c.node(kTarget).dir->path().string();
        // The client's connection was opened before the fault.
        if (mc.step == MoveStep::before) fault();
        creator->send(m);
        auto answered = [&] {
            return creator->next_matching(
                [](const wire::ServerMessage& r) {
                    return r.kind() == K::TaskMoved || r.kind() == K::TaskMoveFailed || r.kind() == K::Error;
                },
                150s);
        };
        std::optional<wire::ServerMessage> answer;
        if (mc.step == MoveStep::staged) {
            const std::string staged = "task move staged in the journal operation_id=" + op.to_string();
            if (!wait_until([&] { return c.log_text(kTarget).find(staged) != std::string::npos; }, 60s))
                t.add("moves the target never staged", 1);
            fault();
        }
        if (mc.step == MoveStep::answered) {
            answer = answered();
            fault();
        }
        if (mc.step != MoveStep::answered) {
            // The answer may wait for the target's wake.
            std::thread healer(heal);
            answer = answered();
            healer.join();
        } else {
            heal();
        }
        if (!answer) {
            wake(c, kTarget);
            return fail(what, "the move was never answered");
        }
        if (answer->kind() == K::Error)
            return fail(what, "the move was answered with an error: " + answer->get_if<sm::Error>()->message);
        const bool moved = answer->kind() == K::TaskMoved;
        t.add(moved ? "moved" : "failed", 1);
        if (!c.wait_healthy(kTarget) || !c.wait_linked()) return fail(what, "the daemons did not link again");

        // One copy, pending, where the answer said; a failed move may also have moved it (the
        // source could not tell), but never leaves two copies, none, or one not pending. Once
        // linked again it may take the rest of `settle` to get there; after that it stays.
        auto as_told = [&](const std::vector<std::string>& seen) {
            return seen == std::vector<std::string>{moved ? "B:pending" : "A:pending"};
        };
        auto sound = [&](const std::vector<std::string>& seen) {
            const bool one_pending =
                seen == std::vector<std::string>{"A:pending"} || seen == std::vector<std::string>{"B:pending"};
            return one_pending && (!moved || as_told(seen));
        };
        auto check = [&](const std::string& when, std::chrono::milliseconds within) {
            for (int i : {kSource, kTarget}) {
                std::optional<std::vector<std::string>> seen;
                const auto until = std::chrono::steady_clock::now() + within;
                for (;;) {
                    wait_until([&] { return (seen = copies(c, i, id)).has_value(); }, 60s);
                    if (!seen || sound(*seen) || std::chrono::steady_clock::now() >= until) break;
                    std::this_thread::sleep_for(200ms);
                }
                if (!seen) {
                    fail(what, std::string("node ") + kNodeNames[i] + " could not list every member's tasks " + when);
                    return false;
                }
                if (!sound(*seen)) {
                    fail(what, std::string("node ") + kNodeNames[i] + " lists " + text_of(*seen) + " " + when +
                                   " (the move was answered " + wire::serialize_server_message(*answer) + ")");
                    return false;
                }
                if (!as_told(*seen) && i == kSource && within == 0ms) t.add("failed but moved", 1);
            }
            return true;
        };
        if (!check("once linked again and " + std::to_string(o_.settle.count() / 1000) + " s", o_.settle)) return;
        hold_until(faulted, mc.hold(o_.freeze) + o_.settle);
        check("after the wake and " + std::to_string(o_.settle.count() / 1000) + " s", 0ms);
    }

    // --- teams ---

    class TeamCluster {
    public:
        TeamCluster(LinkShape shape, const ShapeOptions& o) : shape_(shape) {
            auto c = velk::test::teams::stand_in_cluster(tools_.path(), 3, velk::test::kTestClusterToken);
            c.binary = o.binary;
            c.peers_of = peers_of(shape, 3);
            adoptable(shape, c);
            cluster = std::make_unique<TestCluster>(c);
            at_one_address(shape, *cluster);
        }
        bool start(ShapeProbes& p) {
            repo = cluster->node(kTarget).dir->path() / "repo";
            std::filesystem::create_directories(repo);
            velk::test::init_repo(repo);
            velk::test::commit_file(repo, ".gitignore", ".velk/\n.claude/\n", "ignore team files");
            // Each node's stand-in agent logs the sessions it was started for (a node's
            // replacement keeps its environment).
            auto env = [&](int i) {
                std::map<std::string, std::string> e{{"STANDIN_LOG", standin_log(i).string()}};
                if (shape_ == LinkShape::adopted_tls) e["SSL_CERT_FILE"] = members_bundle().string();
                return e;
            };
            if (auto e = start_shape(shape_, *cluster, env); !e.empty())
                return p.fail("teams", e + ":\n" + cluster->logs()), false;
            return true;
        }
        // Only the adopter holds the fingerprints of the certificates it confirmed: the members it
        // adopted link with each other as members whose certificates an authority vouches for,
        // here each member's own certificate, trusted by every member.
        std::filesystem::path members_bundle() {
            const auto bundle = tools_.path() / "members.pem";
            std::string pem;
            for (int i = 0; i < cluster->size(); ++i) pem += cluster->node(i).cert->cert_pem;
            std::ofstream(bundle) << pem;
            return bundle;
        }
        std::filesystem::path standin_log(int i) { return cluster->node(i).dir->path() / "standin.log"; }
        bool started_on(int i, const Uuid& session) {
            return read_text(standin_log(i)).find("\"session\": \"" + session.to_string() + "\"") != std::string::npos;
        }

        LinkShape shape_;
        velk::test::TempDir tools_;  // its stand-in agent, named by the cluster's options
        std::unique_ptr<TestCluster> cluster;
        std::filesystem::path repo;
    };

    // The one reply of type T or an error to `request`, on a fresh client of node i.
    template <typename T>
    static std::variant<T, std::string> ask(TestCluster& c, int i, const wire::ClientMessage& request) {
        auto client = c.typed_client(i, "teams");
        client->send(request);
        auto reply = client->next_matching(
            [](const wire::ServerMessage& r) { return r.template get_if<T>() || r.kind() == K::Error; }, 90s);
        if (!reply) return std::string("no answer");
        if (const auto* e = reply->template get_if<sm::Error>()) return e->message;
        return *reply->template get_if<T>();
    }

    bool team_listed(TestCluster& c, int i, const Uuid& id) {
        auto list =
            velk::test::ask_node<sm::TeamList>(c, i, wire::ClientMessage(wire::ClientMessage::Kind::ListTeams), 60s);
        return list &&
               std::any_of(list->teams.begin(), list->teams.end(), [&](const wire::Team& t) { return t.id == id; });
    }
    std::optional<Uuid> listed_node(TestCluster& c, int i, const Uuid& session) {
        auto list = velk::test::ask_node<sm::SessionList>(c, i, list_sessions(), 60s);
        if (!list) return std::nullopt;
        for (const auto& s : list->sessions)
            if (s.id == session) return s.node_id;
        return std::nullopt;
    }

    // Whether the member runs on the team's node only, listed there by every node. A leader's
    // agent starts on its first turn, which nothing here gives it: `started` asks for a worker's.
    bool on_team_node(TeamCluster& tc, const Uuid& member, const std::string& what, bool started = true) {
        auto& c = *tc.cluster;
        if (started && !wait_until([&] { return tc.started_on(kTarget, member); }, 60s)) {
            std::string where;
            for (int i : {kSource, kThird})
                if (tc.started_on(i, member)) where = std::string(" (it runs under ") + kNodeNames[i] + "'s daemon)";
            fail(what, "member " + member.to_string() + " does not run on the team's node B" + where);
            return false;
        }
        for (int i : {kSource, kThird})
            if (tc.started_on(i, member)) {
                fail(what, "member " + member.to_string() + " also runs under " + kNodeNames[i] + "'s daemon");
                return false;
            }
        for (int i : {kSource, kTarget, kThird})
            if (!wait_until([&] { return listed_node(c, i, member) == c.node(kTarget).id; }, 60s)) {
                fail(what,
                     std::string("node ") + kNodeNames[i] + " does not list member " + member.to_string() + " as B's");
                return false;
            }
        return true;
    }

    ShapeTally teams(TeamCluster& tc, TeamKind kind) {
        auto& c = *tc.cluster;
        ShapeTally t = tally(std::string("teams, ") + team_kind_name(kind));
        std::optional<Uuid> project;
        if (kind == TeamKind::project) {
            cm::CreateProject p;
            p.name = "p";
            p.working_dir = tc.repo.string();
            p.node_id = c.node(kTarget).id.to_string();
            auto made = ask<sm::ProjectCreated>(c, kSource, p);
            if (auto* e = std::get_if<std::string>(&made)) return fail("teams", "the project was not made: " + *e), t;
            project = std::get<sm::ProjectCreated>(made).project.id;
            for (int i : {kSource, kTarget, kThird})
                if (!wait_until([&] { return velk::test::project_listed(c, i, *project); }, 60s))
                    return fail("teams", std::string("node ") + kNodeNames[i] + " never listed the project"), t;
        }
        // Made through each node and first asked through each: the first assignment is where a
        // node that did not relay the creation must know the team's node. The short run takes two
        // of the nine pairs per shape, in turn.
        for (int pair = 0; pair < 9; ++pair) {
            const int through = (kTarget + pair / 3) % 3, first = pair % 3;
            if (o_.short_run && static_cast<std::size_t>(pair) != (index_ * 2 + static_cast<std::size_t>(kind)) % 9)
                continue;
            const std::string what = std::string(team_kind_name(kind)) + " made through " + kNodeNames[through] +
                                     ", first asked through " + kNodeNames[first];
            ++t.cases;
            cm::CreateTeam create;
            create.name = "team-" + std::to_string(teams_++);
            create.working_dir = tc.repo.string();
            create.headless = kind == TeamKind::headless;
            create.project_id = project;
            if (through != kTarget) create.node_id = c.node(kTarget).id;
            auto made = ask<sm::TeamCreated>(c, through, create);
            if (auto* e = std::get_if<std::string>(&made)) {
                fail(what, "the team was not made: " + *e);
                continue;
            }
            const auto& created = std::get<sm::TeamCreated>(made);
            const Uuid team = created.team.id;
            t.add("teams", 1);
            bool listed = true;
            for (int i : {kSource, kTarget, kThird})
                if (listed && !wait_until([&] { return team_listed(c, i, team); }, 60s)) {
                    fail(what, std::string("node ") + kNodeNames[i] + " never listed the team");
                    listed = false;
                }
            if (!listed) continue;
            if (created.leader_session && on_team_node(tc, created.leader_session->id, what + ": its leader", false))
                t.add("leaders on the team's node", 1);
            // The first worker, then one asked through another node, which follows it.
            for (int k = 0; k < 2; ++k) {
                const int asker = (first + k) % 3;
                const std::string step = what + (k ? ", later through " + std::string(kNodeNames[asker]) : "");
                cm::Assign a;
                a.team_id = team;
                a.prompt = step;
                auto assigned = ask<sm::WorkerAssigned>(c, asker, a);
                t.add("assignments", 1);
                if (auto* e = std::get_if<std::string>(&assigned)) {
                    fail(step, "not assigned: " + *e);
                    continue;
                }
                const auto& w = std::get<sm::WorkerAssigned>(assigned);
                if (!w.worker_session_id) {
                    fail(step, "the assignment was queued, not given to a worker");
                    continue;
                }
                if (on_team_node(tc, *w.worker_session_id, step)) t.add("workers on the team's node", 1);
            }
            ask<sm::TeamDeleted>(c, through, cm::DeleteTeam{team});
        }
        return t;
    }

    LinkShape shape_;
    std::size_t index_;
    const ShapeOptions& o_;
    std::function<void(std::string)> violation_;
    int moves_ = 0, teams_ = 0;
};

}  // namespace shapes_detail

// Every shape at once, each on daemons of its own.
inline ShapeReport run_shapes(const ShapeOptions& o) {
    const auto t0 = std::chrono::steady_clock::now();
    ShapeReport report;
    std::mutex mutex;
    std::vector<std::vector<ShapeTally>> tallies(o.shapes.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < o.shapes.size(); ++i)
        threads.emplace_back([&, i] {
            shapes_detail::ShapeProbes probes(o.shapes[i], i, o, [&](std::string v) {
                std::lock_guard lock(mutex);
                o.say("  VIOLATION: " + v);
                report.violations.push_back(std::move(v));
            });
            tallies[i] = probes.run();
        });
    for (auto& t : threads) t.join();
    for (auto& t : tallies) report.tallies.insert(report.tallies.end(), t.begin(), t.end());
    report.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return report;
}

// Prints the shapes' summary; the exit status of the run.
inline int print_shapes(const ShapeReport& r, const std::function<void(const std::string&)>& say) {
    std::set<std::string> shapes;
    for (const auto& t : r.tallies) shapes.insert(t.shape);
    char head[160];
    std::snprintf(head, sizeof head, "link shapes: %zu shapes in %.0f s; %zu violations", shapes.size(), r.secs,
                  r.violations.size());
    say(head);
    for (const auto& t : r.tallies) {
        std::string line = "  " + t.shape + ", " + t.probe + ": " + std::to_string(t.cases) + " cases";
        for (const auto& [what, n] : t.counts) line += ", " + std::to_string(n) + " " + what;
        say(line);
    }
    for (const auto& v : r.violations) say("VIOLATION: " + v);
    return r.ok() ? 0 : 1;
}

}  // namespace chaos
