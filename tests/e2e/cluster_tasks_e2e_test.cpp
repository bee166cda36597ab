// Tasks across three nodes: ListTasks gathers every member's tasks and names the members that did
// not answer; a peer's forwarded requests are served from this node's data or refused; and a task
// moves from one node to another, also when either node is killed at any step of the move.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "daemon/db/database.hpp"
#include "e2e/cluster_steps.hpp"
#include "e2e/shared_cluster.hpp"
#include "support/cluster_fixture.hpp"
#include "support/typed_client.hpp"
#include "util/uuid.hpp"
#include "wire/json/writer.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ServerMessage::Kind;

int peers_connected(const VelkdProcess& p) { return test::peers_connected(p, kTestToken); }

std::string text_of(const wire::ServerMessage& m) { return wire::serialize_server_message(m); }
// The message's type as the wire names it ("" for none).
std::string type_of(const wire::ServerMessage& m) {
    return m.kind() == K::Unknown ? std::string() : std::string(wire::server_message_tag(m.kind()));
}
// The message an error or a failed move carries.
std::string message_of(const wire::ServerMessage& m) {
    if (const auto* e = m.get_if<sm::Error>()) return e->message;
    if (const auto* f = m.get_if<sm::TaskMoveFailed>()) return f->message;
    return {};
}

std::vector<std::string> task_names(const sm::TaskList& list) {
    std::vector<std::string> names;
    for (const auto& t : list.tasks) names.push_back(t.name.value_or(""));
    std::sort(names.begin(), names.end());
    return names;
}

std::string status_of(const wire::Task& t) { return std::string(wire::wire_name(t.status)); }

class ClusterFanoutE2e : public SharedClusterTest<ClusterFanoutE2e> {
protected:
    static void SetUpTestSuite() { start_cluster(""); }
    static void start_cluster(const std::string& binary) {
        auto o = shared_options();
        o.binary = binary;
        start_shared(o);
    }

    void create_task(int i, const std::string& name) {
        auto c = connect_typed(i);
        c->send(never_due_task(name, "true", node(i).dir->path()));
        ASSERT_TRUE(c->next<sm::TaskCreated>({}, 30s)) << node(i).process->stderr_text();
    }
    sm::TaskList list_tasks(int i) {
        return ask<sm::TaskList>(i, request(wire::ClientMessage::Kind::ListTasks)).value_or(sm::TaskList{});
    }
};

TEST_F(ClusterFanoutE2e, ForwardedRequestsAreServedLocallyOrRefused) {
    create_task(0, "only-on-a");
    auto peer = fake_peer(node(0).peer_port, kTestClusterToken);
    // A peer's ListTasks gets this node's tasks and is not gathered again.
    auto local = forwarded_replies(*peer, request(wire::ClientMessage::Kind::ListTasks));
    ASSERT_EQ(local.size(), 1u);
    const auto* listed = local[0].get_if<sm::TaskList>();
    ASSERT_TRUE(listed) << text_of(local[0]);
    EXPECT_EQ(task_names(*listed), std::vector<std::string>{"only-on-a"});
    // The hop count is carried, never acted on: a peer that writes none, or 0, is served as well.
    const std::string listing = wire::serialize_client_message(request(wire::ClientMessage::Kind::ListTasks));
    for (const char* hops : {"", ",\"hops\":0"}) {
        SCOPED_TRACE(std::string("hops ") + (*hops ? hops : "absent"));
        const Uuid id = Uuid::new_v4();
        std::string frame = R"({"type":"forwarded_request","request_id":")" + id.to_string() + R"(","payload":)";
        json::write_string(frame, listing);
        peer->send_text(frame + hops + "}");
        auto answer = forwarded_response(*peer, id, 30s);
        ASSERT_TRUE(answer);
        auto replies = decode_array_strictly(answer->payload);
        ASSERT_EQ(replies.size(), 1u) << answer->payload;
        const auto* served = replies[0].get_if<sm::TaskList>();
        ASSERT_TRUE(served) << answer->payload;
        EXPECT_EQ(task_names(*served), std::vector<std::string>{"only-on-a"});
    }

    cm::MoveTask move;
    move.operation_id = Uuid::new_v4();
    move.task_id = Uuid::new_v4();
    move.source_node_id = "a";
    move.target_node_id = "b";
    move.destination_working_dir = "/";
    struct Case {
        std::string request;  // a request of a kind the codec has no name for is text
        std::string reply;
    };
    for (const auto& c : std::vector<Case>{
             {wire::serialize_client_message(request(wire::ClientMessage::Kind::ListSessions)),
              "message not supported for forwarding"},
             {wire::serialize_client_message(request(wire::ClientMessage::Kind::ClusterStatus)),
              "message not supported for forwarding"},
             {R"({"type":"no_such_request"})", "message not supported for forwarding"},
             {wire::serialize_client_message(move), "public task move orchestration must start on a client connection"},
         }) {
        auto answer = forwarded_replies(*peer, c.request);
        ASSERT_EQ(answer.size(), 1u) << c.request;
        EXPECT_EQ(type_of(answer[0]), "error") << c.request;
        EXPECT_EQ(message_of(answer[0]), c.reply) << c.request;
    }
    // Bytes that are no message at all.
    auto broken = forwarded_replies(*peer, R"({"type":"list_tasks"} trailing)");
    ASSERT_EQ(broken.size(), 1u);
    ASSERT_EQ(type_of(broken[0]), "error") << text_of(broken[0]);
    EXPECT_EQ(message_of(broken[0]).rfind("invalid forwarded message: ", 0), 0u) << text_of(broken[0]);
    peer->send_close();
    ASSERT_TRUE(wait_until([&] { return peers_connected(*node(0).process) == 2; }, 30s));
}

TEST_F(ClusterFanoutE2e, ListTasksGathersEveryNodeAndNamesTheOnesThatDidNotAnswer) {
    create_task(0, "on-a");
    create_task(1, "on-b");
    create_task(2, "on-c");
    const auto has = [](const std::vector<std::string>& names, const std::string& n) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    // Asked on B (which no scripted peer has visited), then on C.
    auto all = list_tasks(1);
    auto names = task_names(all);
    for (const std::string n : {"on-a", "on-b", "on-c"}) EXPECT_TRUE(has(names, n)) << n;
    EXPECT_TRUE(all.unreachable_nodes.empty());
    EXPECT_EQ(task_names(list_tasks(2)), names);

    node(2).process->signal(SIGKILL);
    node(2).process->wait_exit();
    ASSERT_TRUE(wait_until([&] { return peers_connected(*node(1).process) == 1; }, 60s));
    // Its task is listed as B last heard of it, the node named as one that did not answer.
    auto partial = list_tasks(1);
    EXPECT_EQ(task_names(partial), names);
    EXPECT_EQ(partial.unreachable_nodes, std::vector<std::string>{node(2).id.to_string()});

    // Back again: its task is listed from the database it kept.
    cluster_->start(2);
    ASSERT_TRUE(cluster_->wait_healthy(2));
    ASSERT_TRUE(wait_until([&] { return peers_connected(*node(1).process) == 2; }, 90s));
    auto again = list_tasks(1);
    EXPECT_EQ(task_names(again), names);
    EXPECT_TRUE(again.unreachable_nodes.empty());
}

// Moves driven from node C (2): node A (0) is the source, node B (1) the target.
class TaskMoveE2e : public ClusterFanoutE2e {
protected:
    // Nodes are stopped at chosen move steps: the daemon with the test seams.
    static void SetUpTestSuite() { start_cluster(VELKD_TESTING_BINARY); }
    void TearDown() override {
        if (HasFailure()) std::cerr << cluster_->logs();
    }
    Uuid create_task_with_history(int i, const std::string& name) {
        auto c = connect_typed(i);
        c->send(never_due_task(name, "echo ran", node(i).dir->path()));
        auto created = c->next<sm::TaskCreated>({}, 30s);
        EXPECT_TRUE(created);
        const Uuid id = created ? created->task.id : Uuid::nil();
        EXPECT_TRUE(runs_then_completes(i, id, 0));
        return id;
    }
    // The request M about task `id` on node i, sent through node C; the reply of type T to it.
    template <typename T, typename M>
    std::optional<T> ask_about(int i, const Uuid& id) {
        M m;
        m.task_id = id;
        m.node_id = node(i).id.to_string();
        auto c = connect_typed(2);
        c->send(m);
        return c->template next<T>({}, 30s);
    }
    // The statuses of the task's runs on node i, asked through node C.
    std::vector<std::string> run_statuses(int i, const Uuid& id) {
        auto reply = ask_about<sm::TaskRunList, cm::ListTaskRuns>(i, id);
        std::vector<std::string> out;
        if (!reply) return out;
        for (const auto& r : reply->runs) out.emplace_back(wire::wire_name(r.status));
        return out;
    }
    std::size_t run_count(int i, const Uuid& id) {
        const auto statuses = run_statuses(i, id);
        return statuses.size() - std::count(statuses.begin(), statuses.end(), "running");
    }
    // Triggered through node C on node i, the task runs there once more.
    bool runs_then_completes(int i, const Uuid& id, std::size_t before) {
        cm::TriggerTask m;
        m.task_id = id;
        m.node_id = node(i).id.to_string();
        auto c = connect_typed(2);
        c->send(m);
        return wait_until([&] { return run_count(i, id) > before; }, 60s);
    }
    // Every node that lists the task, asked through the cluster-wide listing.
    std::vector<std::string> holders(const Uuid& id) {
        std::vector<std::string> out;
        // Right after a restart a member may still be relinking, and a listing that names it
        // unreachable says nothing of what it holds.
        auto all = list_tasks(2);
        wait_until([&] { return (all = list_tasks(2)).unreachable_nodes.empty(); }, 60s);
        EXPECT_TRUE(all.unreachable_nodes.empty());
        for (const auto& t : all.tasks)
            if (t.id == id) out.push_back(t.node_id ? t.node_id->to_string() : "?");
        return out;
    }
    // A move or an abort asked through node C; its answer comes on the returned client.
    std::unique_ptr<TypedClient> start_move(const std::string& type, const Uuid& op, const Uuid& id) {
        auto c = connect_typed(2);
        if (type == "move_task") {
            cm::MoveTask m;
            m.operation_id = op;
            m.task_id = id;
            m.source_node_id = node(0).id.to_string();
            m.target_node_id = node(1).id.to_string();
            m.destination_working_dir = node(1).dir->path().string();
            c->send(m);
        } else {
            cm::AbortTaskMove m;
            m.operation_id = op;
            m.source_node_id = node(0).id.to_string();
            m.target_node_id = node(1).id.to_string();
            c->send(m);
        }
        return c;
    }
    static wire::ServerMessage move_reply(TypedClient& c) {
        auto reply = c.next_matching(
            [](const wire::ServerMessage& m) {
                return m.kind() == K::TaskMoved || m.kind() == K::TaskMoveFailed || m.kind() == K::TaskMoveAborted;
            },
            90s);
        EXPECT_TRUE(reply);
        return reply.value_or(wire::ServerMessage());
    }
    wire::ServerMessage send_move(const std::string& type, const Uuid& op, const Uuid& id) {
        return move_reply(*start_move(type, op, id));
    }
    // The task as node i holds it, asked through node C (nothing when it holds none). The client
    // decodes strictly, so every listing reads, also of a copy a move holds.
    std::optional<wire::Task> task_on(int i, const Uuid& id) {
        auto reply = ask_about<sm::TaskList, cm::GetTask>(i, id);
        EXPECT_TRUE(reply) << "node " << i;
        if (reply)
            for (auto& t : reply->tasks)
                if (t.id == id) return std::move(t);
        return std::nullopt;
    }
    // A request about the task on node i, asked through node C: "rename" (to `name`), "delete",
    // "cancel", "trigger" or "clear_task_runs". The reply's type and message.
    std::pair<std::string, std::string> edit_on(int i, const std::string& action, const Uuid& id,
                                                const std::string& name) {
        auto c = connect_typed(2);
        const std::string on = node(i).id.to_string();
        if (action == "rename") {
            cm::UpdateTask m;
            m.task_id = id;
            m.name = name;
            m.node_id = on;
            c->send(m);
        } else if (action == "delete") {
            c->send(cm::DeleteTask{id, on});
        } else if (action == "cancel") {
            c->send(cm::CancelTask{id, on});
        } else if (action == "trigger") {
            c->send(cm::TriggerTask{id, on});
        } else {
            EXPECT_EQ(action, "clear_task_runs");
            c->send(cm::ClearTaskRuns{id, on});
        }
        auto reply = c->next_matching(
            [](const wire::ServerMessage& m) {
                return m.kind() == K::TaskUpdated || m.kind() == K::TaskDeleted || m.kind() == K::TaskRunList ||
                       m.kind() == K::Error;
            },
            60s);
        if (!reply) return {"none", ""};
        return {type_of(*reply), message_of(*reply)};
    }
    // The status text node i (stopped) stored for the task, empty without a row.
    static std::string stored_status(int i, const Uuid& id) {
        auto db = db::Database::open(node(i).process->data_dir() / "data.sqlite3");
        return db->with([&](db::Connection& c) {
            auto stmt = c.prepare("SELECT status FROM tasks WHERE id = ?1");
            stmt.bind(1, id.to_string());
            return stmt.step() ? stmt.text(0) : std::string();
        });
    }
    static void restart_with_crash_point(int i, const std::string& step) {
        node(i).process->stop();
        restart(i, step);
    }
    // `kill_after_step` or `freeze_after_step`: the step after whose writes node i kills or freezes itself.
    static void restart(int i, const std::string& kill_after_step, const std::string& freeze_after_step = "",
                        const std::string& clear_runs_waits_for_move = "",
                        const std::string& finish_run_waits_for_move = "",
                        const std::string& delete_waits_for_move = "") {
        cluster_->start(i, {{"VELKD_TEST_KILL_AFTER_MOVE_STEP", kill_after_step},
                            {"VELKD_TEST_FREEZE_AFTER_MOVE_STEP", freeze_after_step},
                            {"VELKD_TEST_CLEAR_RUNS_WAITS_FOR_MOVE", clear_runs_waits_for_move},
                            {"VELKD_TEST_FINISH_RUN_WAITS_FOR_MOVE", finish_run_waits_for_move},
                            {"VELKD_TEST_DELETE_WAITS_FOR_MOVE", delete_waits_for_move},
                            // A node keeps the environment of its earlier start, and the file this
                            // seam waits for went with the test that made it.
                            {"VELKD_TEST_MOVE_STAGE_WAITS_FOR", ""}});
        ASSERT_TRUE(cluster_->wait_healthy(i));
        ASSERT_TRUE(cluster_->wait_linked());
    }
    // Whether node i logged `line` (a test seam holding a request), within a minute.
    static bool logged(int i, const std::string& line) {
        return wait_until([&] { return node(i).process->stderr_text().find(line) != std::string::npos; }, 60s);
    }
    // The first reply of kind `kind` or error on c.
    static std::optional<wire::ServerMessage> reply_or_error(TypedClient& c, K kind) {
        return c.next_matching([&](const wire::ServerMessage& m) { return m.kind() == kind || m.kind() == K::Error; },
                               60s);
    }
    // Whether node i's process is stopped (frozen by a signal).
    static bool frozen(int i) {
        std::ifstream stat("/proc/" + std::to_string(node(i).process->pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
    }

    enum class Outcome { held, done, absent };
    struct Edit {
        int node;
        std::string action;  // as edit_on takes it; only renames and deletions are expected done
        Outcome expect;
    };
    struct Interruption {
        int victim;
        std::string step;
        bool ends_on_target;
        std::vector<Edit> while_down;  // the victim dead or frozen
        std::vector<Edit> after;       // the victim back, before the move is retried
    };
    enum class Stop { kill, freeze };
    void interrupt_moves(Stop how, const std::vector<Interruption>& cases);
};

// A move of a task made on A, with the victim killed (-9) or frozen (SIGSTOP) right after a
// step's writes. Edits asked meanwhile are refused with the move's error by every copy the move
// holds (listed and stored as cancelled, so that no scheduler runs it) and kept by a copy it has let go; the move is then sent again with its
// operation id (and a rolled-back one aborted). After that exactly one copy is left, with every
// rename it took and its history, it runs, and it takes edits again; a deleted one stays deleted.
void TaskMoveE2e::interrupt_moves(Stop how, const std::vector<Interruption>& cases) {
    for (const auto& k : cases) {
        SCOPED_TRACE((how == Stop::kill ? "killed at " : "frozen at ") + k.step);
        const std::string original = (how == Stop::kill ? "crash-" : "freeze-") + k.step;
        const Uuid id = create_task_with_history(0, original);
        node(k.victim).process->stop();
        if (how == Stop::kill)
            restart(k.victim, k.step);
        else
            restart(k.victim, "", k.step);
        const Uuid op = Uuid::new_v4();
        const auto mover_log = node(2).process->stderr_text().size();
        auto mover = start_move("move_task", op, id);
        wire::ServerMessage first;
        if (how == Stop::kill) {
            ASSERT_EQ(node(k.victim).process->wait_exit(90s), 128 + SIGKILL) << node(k.victim).process->stderr_text();
            // The move has given up on the dead node (and rolled a refused stage back).
            first = move_reply(*mover);
            // A copy the dead node held is stored as a task that does not run, whoever reads it.
            if (k.step == "prepare" || k.step == "stage") {
                EXPECT_EQ(stored_status(k.victim, id), "Cancelled");
            }
        } else {
            ASSERT_TRUE(wait_until([&] { return frozen(k.victim); }, 90s)) << node(k.victim).process->stderr_text();
        }

        std::string name = original;
        bool deleted = false;
        int renames = 0;
        auto apply = [&](const Edit& e) {
            SCOPED_TRACE("node " + std::to_string(e.node) + " " + e.action);
            const std::string asked = original + "-renamed-" + std::to_string(++renames);
            auto [type, message] = edit_on(e.node, e.action, id, asked);
            switch (e.expect) {
                case Outcome::held: {
                    EXPECT_EQ(type, "error");
                    EXPECT_EQ(message, "task " + id.to_string() + " is held by task move operation " + op.to_string() +
                                           "; retry or abort that move first");
                    auto copy = task_on(e.node, id);
                    ASSERT_TRUE(copy);
                    EXPECT_EQ(status_of(*copy), "cancelled");
                    break;
                }
                case Outcome::done:
                    ASSERT_EQ(type, e.action == "rename" ? "task_updated" : "task_deleted") << message;
                    if (e.action == "rename") {
                        name = asked;
                        auto copy = task_on(e.node, id);
                        ASSERT_TRUE(copy);
                        EXPECT_EQ(status_of(*copy), "pending");
                    } else {
                        deleted = true;
                    }
                    break;
                case Outcome::absent:
                    EXPECT_EQ(type, "error");
                    EXPECT_EQ(message, "task " + id.to_string() + " not found");
                    break;
            }
        };
        for (const auto& e : k.while_down) apply(e);
        if (how == Stop::freeze) {
            // Frozen until the mover has closed its link as dead, as a busy host's edits keep it:
            // the step that went out on that link is answered once the victim is back.
            const std::string dead = "closing it as dead peer=" + node(k.victim).id.to_string();
            EXPECT_TRUE(wait_until(
                [&] { return node(2).process->stderr_text().find(dead, mover_log) != std::string::npos; }, 60s));
            // Still waiting on the victim: the edits above met the move where it was stopped.
            EXPECT_EQ(mover->count(K::TaskMoved) + mover->count(K::TaskMoveFailed), 0u);
        }

        if (how == Stop::kill) {
            restart(k.victim, "");
            // The mover asks a target that kept the copy of a refused stage to drop it until it
            // answers: edits on the target are judged once it has.
            if (!k.ends_on_target) {
                EXPECT_TRUE(wait_until([&] { return !task_on(1, id); }, 120s)) << "the target kept its staged copy";
            }
        } else {
            node(k.victim).process->signal(SIGCONT);
            first = move_reply(*mover);
            // Moved on once the victim answered.
            EXPECT_EQ(type_of(first), "task_moved") << text_of(first);
            restart_with_crash_point(k.victim, "");
        }
        for (const auto& e : k.after) apply(e);

        // Sent again with the same operation id, also after a move that finished: a replay
        // changes nothing that was done since. A move whose stage was rolled back is finished by
        // undoing what the target kept.
        auto outcome = send_move("move_task", op, id);
        if (k.ends_on_target) {
            EXPECT_EQ(type_of(outcome), "task_moved") << text_of(outcome);
        } else {
            EXPECT_EQ(type_of(outcome), "task_move_failed") << text_of(outcome);
            // An undone move is not taken up again under its operation id.
            if (const auto* f = outcome.get_if<sm::TaskMoveFailed>()) {
                EXPECT_FALSE(f->recoverable) << f->message;
            }
            outcome = send_move("abort_task_move", op, id);
            EXPECT_EQ(type_of(outcome), "task_move_aborted") << text_of(outcome);
        }
        const int home = k.ends_on_target ? 1 : 0;
        if (deleted) {
            EXPECT_TRUE(holders(id).empty());
            continue;
        }
        EXPECT_EQ(holders(id), std::vector<std::string>{node(home).id.to_string()});
        auto copy = task_on(home, id);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->name.value_or(""), name);
        EXPECT_EQ(status_of(*copy), "pending");
        EXPECT_EQ(run_count(home, id), 1u);
        EXPECT_TRUE(runs_then_completes(home, id, 1));
        EXPECT_EQ(edit_on(home, "rename", id, original + "-after").first, "task_updated");
    }
}

TEST_F(TaskMoveE2e, TaskMovesWithItsHistoryAndRunsOnItsNewNode) {
    const Uuid id = create_task_with_history(0, "moving");
    auto watcher = connect_typed(0);
    auto moved = send_move("move_task", Uuid::new_v4(), id);
    ASSERT_EQ(type_of(moved), "task_moved") << text_of(moved);
    // A's clients saw the task held for the move, then gone from A, then on B.
    const auto updated = [&](int on, wire::TaskStatus status) {
        return watcher
            ->next<sm::TaskUpdated>(
                [&](const sm::TaskUpdated& u) {
                    return u.task.id == id && u.task.node_id == node(on).id && u.task.status == status;
                },
                30s)
            .has_value();
    };
    EXPECT_TRUE(updated(0, wire::TaskStatus::Cancelled));
    EXPECT_TRUE(watcher->next<sm::TaskDeleted>([&](const sm::TaskDeleted& d) { return d.task_id == id; }, 30s));
    EXPECT_TRUE(updated(1, wire::TaskStatus::Pending));
    const auto* task_moved = moved.get_if<sm::TaskMoved>();
    ASSERT_TRUE(task_moved);
    EXPECT_EQ(task_moved->task.node_id, node(1).id);
    EXPECT_EQ(task_moved->task.working_dir, node(1).dir->path().string());
    EXPECT_EQ(holders(id), std::vector<std::string>{node(1).id.to_string()});
    EXPECT_EQ(run_count(1, id), 1u);
    EXPECT_TRUE(runs_then_completes(1, id, 1));

    // Refused before any node is asked.
    const std::string same = node(0).id.to_string();
    cm::MoveTask to_itself;
    to_itself.operation_id = Uuid::new_v4();
    to_itself.task_id = id;
    to_itself.source_node_id = to_itself.target_node_id = node(0).id.to_string();
    to_itself.destination_working_dir = "/";
    auto c = connect_typed(2);
    c->send(to_itself);
    auto refused = c->next<sm::TaskMoveFailed>({}, 30s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "source and target nodes must differ");
    // Only daemons send steps.
    c->send(cm::TaskMoveStep{wire::task_move_step::FinalizeSource{Uuid::new_v4()}});
    auto step = c->next<sm::Error>({}, 30s);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->message, "task move steps are internal daemon requests");
}

// A clear of the runs that found the task free, still writing as a move takes the task: the move
// carries the runs as the clear left them, so the cleared runs do not come back on the target.
TEST_F(TaskMoveE2e, RunsClearedAsTheMoveStartsStayCleared) {
    node(0).process->stop();
    restart(0, "", "", "1");
    const Uuid id = create_task_with_history(0, "cleared-as-moved");
    auto clearer = connect_typed(0);
    clearer->send(cm::ClearTaskRuns{id, std::nullopt});
    ASSERT_TRUE(logged(0, "clearing task runs waits for a move of the task")) << node(0).process->stderr_text();
    auto moved = send_move("move_task", Uuid::new_v4(), id);
    EXPECT_EQ(type_of(moved), "task_moved") << text_of(moved);
    auto cleared = reply_or_error(*clearer, K::TaskRunList);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(type_of(*cleared), "task_run_list") << text_of(*cleared);
    EXPECT_EQ(holders(id), std::vector<std::string>{node(1).id.to_string()});
    EXPECT_EQ(run_count(1, id), 0u);
    restart_with_crash_point(0, "");
}

// A delete that found the task free, overtaken by a move that takes the task: it is refused with
// the move's error and deletes nothing, so the task moves whole, with its history. The move waits
// at its stage on the target, its fence on the source taken, until the delete has its answer: a
// move that went through at once could leave the source between two looks of the held delete,
// which then deleted a task no longer there (and answered task_deleted, as for any unknown id).
TEST_F(TaskMoveE2e, ADeleteOvertakenByAMoveDeletesNothing) {
    const Uuid id = create_task_with_history(0, "deleted-as-moved");
    node(0).process->stop();
    restart(0, "", "", "", "", "1");
    TempDir scratch;
    const auto go_on = scratch.path() / "go-on";
    node(1).process->stop();
    cluster_->start(1, {{"VELKD_TEST_MOVE_STAGE_WAITS_FOR", go_on.string()}});
    ASSERT_TRUE(cluster_->wait_healthy(1));
    ASSERT_TRUE(cluster_->wait_linked());
    auto deleter = connect_typed(0);
    deleter->send(cm::DeleteTask{id, std::nullopt});
    ASSERT_TRUE(logged(0, "deleting a task waits for a move of the task")) << node(0).process->stderr_text();
    const Uuid op = Uuid::new_v4();
    auto mover = start_move("move_task", op, id);
    auto deleted = reply_or_error(*deleter, K::TaskDeleted);
    write_file(go_on, "\n");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(type_of(*deleted), "error") << text_of(*deleted);
    EXPECT_EQ(message_of(*deleted), "task " + id.to_string() + " is held by task move operation " + op.to_string() +
                                        "; retry or abort that move first");
    auto moved = move_reply(*mover);
    EXPECT_EQ(type_of(moved), "task_moved") << text_of(moved);
    EXPECT_EQ(holders(id), std::vector<std::string>{node(1).id.to_string()});
    EXPECT_EQ(run_count(1, id), 1u);
    restart_with_crash_point(0, "");
    restart_with_crash_point(1, "");
}

// A cancelled task whose run is still ending is not moved: the run's end would be stored on the
// source after the move read the runs, and the target would keep the run running for ever. Once
// the run has ended, the task moves with it.
TEST_F(TaskMoveE2e, ACancelledTaskMovesOnlyOnceItsRunHasEnded) {
    node(0).process->stop();
    restart(0, "", "", "", "1");
    auto c = connect_typed(0);
    c->send(never_due_task("ending-as-moved", "sleep 600", node(0).dir->path()));
    auto created = c->next<sm::TaskCreated>({}, 30s);
    ASSERT_TRUE(created);
    const Uuid id = created->task.id;
    c->send(cm::TriggerTask{id, std::nullopt});
    ASSERT_TRUE(wait_until([&] { return run_statuses(0, id) == std::vector<std::string>{"running"}; }, 60s));
    c->send(cm::CancelTask{id, std::nullopt});
    ASSERT_TRUE(logged(0, "finishing a task run waits for a move of the task")) << node(0).process->stderr_text();

    auto refused = send_move("move_task", Uuid::new_v4(), id);
    EXPECT_EQ(type_of(refused), "task_move_failed") << text_of(refused);
    EXPECT_EQ(message_of(refused), "task " + id.to_string() + " is running and cannot be moved");
    // Not mended by sending the move again: the run has to end first.
    if (const auto* f = refused.get_if<sm::TaskMoveFailed>()) {
        EXPECT_FALSE(f->recoverable);
    }
    ASSERT_TRUE(wait_until([&] { return run_statuses(0, id) == std::vector<std::string>{"cancelled"}; }, 60s))
        << testing::PrintToString(run_statuses(0, id));
    EXPECT_EQ(status_of(task_on(0, id).value_or(wire::Task{})), "cancelled");

    auto moved = send_move("move_task", Uuid::new_v4(), id);
    EXPECT_EQ(type_of(moved), "task_moved") << text_of(moved);
    EXPECT_EQ(holders(id), std::vector<std::string>{node(1).id.to_string()});
    EXPECT_EQ(run_statuses(1, id), std::vector<std::string>{"cancelled"});
    EXPECT_EQ(status_of(task_on(1, id).value_or(wire::Task{})), "cancelled");
    restart_with_crash_point(0, "");
}

// A source that cannot read the task's runs refuses the move: moved without them, they would be
// deleted with the source's copy. Once they can be read again, they move with the task.
TEST_F(TaskMoveE2e, AMoveWhoseRunsCannotBeReadFailsAndKeepsThem) {
    const Uuid id = create_task_with_history(0, "history-unreadable");
    auto history = [](const std::string& sql) {
        auto db = db::Database::open(node(0).process->data_dir() / "data.sqlite3");
        db->with([&](db::Connection& c) { c.execute_batch(sql.c_str()); });
    };
    history("ALTER TABLE task_runs RENAME TO task_runs_hidden");
    auto failed = send_move("move_task", Uuid::new_v4(), id);
    EXPECT_EQ(type_of(failed), "task_move_failed") << text_of(failed);
    EXPECT_EQ(holders(id), std::vector<std::string>{node(0).id.to_string()});
    history("ALTER TABLE task_runs_hidden RENAME TO task_runs");
    EXPECT_EQ(run_count(0, id), 1u);
    EXPECT_EQ(status_of(task_on(0, id).value_or(wire::Task{})), "pending");

    auto moved = send_move("move_task", Uuid::new_v4(), id);
    EXPECT_EQ(type_of(moved), "task_moved") << text_of(moved);
    EXPECT_EQ(holders(id), std::vector<std::string>{node(1).id.to_string()});
    EXPECT_EQ(run_count(1, id), 1u);
}

// Either node killed right after a step's writes, before it answers, then started again: the
// move is resumed with its operation id (or, after a refused stage, undone).
TEST_F(TaskMoveE2e, KillingEitherNodeAtAnyStepLeavesExactlyOneTask) {
    using O = Outcome;
    const Edit a_held{0, "rename", O::held}, b_held{1, "rename", O::held};
    interrupt_moves(
        Stop::kill,
        {
            // A holds its copy from the prepare on, B has none yet.
            {0,
             "prepare",
             true,
             {{1, "rename", O::absent}},
             {a_held, {0, "delete", O::held}, {0, "cancel", O::held}, {0, "trigger", O::held}}},
            // The failed stage gave A its task back; B's staged copy goes once B answers the abort.
            {1, "stage", false, {{0, "rename", O::done}}, {{0, "rename", O::done}, {1, "rename", O::absent}}},
            // A deleted its copy; B's staged one is the move's until it is activated.
            {0,
             "commit_source",
             true,
             {b_held, {1, "delete", O::held}, {1, "clear_task_runs", O::held}},
             {{0, "rename", O::absent}, b_held}},
            // B's task is active: deleted, the retried move must not bring it back.
            {1, "activate_target", true, {{0, "rename", O::absent}}, {{1, "rename", O::done}, {1, "delete", O::done}}},
            // The move is over: B's renames stand through the retry.
            {0, "finalize_source", true, {{1, "rename", O::done}}, {{1, "rename", O::done}}},
        });
}

// The target frozen right after it staged the task, past the time the stage step is waited for,
// then continued: the move fails at that step with the task back on the source and an error that
// names how to finish; the target's staged copy goes once it answers again, so each node holds
// the task exactly once, and a new move of it goes through.
TEST_F(TaskMoveE2e, ATargetFrozenPastTheStageDeadlineKeepsNoCopyAndTheErrorSaysHowToFinish) {
    const Uuid id = create_task_with_history(0, "frozen-past-stage");
    node(1).process->stop();
    restart(1, "", "stage");
    const Uuid op = Uuid::new_v4();
    auto mover = start_move("move_task", op, id);
    ASSERT_TRUE(wait_until([&] { return frozen(1); }, 90s)) << node(1).process->stderr_text();
    const auto failed = move_reply(*mover);
    node(1).process->signal(SIGCONT);
    ASSERT_EQ(type_of(failed), "task_move_failed") << text_of(failed);
    const std::string message = message_of(failed);
    EXPECT_EQ(message.rfind("destination rejected task move; source restored", 0), 0u) << message;
    EXPECT_NE(message.find("abort_task_move"), std::string::npos) << message;
    EXPECT_NE(message.find(op.to_string()), std::string::npos) << message;
    auto on_a = task_on(0, id);
    ASSERT_TRUE(on_a);
    EXPECT_EQ(status_of(*on_a), "pending");

    ASSERT_TRUE(cluster_->wait_linked());
    EXPECT_TRUE(wait_until([&] { return holders(id) == std::vector<std::string>{node(0).id.to_string()}; }, 60s))
        << "the target kept its staged copy";
    EXPECT_EQ(edit_on(0, "rename", id, "frozen-past-stage-renamed").first, "task_updated");
    restart_with_crash_point(1, "");
    auto moved = send_move("move_task", Uuid::new_v4(), id);
    EXPECT_EQ(type_of(moved), "task_moved") << text_of(moved);
    EXPECT_EQ(holders(id), std::vector<std::string>{node(1).id.to_string()});
}

// The target frozen right after it staged the task, and the source frozen too before the move
// gives the stage up: the undoing of the stage finds the source unanswering. The source never
// committed, and the error says it holds the task; once both answer again the source has it back
// and the target's staged copy goes, so that the task is held once, as pending.
TEST_F(TaskMoveE2e, AFailedStageWhoseSourceDidNotAnswerLeavesOneCopyOnceBothAreBack) {
    const Uuid id = create_task_with_history(0, "unanswered-undo");
    node(1).process->stop();
    restart(1, "", "stage");
    const Uuid op = Uuid::new_v4();
    auto mover = start_move("move_task", op, id);
    ASSERT_TRUE(wait_until([&] { return frozen(1); }, 90s)) << node(1).process->stderr_text();
    node(0).process->signal(SIGSTOP);
    const auto failed = move_reply(*mover);
    node(0).process->signal(SIGCONT);
    node(1).process->signal(SIGCONT);
    ASSERT_EQ(type_of(failed), "task_move_failed") << text_of(failed);
    const std::string message = message_of(failed);
    EXPECT_EQ(message.rfind("destination rejected task move; the source holds the task", 0), 0u) << message;
    EXPECT_NE(message.find(op.to_string()), std::string::npos) << message;

    ASSERT_TRUE(cluster_->wait_linked());
    EXPECT_TRUE(wait_until([&] { return holders(id) == std::vector<std::string>{node(0).id.to_string()}; }, 60s))
        << "a copy is held twice";
    auto on_a = task_on(0, id);
    ASSERT_TRUE(on_a);
    EXPECT_EQ(status_of(*on_a), "pending");
    EXPECT_EQ(edit_on(0, "rename", id, "unanswered-undo-renamed").first, "task_updated");
    restart_with_crash_point(1, "");
}

// The target killed once the source has committed, and down past the time its activation is
// waited for: the move fails, saying the source has committed, and once the target is back it
// activates its staged copy with no retry of the move, so that the task is held once, pending,
// on the target.
TEST_F(TaskMoveE2e, ATargetKilledAfterTheCommitGetsTheTaskOnceItIsBackWithoutARetry) {
    const Uuid id = create_task_with_history(0, "killed-after-commit");
    node(0).process->stop();
    restart(0, "", "commit_source");
    const Uuid op = Uuid::new_v4();
    auto mover = start_move("move_task", op, id);
    ASSERT_TRUE(wait_until([&] { return frozen(0); }, 90s)) << node(0).process->stderr_text();
    node(1).process->signal(SIGKILL);
    ASSERT_EQ(node(1).process->wait_exit(90s), 128 + SIGKILL);
    node(0).process->signal(SIGCONT);
    const auto failed = move_reply(*mover);
    ASSERT_EQ(type_of(failed), "task_move_failed") << text_of(failed);
    const std::string message = message_of(failed);
    EXPECT_NE(message.find("the source has committed"), std::string::npos) << message;
    EXPECT_NE(message.find(op.to_string()), std::string::npos) << message;

    restart(1, "");
    EXPECT_TRUE(wait_until(
        [&] {
            auto on_b = task_on(1, id);
            return on_b && status_of(*on_b) == "pending";
        },
        90s))
        << "the target's staged copy was never activated";
    EXPECT_EQ(holders(id), std::vector<std::string>{node(1).id.to_string()});
    restart_with_crash_point(0, "");
}

// The target frozen before the move is sent (a laptop whose lid closes) and woken 35 s later,
// past the time the stage step is waited for. The mover finds the freeze before the prepare
// answers (the stage then finds no link), before the stage (sent on the link that still stands,
// it waits unread at the frozen target), or during the stage (the target froze halfway through
// it). The source never committed: the move fails with an error that says the source has the
// task back, and within moments of the target's link coming back the source holds it, pending,
// and the target nothing, also once it has read what was on its way; a new move of it goes
// through.
TEST_F(TaskMoveE2e, ATargetAsleepBeforeTheMoveLeavesOnePendingCopyOnTheSource) {
    for (const std::string found : {"before the prepare answer", "before the stage", "during the stage"}) {
        SCOPED_TRACE("the freeze found " + found);
        const std::string name = "asleep-" + std::to_string(found.size());
        const Uuid id = create_task_with_history(0, name);
        TempDir scratch;
        const auto go_on = scratch.path() / "go-on";
        node(1).process->stop();
        if (found == "during the stage") {
            cluster_->start(1, {{"VELKD_TEST_MOVE_STAGE_WAITS_FOR", go_on.string()},
                                {"SPDLOG_LEVEL", "info,velk_daemon::tasks::move=debug"}});
        } else {
            cluster_->start(1, {{"VELKD_TEST_MOVE_STAGE_WAITS_FOR", ""}, {"SPDLOG_LEVEL", ""}});
        }
        ASSERT_TRUE(cluster_->wait_healthy(1));
        ASSERT_TRUE(cluster_->wait_linked());
        const Uuid op = Uuid::new_v4();
        const auto mover_log = node(2).process->stderr_text().size();
        const std::string dead = "closing it as dead peer=" + node(1).id.to_string();
        auto found_dead = [&] { return node(2).process->stderr_text().find(dead, mover_log) != std::string::npos; };
        std::unique_ptr<TypedClient> mover;
        if (found == "during the stage") {
            mover = start_move("move_task", op, id);
            ASSERT_TRUE(logged(1, "task move staged in the journal operation_id=" + op.to_string()));
        }
        node(1).process->signal(SIGSTOP);
        const auto frozen_at = std::chrono::steady_clock::now();
        if (found == "during the stage") write_file(go_on, "\n");
        if (found == "before the prepare answer") {
            ASSERT_TRUE(wait_until(found_dead, 60s));
        }
        if (!mover) mover = start_move("move_task", op, id);
        const auto failed = move_reply(*mover);
        // Asleep for 35 s, whatever the move did meanwhile.
        wait_until([&] { return std::chrono::steady_clock::now() - frozen_at >= 35s; }, 60s);
        node(1).process->signal(SIGCONT);
        ASSERT_EQ(type_of(failed), "task_move_failed") << text_of(failed);
        const std::string message = message_of(failed);
        EXPECT_EQ(message.rfind("destination rejected task move; source restored", 0), 0u) << message;
        EXPECT_NE(message.find(op.to_string()), std::string::npos) << message;
        auto on_a = task_on(0, id);
        ASSERT_TRUE(on_a);
        EXPECT_EQ(status_of(*on_a), "pending");

        ASSERT_TRUE(cluster_->wait_linked());
        // The target may read the stage that waited for it before or after the mover's undoing
        // reaches it; once that is answered, neither order leaves it anything.
        EXPECT_TRUE(logged(2, "task move target cleaned up after its failed stage operation_id=" + op.to_string()));
        EXPECT_TRUE(wait_until([&] { return holders(id) == std::vector<std::string>{node(0).id.to_string()}; }, 60s))
            << "held by " << testing::PrintToString(holders(id));
        on_a = task_on(0, id);
        ASSERT_TRUE(on_a);
        EXPECT_EQ(status_of(*on_a), "pending");
        EXPECT_EQ(edit_on(0, "rename", id, name + "-renamed").first, "task_updated");
        // A copy the target stored once it read the stage after all would refuse this move.
        auto moved = send_move("move_task", Uuid::new_v4(), id);
        EXPECT_EQ(type_of(moved), "task_moved") << text_of(moved);
        EXPECT_EQ(holders(id), std::vector<std::string>{node(1).id.to_string()});
        auto on_b = task_on(1, id);
        ASSERT_TRUE(on_b);
        EXPECT_EQ(status_of(*on_b), "pending");
        EXPECT_EQ(on_b->name.value_or(""), name + "-renamed");
    }
    restart_with_crash_point(1, "");
}

// A move sent again under its operation id while its first stage still runs on the target (a
// client that lost its answer and retries): the target carries out the second stage once the
// first is over. Run beside it, the second found the first's journal row and the move went on to
// the end, and the first stage's copy, stored after that, left the moved task parked for good.
TEST_F(TaskMoveE2e, AMoveRetriedWhileItsStageRunsOnTheTargetWaitsForThatStage) {
    const Uuid id = create_task_with_history(0, "retried-while-staged");
    TempDir scratch;
    const auto go_on = scratch.path() / "go-on";
    node(1).process->stop();
    cluster_->start(1, {{"VELKD_TEST_MOVE_STAGE_WAITS_FOR", go_on.string()},
                        {"SPDLOG_LEVEL", "info,velk_daemon::tasks::move=debug"}});
    ASSERT_TRUE(cluster_->wait_healthy(1));
    ASSERT_TRUE(cluster_->wait_linked());
    const Uuid op = Uuid::new_v4();
    auto first = start_move("move_task", op, id);
    ASSERT_TRUE(logged(1, "task move staged in the journal operation_id=" + op.to_string()));
    auto retry = start_move("move_task", op, id);
    const std::string waits =
        "task move step waits for the step of its operation that runs here operation_id=" + op.to_string();
    ASSERT_TRUE(wait_until(
        [&] {
            return node(1).process->stderr_text().find(waits) != std::string::npos ||
                   retry->count(K::TaskMoved) + retry->count(K::TaskMoveFailed) > 0;
        },
        60s));
    write_file(go_on, "\n");
    for (auto* mover : {first.get(), retry.get()}) {
        const auto outcome = move_reply(*mover);
        EXPECT_EQ(type_of(outcome), "task_moved") << text_of(outcome);
    }
    EXPECT_EQ(holders(id), std::vector<std::string>{node(1).id.to_string()});
    auto copy = task_on(1, id);
    ASSERT_TRUE(copy);
    EXPECT_EQ(status_of(*copy), "pending");
    EXPECT_EQ(edit_on(1, "rename", id, "retried-while-staged-after").first, "task_updated");
    restart_with_crash_point(1, "");
}

// Either node frozen right after a step's writes, long enough for its links to be closed as
// dead, then continued: the move goes on from there. Only the node that still answers is asked
// while the other is frozen.
TEST_F(TaskMoveE2e, FreezingEitherNodeAtAnyStepKeepsEveryEdit) {
    using O = Outcome;
    const Edit b_done{1, "rename", O::done};
    interrupt_moves(Stop::freeze,
                    {
                        {0, "prepare", true, {{1, "rename", O::absent}}, {b_done}},
                        {1, "stage", true, {{0, "rename", O::held}, {0, "delete", O::held}}, {b_done}},
                        {0,
                         "commit_source",
                         true,
                         {{1, "rename", O::held}, {1, "delete", O::held}, {1, "clear_task_runs", O::held}},
                         {b_done}},
                        {1, "activate_target", true, {{0, "rename", O::absent}}, {{1, "delete", O::done}}},
                        {0, "finalize_source", true, {b_done}, {b_done}},
                    });
}
}  // namespace
}  // namespace velk::test
