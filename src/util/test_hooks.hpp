#pragma once
// Seams the tests need: a process stopped right after a chosen step or write, a clear of runs, a
// delete or the end of a run held until a move meets it, the executable's digest held back, and
// certificates of their own trusted. The shipped daemon has none (these give nothing); the test
// build of the daemon (velkd-testing, tests/) links definitions that read them from its environment.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk::test_hooks {

// A PEM file whose certificates are trusted beside the built-in roots.
std::optional<std::string> trust_roots_file();
// The signal the process sends itself right after the task move step `step` wrote (SIGKILL to
// die there, SIGSTOP to freeze there until continued), or 0.
int signal_after_move_step(std::string_view step);
// Whether a clear of a task's runs that found the task free waits for a move to take it before
// it clears.
bool clear_runs_waits_for_move();
// Whether a delete of a task that found the task free waits, before it takes the task off the
// table, for a move to take the task.
bool delete_task_waits_for_move();
// Whether the end of a task's run, once taken off the runs in flight, waits before it is stored
// until a move has tried the task and let it go.
bool finish_run_waits_for_move();
// Whether the process is to stop (SIGKILL) right after its `writes`-th migration journal write.
bool stop_after_journal_write(int writes);
// Whether the process is to stop (SIGKILL) once it has written the new contents of a file named
// `file_name`, before they take the file's place.
bool stop_while_replacing(std::string_view file_name);
// Whether the cluster's removal marks are never saved apart from the deletions that leave them
// (as if the daemon always stopped first).
bool hold_removal_mark_saves();
// The task scheduler's tick period in milliseconds, in place of its own.
std::optional<long> scheduler_tick_ms();
// A file whose appearance the daemon waits for before it reads its executable to hash it.
std::optional<std::string> exe_digest_waits_for_file();
// A file whose appearance a project deletion waits for once the project has left this node's
// registry, before it answers.
std::optional<std::string> project_delete_waits_for_file();
// A file whose appearance a change of a project made here waits for once the replicated state
// took it, before this node stores it.
std::optional<std::string> project_store_waits_for_file();
// A file whose appearance a change of a project made here waits for once this node stored it,
// before the replicated state takes it.
std::optional<std::string> project_stored_waits_for_file();
// A file whose appearance a change of a team made here waits for once this node stored it,
// before the replicated state takes it.
std::optional<std::string> team_stored_waits_for_file();
// A file whose appearance a chat deletion waits for once the chat has left this node's database,
// before the cluster is told.
std::optional<std::string> chat_delete_waits_for_file();
// A file whose appearance an SSH connection or credential saved here waits for once its row is
// written, before the cluster is told.
std::optional<std::string> ssh_save_waits_for_file();
// A file whose appearance the start waits for once the projects are read from the database,
// before they are put in the registry.
std::optional<std::string> project_restore_waits_for_file();
// A file whose appearance the storing of a peer's copy of a chat waits for, before its files are
// written.
std::optional<std::string> chat_copy_waits_for_file();
// A file whose appearance a change a peer sent waits for, in its turn on the peer's link, before
// this node stores it.
std::optional<std::string> peer_change_waits_for_file();
// A file whose appearance this node's word to its peers of a session's record (its creation or a
// change to it) waits for, while the node's own state has it at once.
std::optional<std::string> session_news_waits_for_file();
// A file whose appearance the first task move stage step of the process waits for once its
// journal row is written, before the staged copy is stored.
std::optional<std::string> move_stage_waits_for_file();
// A file whose appearance a snapshot of the cluster state waits for, once copied, before it is
// sent to its peer.
std::optional<std::string> snapshot_waits_for_file();
// A file whose appearance a dialled peer link waits for, once the peer accepted its hello, before
// it is taken for a link (so that two members' dials of each other cross).
std::optional<std::string> dialled_link_waits_for_file();
// The room of each of a peer link's outbound queues, in place of its own (a queue that fills soon).
std::optional<std::size_t> peer_queue_capacity();
// The kernel's send buffer, and its receive buffer, of each peer link's socket in bytes, held at
// this size and not grown by the kernel (a link whose far end reads nothing fills soon).
std::optional<int> peer_send_buffer();
std::optional<int> peer_receive_buffer();
// How many forwarded requests may wait on one peer's answers at a time, in place of its own.
std::optional<std::size_t> forwards_in_flight();
// The time-out of every request forwarded to a peer, in place of the one it is given.
std::optional<std::chrono::milliseconds> forward_timeout();

}  // namespace velk::test_hooks
