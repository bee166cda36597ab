// Linked into velkd-testing: the daemon with the seams the tests set in its environment.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>

#include "util/test_hooks.hpp"

namespace velk::test_hooks {
namespace {

// A seam is set when its variable holds text; an empty one counts as unset.
std::optional<std::string> env_text(const char* name) {
    // getenv gives null for an unset variable, so the pointer is tested before its first character
    // is read.
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::optional<long> env_positive(const char* name) {
    const auto text = env_text(name);
    if (!text) return std::nullopt;
    // strtol stops at the first character that is no digit: "20ms" counts as 20, while "abc" gives
    // 0 and so reads as unset, like zero and negative numbers.
    const long value = std::strtol(text->c_str(), nullptr, 10);
    return value > 0 ? std::optional(value) : std::nullopt;
}

std::optional<int> env_bytes(const char* name) {
    const auto bytes = env_positive(name);
    // The cap comes before the narrowing cast: with a 64-bit long, 5000000000 becomes 1073741824
    // instead of overflowing an int.
    return bytes ? std::optional(static_cast<int>(std::min(*bytes, long{1} << 30))) : std::nullopt;
}

}  // namespace

std::optional<std::string> trust_roots_file() { return env_text("VELKD_TEST_TRUST_ROOTS"); }

// Once a process: a step sent again after the stop is carried out as any other.
int signal_after_move_step(std::string_view step) {
    static std::atomic<bool> stopped{false};
    const char* kill_at = std::getenv("VELKD_TEST_KILL_AFTER_MOVE_STEP");
    const char* freeze_at = std::getenv("VELKD_TEST_FREEZE_AFTER_MOVE_STEP");
    // If both variables name this step, the kill wins. The signal is only returned here; raising
    // it is left to the caller.
    const int sig = kill_at && step == kill_at ? SIGKILL : freeze_at && step == freeze_at ? SIGSTOP : 0;
    // The flag is touched only when a signal is due, so steps that don't match leave it unspent.
    // The atomic exchange lets a single caller have the signal even if two threads arrive
    // together.
    return sig && !stopped.exchange(true) ? sig : 0;
}

bool clear_runs_waits_for_move() {
    // Whatever text is set turns this on, "0" included; only an unset or empty variable turns it
    // off. The other on/off seams here read theirs the same way.
    const char* wait = std::getenv("VELKD_TEST_CLEAR_RUNS_WAITS_FOR_MOVE");
    return wait && *wait;
}

bool finish_run_waits_for_move() {
    const char* wait = std::getenv("VELKD_TEST_FINISH_RUN_WAITS_FOR_MOVE");
    return wait && *wait;
}

bool delete_task_waits_for_move() {
    const char* wait = std::getenv("VELKD_TEST_DELETE_WAITS_FOR_MOVE");
    return wait && *wait;
}

bool stop_after_journal_write(int writes) {
    const char* at = std::getenv("VELK_MIGRATION_CRASH_AFTER_WRITES");
    // Compared as text, so "3" matches the third count while "03" does not.
    return at && std::to_string(writes) == at;
}

// "<name>", or "<name>:<file>" to stop only once that file exists.
bool stop_while_replacing(std::string_view file_name) {
    const char* value = std::getenv("VELKD_TEST_STOP_WHILE_REPLACING");
    if (!value) return false;
    const std::string_view text = value;
    // The first colon splits the value, so the path itself may hold more of them: "a:/tmp/x:y" is
    // the name "a" and the file "/tmp/x:y". Without a colon, substr takes the whole text as the
    // name.
    const auto colon = text.find(':');
    if (text.substr(0, colon) != file_name) return false;
    // The file is looked for afresh on each call, so the answer can turn true while the process
    // runs. The view is copied to a string because access needs a terminated one.
    return colon == std::string_view::npos || ::access(std::string(text.substr(colon + 1)).c_str(), F_OK) == 0;
}

bool hold_removal_mark_saves() {
    const char* hold = std::getenv("VELKD_TEST_HOLD_REMOVAL_MARK_SAVES");
    return hold && *hold;
}

std::optional<long> scheduler_tick_ms() { return env_positive("VELKD_TEST_SCHEDULER_TICK_MS"); }

// Like its siblings below, this just hands over the text of the variable; it neither checks the
// file nor waits for it.
std::optional<std::string> exe_digest_waits_for_file() { return env_text("VELKD_TEST_EXE_DIGEST_WAITS_FOR"); }

std::optional<std::string> project_delete_waits_for_file() { return env_text("VELKD_TEST_PROJECT_DELETE_WAITS_FOR"); }

std::optional<std::string> project_store_waits_for_file() { return env_text("VELKD_TEST_PROJECT_STORE_WAITS_FOR"); }

std::optional<std::string> project_stored_waits_for_file() { return env_text("VELKD_TEST_PROJECT_STORED_WAITS_FOR"); }

std::optional<std::string> team_stored_waits_for_file() { return env_text("VELKD_TEST_TEAM_STORED_WAITS_FOR"); }

std::optional<std::string> project_restore_waits_for_file() { return env_text("VELKD_TEST_PROJECT_RESTORE_WAITS_FOR"); }

std::optional<std::string> chat_delete_waits_for_file() { return env_text("VELKD_TEST_CHAT_DELETE_WAITS_FOR"); }
std::optional<std::string> chat_copy_waits_for_file() { return env_text("VELKD_TEST_CHAT_COPY_WAITS_FOR"); }

std::optional<std::string> ssh_save_waits_for_file() { return env_text("VELKD_TEST_SSH_SAVE_WAITS_FOR"); }

std::optional<std::string> peer_change_waits_for_file() { return env_text("VELKD_TEST_PEER_CHANGE_WAITS_FOR"); }

std::optional<std::string> session_news_waits_for_file() { return env_text("VELKD_TEST_SESSION_NEWS_WAITS_FOR"); }
// Only the first stage of a process waits: one sent after it is carried out meanwhile.
std::optional<std::string> move_stage_waits_for_file() {
    static std::atomic<bool> asked{false};
    // The first call spends the flag whether or not the variable is set, unlike
    // signal_after_move_step, which spends its own only on a match.
    if (asked.exchange(true)) return std::nullopt;
    return env_text("VELKD_TEST_MOVE_STAGE_WAITS_FOR");
}

std::optional<std::string> snapshot_waits_for_file() { return env_text("VELKD_TEST_SNAPSHOT_WAITS_FOR"); }

std::optional<std::string> dialled_link_waits_for_file() { return env_text("VELKD_TEST_DIALLED_LINK_WAITS_FOR"); }

std::optional<std::size_t> peer_queue_capacity() {
    const auto frames = env_positive("VELKD_TEST_PEER_QUEUE_CAPACITY");
    // env_positive has already dropped zero and negative values, so the cast cannot wrap round to
    // a huge capacity.
    return frames ? std::optional(static_cast<std::size_t>(*frames)) : std::nullopt;
}

std::optional<int> peer_send_buffer() { return env_bytes("VELKD_TEST_PEER_SEND_BUFFER"); }
std::optional<int> peer_receive_buffer() { return env_bytes("VELKD_TEST_PEER_RECEIVE_BUFFER"); }

std::optional<std::size_t> forwards_in_flight() {
    const auto requests = env_positive("VELKD_TEST_FORWARDS_IN_FLIGHT");
    return requests ? std::optional(static_cast<std::size_t>(*requests)) : std::nullopt;
}

std::optional<std::chrono::milliseconds> forward_timeout() {
    const auto ms = env_positive("VELKD_TEST_FORWARD_TIMEOUT_MS");
    // A value of 0 yields no override rather than a timeout of no length.
    return ms ? std::optional(std::chrono::milliseconds(*ms)) : std::nullopt;
}

}  // namespace velk::test_hooks
