#pragma once
// A task's move between two nodes: the steps this node carries out (journalled in
// `task_moves`), and the client's MoveTask and AbortTaskMove that drive them on both nodes.

#include <memory>
#include <string>

#include "daemon/tasks/task_needs.hpp"
#include "util/awaitable.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::tasks {

class Scheduler;

// Why a task cannot take part in another move while `operation_id` is unfinished, and what
// finishes that one.
std::string unfinished_move(const Uuid& task_id, const Uuid& operation_id);

// Exactly one reply: the step's result, TaskMoveAborted, or TaskMoveFailed.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TaskMoveStep>> apply_task_move_step(
    std::shared_ptr<Scheduler> scheduler, wire::TaskMoveStep step);
// At start-up: a task whose move is unfinished stays fenced until the move goes on or is undone.
boost::asio::awaitable<void> restore_move_fences(std::shared_ptr<Scheduler> scheduler);

// The five steps from the source to the target, with the rollback of a refused stage; always
// TaskMoved, TaskMoveAborted or TaskMoveFailed.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::MoveTask>> move_task(
    TaskNeeds daemon, std::shared_ptr<Scheduler> scheduler, wire::client_message::MoveTask request);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::AbortTaskMove>> abort_task_move(
    TaskNeeds daemon, std::shared_ptr<Scheduler> scheduler, wire::client_message::AbortTaskMove request);

}  // namespace velk::tasks
