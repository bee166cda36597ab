// Adoption of a process the daemon did not start: a session of mode `adopted` that owns no
// terminal and is never stored, killed with the process's tree while that pid is still the same
// process.
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_spawner.hpp"
#include "platform/process.hpp"
#include "util/error.hpp"
#include "util/path_text.hpp"
#include "util/time.hpp"

namespace velk::sessions {

boost::asio::awaitable<wire::SessionInfo> SessionSpawner::adopt_process(std::uint32_t pid,
                                                                        std::optional<std::string> name,
                                                                        std::optional<std::string> working_dir) {
    if (working_dir) require_path_without_nul(*working_dir);
    // The daemon, its ancestors, init and pid 0 are never adopted: a later kill would take
    // them down.
    if (platform::is_daemon_or_ancestor(pid)) {
        throw Error("PID " + std::to_string(pid) + " cannot be adopted: it is the daemon or one of its parents");
    }
    auto identity = platform::process_identity(pid);
    if (!identity) throw Error("no process with PID " + std::to_string(pid) + " found");

    const Uuid id = Uuid::new_v4();
    const SystemTime now_t = now_utc();
    SessionState held;
    held.info.id = id;
    held.info.name = name;
    held.info.mode = wire::SessionMode::Adopted;
    held.info.working_dir = working_dir.value_or(".");
    held.info.created_at = now_t;
    held.info.last_active = now_t;
    held.info.adopted_pid = pid;
    held.adopted_identity = identity;
    wire::SessionInfo info = held.info;
    auto s = std::make_shared<Session>(std::move(held), SessionParts{});
    auto snapshot = s->snapshot();
    table_.insert(id, s);
    table_.owned(id);
    log::info(log_target::session, "adopted external process",
              {{"session_id", id.to_string()}, {"pid", pid}, {"dir", info.working_dir}, {"name", name.value_or("")}});
    wire::StateMutation mutation{wire::StateMutation(wire::state_mutation::SessionCreated{std::move(snapshot)})};
    co_await table_.replicate(std::move(mutation));
    co_return info;
}

}  // namespace velk::sessions
