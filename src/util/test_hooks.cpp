/*
 * Gives every test hook a default that changes nothing: false, 0 or an empty optional. A strong
 * definition of the same function elsewhere in the link takes the place of the weak one here, with
 * no registration at run time and no order of calls to keep. The defaults hold no state and read
 * no argument, so they can be called from any thread.
 */
#include "util/test_hooks.hpp"

namespace velk::test_hooks {

// Weak, so that the test build of the same sources can give its own.
__attribute__((weak)) std::optional<std::string> trust_roots_file() { return std::nullopt; }
// 0 is no signal's number, so the caller can tell "send nothing" from a signal to raise. A
// replacement must keep this exact signature and namespace: with another parameter type it would
// be an overload, and this default would stay in use.
__attribute__((weak)) int signal_after_move_step(std::string_view) { return 0; }
__attribute__((weak)) bool clear_runs_waits_for_move() { return false; }
__attribute__((weak)) bool finish_run_waits_for_move() { return false; }
__attribute__((weak)) bool delete_task_waits_for_move() { return false; }
__attribute__((weak)) bool stop_after_journal_write(int) { return false; }
__attribute__((weak)) bool stop_while_replacing(std::string_view) { return false; }
__attribute__((weak)) bool hold_removal_mark_saves() { return false; }
// An empty optional rather than 0, so that "no override" stays apart from a period somebody chose.
__attribute__((weak)) std::optional<long> scheduler_tick_ms() { return std::nullopt; }
// Here and in the hooks like it below, an empty optional means there is no file to wait for.
__attribute__((weak)) std::optional<std::string> exe_digest_waits_for_file() { return std::nullopt; }
__attribute__((weak)) std::optional<std::string> project_delete_waits_for_file() { return std::nullopt; }
__attribute__((weak)) std::optional<std::string> project_store_waits_for_file() { return std::nullopt; }
__attribute__((weak)) std::optional<std::string> project_stored_waits_for_file() { return std::nullopt; }
__attribute__((weak)) std::optional<std::string> team_stored_waits_for_file() { return std::nullopt; }
__attribute__((weak)) std::optional<std::string> peer_change_waits_for_file() { return std::nullopt; }
__attribute__((weak)) std::optional<std::string> session_news_waits_for_file() { return std::nullopt; }
__attribute__((weak)) std::optional<std::string> move_stage_waits_for_file() { return std::nullopt; }
__attribute__((weak)) std::optional<std::string> project_restore_waits_for_file() { return std::nullopt; }
__attribute__((weak)) std::optional<std::string> chat_delete_waits_for_file() { return std::nullopt; }
__attribute__((weak)) std::optional<std::string> chat_copy_waits_for_file() { return std::nullopt; }
__attribute__((weak)) std::optional<std::string> ssh_save_waits_for_file() { return std::nullopt; }
__attribute__((weak)) std::optional<std::string> snapshot_waits_for_file() { return std::nullopt; }
__attribute__((weak)) std::optional<std::string> dialled_link_waits_for_file() { return std::nullopt; }
__attribute__((weak)) std::optional<std::size_t> peer_queue_capacity() { return std::nullopt; }
__attribute__((weak)) std::optional<int> peer_send_buffer() { return std::nullopt; }
__attribute__((weak)) std::optional<int> peer_receive_buffer() { return std::nullopt; }
__attribute__((weak)) std::optional<std::size_t> forwards_in_flight() { return std::nullopt; }
__attribute__((weak)) std::optional<std::chrono::milliseconds> forward_timeout() { return std::nullopt; }

}  // namespace velk::test_hooks
