#pragma once
// One live session of this node and the small records that travel on the manager's channels.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/task_scope.hpp"
#include "daemon/pty/pty_backend.hpp"
#include "daemon/sessions/history_line.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "platform/process.hpp"
#include "util/boxed_optional.hpp"
#include "util/error.hpp"
#include "util/small_block_deque.hpp"
#include "util/uuid.hpp"
#include "wire/session.hpp"

namespace velk {
class AsyncSemaphore;
}

namespace velk::wire {
class ServerMessage;
}

namespace velk::sessions {

class AgentBackend;
class AgentUsageCell;
class TurnGate;

using SteadyTime = std::chrono::steady_clock::time_point;

class OutputStore;

// What a LineHistory holds.
struct CapturedLines {
    SmallBlockDeque<HistoryLine> lines;
    // The bytes of the chunks `lines` are pieces of, each chunk counted once.
    std::uint64_t chunk_bytes = 0;
    std::uint64_t last_seq = 0;
    // The position of the first of `lines` among all lines captured, and whether it begins a
    // line of text (nothing before it, or what came before ended with a line feed).
    std::uint64_t first_line = 0;
    bool starts_text_line = true;
    // The session's output in the database; none without a database.
    std::shared_ptr<OutputStore> store;
};

// The newest output lines of a session, filled by its capture task.
class LineHistory {
public:
    // `f` reads what is held, under the lock (it must not wait); its result is returned.
    template <typename F>
    decltype(auto) read(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(std::as_const(held_));
    }
    // The capture took chunk `seq`, whose `lines` are kept.
    void append(const std::vector<HistoryLine>& lines, std::uint64_t seq);
    // The capture took chunk `seq`, a control chunk that leaves no line.
    void passed(std::uint64_t seq) {
        std::lock_guard lock(mutex_);
        held_.last_seq = seq;
    }
    std::uint64_t last_seq() const {
        std::lock_guard lock(mutex_);
        return held_.last_seq;
    }
    std::shared_ptr<OutputStore> store() const {
        std::lock_guard lock(mutex_);
        return held_.store;
    }
    void set_store(std::shared_ptr<OutputStore> store) {
        std::lock_guard lock(mutex_);
        held_.store = std::move(store);
    }

private:
    mutable std::mutex mutex_;
    CapturedLines held_;
};

// The agent's conversation id of a structured session, which its next process resumes.
class ResumeIdCell {
public:
    explicit ResumeIdCell(std::optional<std::string> value = std::nullopt) : value_(std::move(value)) {}
    // Set by the session's creator before the cell is shared: called after each change, so the
    // id is stored when the agent reports it (a revival after a restart resumes it).
    void on_change(std::function<void()> changed) { changed_ = std::move(changed); }

    std::optional<std::string> value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    bool has_value() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }
    // Empties the cell without the change hook: the caller clears what is stored itself.
    void forget() {
        std::lock_guard lock(mutex_);
        value_.reset();
    }
    // Replaces the value; true, after the change hook, when it differs.
    bool replace(std::optional<std::string> next) {
        {
            std::lock_guard lock(mutex_);
            if (value_ == next) return false;
            value_ = std::move(next);
        }
        if (changed_) changed_();
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
    std::function<void()> changed_;
};

// A process of a session has ended. The exit code carries the 32-bit status unchanged.
struct ProcessCompletion {
    Uuid session_id;
    std::optional<std::int32_t> exit_code;
    std::optional<std::uint64_t> generation;  // structured-agent processes only
};

// On the completion broadcast: a process completed, or the session was killed (137).
struct SessionCompletion {
    Uuid session_id;
    std::optional<std::int32_t> exit_code;
};

struct SessionClaimChange {
    Uuid session_id;
    std::optional<std::string> claimed_by;
    std::optional<std::string> claim_id;
};

class CaptureTask;

// What other folders read of a session, taken at one moment.
struct SessionView {
    wire::SessionInfo info;
    std::shared_ptr<AgentBackend> backend;
    bool is_local = true;
    bool exited = false;
    // A structured backend's process or turn runs.
    bool agent_running = false;
    // Its program runs here, or may still be started here.
    bool live_here = false;
    // The agent reported a conversation its next process resumes.
    bool has_resume_id = false;
};

// What a session holds under its lock: its record and the handles of its program.
// Fields that few sessions set are held apart (BoxedOptional): every idle shell pays a pointer
// for each, not its room.
struct SessionState {
    wire::SessionInfo info;
    std::optional<pty::PtyHandle> pty;
    // The structured backend that takes this session's turns, if one runs.
    std::shared_ptr<AgentBackend> backend;
    // Held for one turn's hand-off or launch, and for a context reset.
    std::shared_ptr<TurnGate> turn_gate;
    std::vector<std::string> history_lines;
    std::vector<std::string> extra_args;
    BoxedOptional<std::string> claimed_by_name;
    BoxedOptional<std::string> claimed_by_connection;
    BoxedOptional<std::string> sdk_command;
    std::optional<SteadyTime> exited_at;
    std::uint64_t sdk_generation = 0;
    // The output's last sequence number when the current structured agent process took over.
    std::uint64_t agent_started_seq = 0;
    std::shared_ptr<CaptureTask> capture_task;
    BoxedOptional<pty::EnvMap> env;
    // The chat whose agent this session runs.
    BoxedOptional<Uuid> chat_id;
    // The adopted process as seen at adoption, so a recycled pid is never acted on.
    BoxedOptional<platform::ProcessIdentity> adopted_identity;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    bool is_local = true;
    // A structured session whose agent process may still be started here.
    bool startable = false;
    // Set while a structured backend's process or turn runs (the structured backends fill it).
    bool agent_backend = false;

    void touch();
    // Throws read_only_refusal().
    void check_write_access(const std::string& connection_id) const;
    // "session is read-only for this connection".
    static Error read_only_refusal();
    bool writable_by(const std::string& connection_id) const {
        return claimed_by_connection && *claimed_by_connection == connection_id;
    }
    // The one rule for keystrokes into the terminal, whichever server has them (the typist's
    // connection loop, its input lane, a peer's direct send), in this order: only the connection
    // that holds the claim writes (`read_only`: refused with read_only_refusal()), and only while
    // the terminal runs here (`no_terminal`: the lane's server says why not).
    enum class PtyInput { write, read_only, no_terminal };
    PtyInput pty_input_by(const std::string& connection_id) const {
        if (!writable_by(connection_id)) return PtyInput::read_only;
        return pty ? PtyInput::write : PtyInput::no_terminal;
    }
    bool is_live_here() const;
    // A terminal session of this node whose program has ended (and which is retired).
    bool ended_here() const { return is_local && info.mode == wire::SessionMode::Pty && !pty && exited_at; }
    // Record only.
    wire::SessionSnapshot record_snapshot() const;
};

// The parts a session is made with; each keeps its own lock, so they are reached without the
// session's.
// A session made without an output, a conversation id cell or token counters gets empty ones.
struct SessionParts {
    std::shared_ptr<SessionOutput> output;
    std::shared_ptr<ResumeIdCell> resume_id;
    // Filled by the capture of a session that runs here; none for a copy of a peer's.
    std::shared_ptr<LineHistory> line_history;
    std::shared_ptr<AgentUsageCell> usage;
    // What a session that runs here started beside its program (its output's watchers), part of
    // the table's scope: closed with the session, or at the daemon's stop with the table's. None
    // for a copy of a peer's session or an adopted one.
    std::shared_ptr<TaskScope> tasks;
};

class Session {
public:
    Session(SessionState state, SessionParts parts);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::shared_ptr<SessionOutput>& output() const { return parts_.output; }
    const std::shared_ptr<ResumeIdCell>& resume_id() const { return parts_.resume_id; }
    const std::shared_ptr<LineHistory>& line_history() const { return parts_.line_history; }
    const std::shared_ptr<AgentUsageCell>& usage() const { return parts_.usage; }
    TaskScope* tasks() const { return parts_.tasks.get(); }

    // `fn` runs on the state under the session's lock and returns what it returns: it must not
    // await, nor take the lock of the session table.
    template <typename Fn>
    decltype(auto) read(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(std::as_const(state_));
    }
    template <typename Fn>
    decltype(auto) change(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(state_);
    }

    SessionView view() const;
    wire::SessionInfo info() const;
    std::shared_ptr<const wire::SessionInfo> shared_info() const;
    // Runs `edit` on the record; the record as changed when `edit` says it changed something.
    template <typename Edit>
    std::shared_ptr<const wire::SessionInfo> update_info(Edit&& edit) {
        std::lock_guard lock(mutex_);
        if (!edit(state_.info)) return nullptr;
        return std::make_shared<const wire::SessionInfo>(state_.info);
    }
    // The size its owner gave the terminal; the record as changed, none when it was the same.
    std::shared_ptr<const wire::SessionInfo> apply_size(std::uint16_t new_cols, std::uint16_t new_rows);
    // The claim its owner recorded. A claim that names its holder but no claim id keeps the id
    // already known.
    void apply_claim(const std::optional<std::string>& holder, const std::optional<std::string>& claim_id);
    // Whether `connection_id` holds the session's claim.
    bool claimed_by(const std::string& connection_id) const;
    // A status frame (sign-in prompt, team message) in the session's output.
    void publish_status(const wire::ServerMessage& message) const;
    // Record and the newest 512 output lines (resize markers left out); no owner, generation 0.
    wire::SessionSnapshot snapshot() const;
    // Record only.
    wire::SessionSnapshot record_snapshot() const;
    // Taken by each edit of the record a client asks for, from its change to its replication: the
    // edits are stored, told and replicated in the order they were made, and so answered.
    const std::shared_ptr<AsyncSemaphore>& edit_turn() const { return edit_turn_; }

private:
    const SessionParts parts_;
    const std::shared_ptr<AsyncSemaphore> edit_turn_;
    // Plain lock, held briefly and never across an await.
    mutable std::mutex mutex_;
    SessionState state_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace velk::sessions
