// Driving a task's move from the client's node: prepare on the source, stage on the target,
// commit on the source, activate on the target, finalize on the source. Each step is sent to its
// node (or run here when it is this node) and judged by its one reply; only a refused stage is
// rolled back, since after the commit both journals hold what a retry needs.
#include <algorithm>
#include <functional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/forward.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/route_replies.hpp"
#include "daemon/tasks/scheduler.hpp"
#include "daemon/tasks/task_move_steps.hpp"
#include "util/path_text.hpp"
#include "wire/messages.hpp"

namespace velk::tasks {

namespace asio = boost::asio;
namespace sm = wire::server_message;
namespace cm = wire::client_message;
namespace step = wire::task_move_step;
using Phase = wire::TaskMovePhase;

namespace {

constexpr std::chrono::milliseconds kRelinkPoll{100};

std::string trim_copy(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// The text that stands for a reply that is not the one expected.
std::string reply_text(const wire::ServerMessage& reply,
                       std::string_view unexpected = "unexpected task move response: ") {
    if (const auto* e = reply.get_if<sm::Error>()) return e->message;
    if (const auto* f = reply.get_if<sm::TaskMoveFailed>()) return f->message;
    return std::string(unexpected) + wire::debug_text(reply);
}

// Whether `node` is this one, a cluster node with members linked now or none.
bool is_here(const ClusterLink& cluster, const Uuid& node) {
    return !cluster.node_id().is_nil() && node == cluster.node_id();
}

// Waits a poll first: a send that fails at once on a link still listed as connected (one that is
// closing) would otherwise be tried again without a pause until the deadline.
asio::awaitable<bool> relinked(Lasting<ClusterLink> cluster, Uuid node,
                               std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        if (std::chrono::steady_clock::now() + kRelinkPoll >= deadline) co_return false;
        pause.expires_after(kRelinkPoll);
        co_await pause.async_wait(asio::use_awaitable);
        const auto peers = cluster->connected_peers();
        if (std::find(peers.begin(), peers.end(), node) != peers.end()) co_return true;
    }
}

asio::awaitable<wire::ServerMessage> send_step(TaskNeeds state, std::shared_ptr<Scheduler> scheduler, Uuid node,
                                               wire::TaskMoveStep st) {
    auto& cluster = *state.cluster;
    // A step of this node's runs here whether or not a member is linked now: the undoing of a
    // move whose target went out of reach was refused as needing a cluster when no other link
    // stood, and left the task parked on its source for good.
    if (is_here(cluster, node)) {
        if (!scheduler) co_return sm::Error{"the task scheduler is not running"};
        auto here = co_await apply_task_move_step(scheduler, std::move(st));
        if (here.empty()) co_return sm::Error{"task move step returned no response"};
        co_return here.front();
    }
    if (!cluster.is_clustered()) {
        Uuid op, task;
        if (const auto* p = st.get_if<step::Prepare>())
            op = p->operation_id, task = p->task_id;
        else if (const auto* s = st.get_if<step::Stage>())
            op = s->bundle.operation_id, task = s->bundle.task.id;
        co_return sm::TaskMoveFailed{op, task, "task moves require a cluster", false};
    }
    const wire::ClientMessage request(cm::TaskMoveStep{std::move(st)});
    const auto deadline = std::chrono::steady_clock::now() + rpc::kForwardTimeout;
    auto outcome = co_await rpc::forward(cluster, node, request);
    // A step whose link ended before its answer came is sent again on its node's next link, within
    // the step's time-out: a node stalled past the link's liveness limit (a few seconds) carries the
    // step out and answers on a link that is gone, and each step replays safely under its operation
    // id, as a retry of the move does.
    // A link closed as dead for the node's silence fails the step as timed out, early: it too is
    // sent again while the step's own time is not up.
    // From then on, whatever keeps the node out of reach (its spare link going the same way, a
    // send that found the link closing) is waited out the same way.
    if (outcome.link_ended) {
        while (outcome.failure == rpc::Forwarded::Failure::unreachable ||
               outcome.failure == rpc::Forwarded::Failure::not_connected) {
            const bool back = co_await relinked(cluster, node, deadline);
            if (!back) break;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            outcome = co_await rpc::forward(cluster, node, request, left);
        }
    }
    auto replies = rpc::forwarded_replies(rpc::ReplyFamily::task, request, node, std::move(outcome));
    if (replies.empty()) co_return sm::Error{"task move step returned no response"};
    co_return std::move(replies.front());
}

bool accepted(const wire::ServerMessage& reply, std::initializer_list<Phase> phases, bool needs_bundle = false,
              bool needs_task = false) {
    const auto* r = reply.get_if<sm::TaskMoveStepResult>();
    if (!r) return false;
    if (needs_bundle && !r->bundle) return false;
    if (needs_task && !r->task) return false;
    if (r->phase == Phase::Complete) return true;
    for (auto p : phases)
        if (r->phase == p) return true;
    return false;
}

bool abort_reply_is_clean(const wire::ServerMessage& reply) {
    if (reply.get_if<sm::TaskMoveAborted>()) return true;
    const auto* f = reply.get_if<sm::TaskMoveFailed>();
    return f && f->message.find("not found") != std::string::npos;
}

sm::TaskMoveFailed failed(const Uuid& op, const Uuid& task, std::string message, bool recoverable) {
    return sm::TaskMoveFailed{op, task, std::move(message), recoverable};
}

// How long a node that did not answer the undoing of a failed stage is asked again, and the
// pause after an attempt that found it linked but got no answer.
constexpr std::chrono::minutes kSettleWindow{10};
constexpr std::chrono::seconds kSettlePause{1};

// `st` sent to `node` until it answers as `answered` says: each time the node is linked (looked at
// every poll, so an attempt follows within moments of its link coming back); a step of this node
// is run once. Nothing once the window is over.
asio::awaitable<std::optional<wire::ServerMessage>> step_when_linked(
    TaskNeeds state, std::shared_ptr<Scheduler> scheduler, Uuid node, wire::TaskMoveStep st,
    std::function<bool(const wire::ServerMessage&)> answered, std::chrono::steady_clock::time_point until) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const bool here = is_here(*state.cluster, node);
    for (;;) {
        bool linked = here;
        if (!linked) linked = co_await relinked(*state.cluster, node, until);
        if (!linked) break;
        auto reply = co_await send_step(state, scheduler, node, st);
        if (here || answered(reply)) co_return reply;
        pause.expires_after(kSettlePause);
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return std::nullopt;
}

// The abort of `op`, sent to `node` until it answers.
asio::awaitable<std::optional<wire::ServerMessage>> abort_when_linked(TaskNeeds state,
                                                                      std::shared_ptr<Scheduler> scheduler, Uuid op,
                                                                      Uuid node, std::string reason,
                                                                      std::chrono::steady_clock::time_point until) {
    return step_when_linked(
        std::move(state), std::move(scheduler), node, wire::TaskMoveStep(step::Abort{op, std::move(reason)}),
        [](const wire::ServerMessage& r) { return r.get_if<sm::TaskMoveAborted>() || r.get_if<sm::TaskMoveFailed>(); },
        until);
}

// A stage that failed with a node that did not answer its undoing (frozen, cut off, gone): the
// source, which never committed, is asked until it has the task back, and then the target until it
// drops what it staged, so that the task is held once, within moments of each answering again. A
// refusal ends the attempts (its error says how to finish).
asio::awaitable<void> settle_failed_stage(TaskNeeds state, std::shared_ptr<Scheduler> scheduler, Uuid op, Uuid source,
                                          Uuid target, std::string reason, bool source_restored) {
    const auto until = std::chrono::steady_clock::now() + kSettleWindow;
    if (!source_restored) {
        auto reply = co_await abort_when_linked(state, scheduler, op, source, reason, until);
        if (!reply) {
            log::warn(log_target::tasks_move, "task move source did not answer the undoing of its failed stage",
                      {{"operation_id", op.to_string()}, {"source", source.to_string()}});
            co_return;
        }
        if (!reply->get_if<sm::TaskMoveAborted>()) {
            log::warn(
                log_target::tasks_move, "task move source refused the undoing of its failed stage",
                {{"operation_id", op.to_string()}, {"source", source.to_string()}, {"error", reply_text(*reply)}});
            co_return;
        }
        log::info(log_target::tasks_move, "task move source restored after its failed stage",
                  {{"operation_id", op.to_string()}, {"source", source.to_string()}});
    }
    auto reply = co_await abort_when_linked(state, scheduler, op, target, reason, until);
    if (!reply) {
        log::warn(log_target::tasks_move, "task move target did not answer the cleanup of its failed stage",
                  {{"operation_id", op.to_string()}, {"target", target.to_string()}});
    } else if (abort_reply_is_clean(*reply)) {
        log::info(log_target::tasks_move, "task move target cleaned up after its failed stage",
                  {{"operation_id", op.to_string()}, {"target", target.to_string()}});
    } else {
        log::warn(log_target::tasks_move, "task move target refused the cleanup of its failed stage",
                  {{"operation_id", op.to_string()}, {"target", target.to_string()}, {"error", reply_text(*reply)}});
    }
}

// A move committed on its source whose activation went unanswered (the target killed, frozen or cut
// off): the source holds the task no more, so the target is asked to activate its staged copy each
// time it is linked until it answers, and the source's journal is closed after it. The task is
// then held once, by the target, within moments of it answering again, with no retry of the move.
asio::awaitable<void> settle_committed(TaskNeeds state, std::shared_ptr<Scheduler> scheduler, Uuid op, Uuid source,
                                       Uuid target) {
    const auto until = std::chrono::steady_clock::now() + kSettleWindow;
    wire::TaskMoveStep activate(step::ActivateTarget{op});
    const auto answered = [](const wire::ServerMessage& r) {
        return accepted(r, {Phase::Activated}) || r.get_if<sm::TaskMoveFailed>();
    };
    auto reply = co_await step_when_linked(state, scheduler, target, std::move(activate), answered, until);
    if (!reply || !accepted(*reply, {Phase::Activated})) {
        log::warn(log_target::tasks_move, "task move target did not activate its committed move",
                  {{"operation_id", op.to_string()},
                   {"target", target.to_string()},
                   {"error", reply ? reply_text(*reply) : std::string("no answer")}});
        co_return;
    }
    log::info(log_target::tasks_move, "task move target activated after its step went unanswered",
              {{"operation_id", op.to_string()}, {"target", target.to_string()}});
    wire::TaskMoveStep finalize(step::FinalizeSource{op});
    co_await send_step(state, scheduler, source, std::move(finalize));
}

}  // namespace

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::MoveTask>> move_task(TaskNeeds state,
                                                                                  std::shared_ptr<Scheduler> scheduler,
                                                                                  cm::MoveTask req) {
    const Uuid op = req.operation_id;
    const Uuid task = req.task_id;
    const auto source = Uuid::try_parse(req.source_node_id);
    if (!source) co_return failed(op, task, "invalid source node UUID", false);
    const auto target = Uuid::try_parse(req.target_node_id);
    if (!target) co_return failed(op, task, "invalid target node UUID", false);
    if (*source == *target) co_return failed(op, task, "source and target nodes must differ", false);
    if (trim_copy(req.destination_working_dir).empty())
        co_return failed(op, task, "destination working directory is required", false);
    if (has_nul(req.destination_working_dir)) co_return failed(op, task, std::string(kPathWithNul), false);
    if (!state.cluster->is_clustered()) co_return failed(op, task, "task moves require a cluster", false);

    wire::TaskMoveStep prepare(
        step::Prepare{op, task, *source, *target, req.destination_project_id, req.destination_working_dir});
    auto prepared = co_await send_step(state, scheduler, *source, std::move(prepare));
    if (!accepted(prepared, {Phase::Prepared}, true)) {
        // The source says whether a retry can mend its refusal; any other answer (a forward that
        // failed, say) can be.
        const auto* refused = prepared.get_if<sm::TaskMoveFailed>();
        co_return failed(op, task, reply_text(prepared), !refused || refused->recoverable);
    }
    auto bundle = *prepared.get_if<sm::TaskMoveStepResult>()->bundle;

    wire::TaskMoveStep stage(step::Stage{bundle});
    auto staged = co_await send_step(state, scheduler, *target, std::move(stage));
    if (!accepted(staged, {Phase::Staged})) {
        const std::string reason = reply_text(staged, "unexpected staging response: ");
        wire::TaskMoveStep abort_source(step::Abort{op, reason});
        auto source_abort = co_await send_step(state, scheduler, *source, std::move(abort_source));
        const bool restored = source_abort.get_if<sm::TaskMoveAborted>() != nullptr;
        // Refused, the source says why (it committed under a retry of the move, say); unanswered,
        // it still holds the task, which this move never asked it to commit.
        const bool unanswered = !restored && !source_abort.get_if<sm::TaskMoveFailed>();
        bool cleaned = false;
        if (restored) {
            wire::TaskMoveStep abort_target(step::Abort{op, reason});
            auto target_abort = co_await send_step(state, scheduler, *target, std::move(abort_target));
            cleaned = abort_reply_is_clean(target_abort);
        }
        std::string message;
        if (restored && cleaned)
            message = "destination rejected task move; source restored: " + reason;
        else if (restored)
            message = "destination rejected task move; source restored but target cleanup must be retried: " + reason +
                      " (it is retried as the target answers; abort_task_move with operation id " + op.to_string() +
                      " finishes it now)";
        else if (unanswered)
            message =
                "destination rejected task move; the source holds the task and has it back as soon as it "
                "answers, and the target's staged copy goes after it: " +
                reason +
                " (abort_task_move with "
                "operation id " +
                op.to_string() + " finishes it now)";
        else
            message = "destination rejected task move but source may have committed; target preserved for recovery: " +
                      reason + " (move_task with operation id " + op.to_string() +
                      " resumes it; abort_task_move with it undoes it while the source has not committed)";
        if ((restored && !cleaned) || unanswered)
            state.tasks->spawn(co_await asio::this_coro::executor,
                               settle_failed_stage(state, scheduler, op, *source, *target, reason, restored),
                               TaskScope::Work::request);
        co_return failed(op, task, message, !(restored && cleaned));
    }

    wire::TaskMoveStep commit(step::CommitSource{op});
    auto committed = co_await send_step(state, scheduler, *source, std::move(commit));
    if (!accepted(committed, {Phase::SourceCommitted})) co_return failed(op, task, reply_text(committed), true);

    wire::TaskMoveStep activate(step::ActivateTarget{op});
    auto activated = co_await send_step(state, scheduler, *target, std::move(activate));
    if (!accepted(activated, {Phase::Activated}, false, true)) {
        if (activated.get_if<sm::TaskMoveFailed>()) co_return failed(op, task, reply_text(activated), true);
        state.tasks->spawn(co_await asio::this_coro::executor, settle_committed(state, scheduler, op, *source, *target),
                           TaskScope::Work::request);
        co_return failed(op, task,
                         reply_text(activated) +
                             " (the source has committed: the target activates the task as soon as it answers; "
                             "move_task with operation id " +
                             op.to_string() + " finishes it now)",
                         true);
    }

    // The target holds the task now; the source's journal is closed best effort.
    wire::TaskMoveStep finalize(step::FinalizeSource{op});
    co_await send_step(state, scheduler, *source, std::move(finalize));
    co_return sm::TaskMoved{op, *activated.get_if<sm::TaskMoveStepResult>()->task};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::AbortTaskMove>> abort_task_move(
    TaskNeeds state, std::shared_ptr<Scheduler> scheduler, cm::AbortTaskMove req) {
    const Uuid op = req.operation_id;
    const auto source = Uuid::try_parse(req.source_node_id);
    const auto target = Uuid::try_parse(req.target_node_id);
    if (!source || !target) co_return failed(op, Uuid{}, "invalid source or target node UUID", false);
    const std::string reason = "aborted explicitly by client";
    wire::TaskMoveStep abort_source(step::Abort{op, reason});
    auto at_source = co_await send_step(state, scheduler, *source, std::move(abort_source));
    const auto* aborted = at_source.get_if<sm::TaskMoveAborted>();
    if (!aborted) co_return failed(op, Uuid{}, reply_text(at_source), true);
    const Uuid task = aborted->task_id;
    wire::TaskMoveStep abort_target(step::Abort{op, reason});
    auto at_target = co_await send_step(state, scheduler, *target, std::move(abort_target));
    if (abort_reply_is_clean(at_target)) co_return sm::TaskMoveAborted{op, task};
    co_return failed(op, task, reply_text(at_target), true);
}

}  // namespace velk::tasks
