#pragma once
// The one road of a user turn into a structured session: handed to the agent backend that runs,
// else to one started for it, which the session then takes (its end watched). Turns of one
// session are serialised by the session's turn gate; the session's own lock is only taken for
// short reads and writes, never across a wait. What a turn needs of the table is asked through
// SessionTurns::Table.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/session_tokens.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/sessions/session_settings.hpp"
#include "daemon/sessions/session_spawner.hpp"
#include "util/awaitable.hpp"
#include "wire/state_mutation.hpp"

namespace velk::db {
class Database;
}

namespace velk::sessions {

class AgentBackend;
struct BackendLaunch;
class CompletionSlot;

// Who judged the folder of root's own agent for a turn: the turn's road here, or its caller
// (a chat, before the turn entered its transcript).
enum class TurnJudged { here, by_caller };

class SessionTurns {
public:
    // What a turn asks of the table its session is in, which outlives the turn.
    struct Table {
        // Throws SessionNotFound.
        std::function<SessionPtr(const Uuid& id)> get;
        std::function<bool(const Uuid& id)> live_here;
        std::function<boost::asio::awaitable<void>(wire::StateMutation mutation)> replicate;
        // Arms `completion` so the end of the agent process the session took as `generation`
        // reaches the table.
        std::function<void(const Uuid& id, std::uint64_t generation, CompletionSlot& completion)> watch_end;
        // The scope the agents' own tasks belong to: the table's, so they outlive a removed session.
        TaskScope* tasks = nullptr;
    };

    SessionTurns(boost::asio::any_io_executor executor, SessionSettings& settings, const SessionManagerOptions& options,
                 std::shared_ptr<db::Database> db, SessionSpawner& spawner, Table table)
        : executor_(std::move(executor)),
          settings_(settings),
          options_(options),
          db_(std::move(db)),
          spawner_(spawner),
          table_(std::move(table)) {}
    SessionTurns(const SessionTurns&) = delete;
    SessionTurns& operator=(const SessionTurns&) = delete;

    // One user turn for a structured session: starts its agent backend when none runs, and a
    // new one when the current one has ended or refuses the turn. Root's own agent is given the
    // turn only while its folder is root's alone (refuse_others_workspace), judged here unless
    // `judged` says the caller did. Throws the client's message.
    boost::asio::awaitable<void> send_input(Uuid id, std::string text, std::optional<std::string> connection_id,
                                            TurnJudged judged = TurnJudged::here);
    // Makes an sdk session forget its agent's conversation; its next turn starts afresh.
    boost::asio::awaitable<void> reset_agent_context(Uuid id);

private:
    // The steps of send_input: the turn's text as the agent gets it (checking that
    // `connection_id` may write, and giving the session's mode); the folder of root's own agent
    // judged (refused in the words of a session's, a team member's or a chat's agent); the turn
    // handed to the agent that runs (false when none runs or it could not take it); what starting
    // one anew needs, with the old one stopped; the fresh one taken by the session, its end
    // watched (throws when the session ended meanwhile).
    std::string turn_text(Session& s, std::string text, const std::optional<std::string>& connection_id,
                          wire::SessionMode& mode);
    boost::asio::awaitable<void> judge_folder(SessionPtr s);
    boost::asio::awaitable<bool> deliver_to_running(SessionPtr s, Uuid id, std::string text);
    BackendLaunch backend_launch(Session& s, const Uuid& id);
    wire::StateMutation adopt_backend(Session& s, const Uuid& id, const std::shared_ptr<AgentBackend>& fresh,
                                      CompletionSlot& completion);

    boost::asio::any_io_executor executor_;
    SessionSettings& settings_;
    const SessionManagerOptions& options_;
    std::shared_ptr<db::Database> db_;
    SessionSpawner& spawner_;
    Table table_;
};

}  // namespace velk::sessions
