#pragma once
// The seam between a structured session and the backend that runs its agent: an agent program
// over its standard streams, or a backend the daemon drives itself. The session starts a
// backend for a turn, hands it turns, stops it, and learns of its end; everything the backend
// says goes out as frames of the session's output.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/awaitable.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"
#include "wire/session.hpp"

namespace velk {
class TaskScope;
}

namespace velk::sessions {

class SessionOutput;
class ResumeIdCell;
class AgentUsageCell;

// The one report of a backend's end. The backend calls `complete` once it has ended (its
// `exited()` already true); the session calls `arm` once it has installed the backend. The
// report reaches the sink when both have happened; a backend never armed (its start or first
// turn failed) reports nothing.
class CompletionSlot {
public:
    using Sink = std::function<void(std::optional<std::int32_t> exit_code, std::uint64_t generation)>;

    void complete(std::optional<std::int32_t> exit_code);
    void arm(std::uint64_t generation, Sink sink);

private:
    std::mutex mutex_;
    bool completed_ = false;
    std::optional<std::int32_t> exit_code_;
    std::optional<std::uint64_t> generation_;
    Sink sink_;
    bool reported_ = false;
};

// Everything a backend is started from. The shared cells are the session's own: they outlive
// the backend and carry over to the next one.
struct BackendLaunch {
    Uuid session_id;
    wire::AgentProvider provider = wire::AgentProvider::Claude;
    // The agent program as configured (agent programs only).
    std::string program;
    // The agent's conversation to continue (agent programs only).
    std::optional<std::string> resume_id;
    std::string working_dir;
    std::vector<std::string> extra_args;
    // The full environment entries for the backend (base, session, VELK_SESSION_ID, ...).
    std::map<std::string, std::string> env;
    std::optional<std::string> run_as_user;
    // Output lines of the session so far, oldest first (backends that rebuild their history).
    std::vector<std::string> history;

    // Every frame the backend produces goes here (`publish` for the agent's own lines,
    // `publish_control` for daemon status frames).
    std::shared_ptr<SessionOutput> output;
    std::shared_ptr<ResumeIdCell> resume_cell;
    std::shared_ptr<AgentUsageCell> usage;
    std::shared_ptr<CompletionSlot> completion;
    // What the backend starts beside its program (its output's readers, the wait for its end)
    // belongs to, as loops its close ends: the table's scope.
    TaskScope* tasks = nullptr;
};

// A turn that a live backend cannot take now because its current turn still runs. The session
// answers the sender with this message at once and keeps the backend (no restart).
class TurnBusy : public Error {
public:
    using Error::Error;
};

class AgentBackend {
public:
    virtual ~AgentBackend() = default;

    // Hands one user turn to the backend. Throws when the backend no longer accepts input (the
    // session then starts a new backend for the same turn), or TurnBusy (see above). Must not
    // wait for the turn to finish.
    virtual boost::asio::awaitable<void> deliver(std::string text) = 0;
    // Stops the backend: kills the program or cancels the running turn. Returns at once; the
    // end is still reported through the completion slot.
    virtual void stop() = 0;
    // True once the backend has ended; a backend that has ended takes no turns.
    virtual bool exited() const = 0;
};

// Starts a backend for the launch (it has not been handed a turn yet). Throws with a readable
// message when it cannot start.
using BackendStarter = std::function<boost::asio::awaitable<std::shared_ptr<AgentBackend>>(BackendLaunch)>;
// The starter of each provider this node runs agents of.
using BackendStarters = std::map<wire::AgentProvider, BackendStarter>;

}  // namespace velk::sessions
