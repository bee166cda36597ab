// After a restart the headless members of active teams are started again under their old ids.
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/sessions/permission_args.hpp"
#include "daemon/sessions/session_control.hpp"
#include "daemon/sessions/session_settings.hpp"
#include "daemon/sessions/session_spawner.hpp"
#include "daemon/teams/team_service.hpp"
#include "daemon/teams/team_support.hpp"
#include "daemon/teams/team_wiring.hpp"
#include "daemon/teams/worker_checkout.hpp"
#include "platform/os_users.hpp"

#include <filesystem>

namespace velk::teams {

namespace asio = boost::asio;

// Members are started one after another, and one that cannot be started is logged and skipped so
// the rest still get their turn. The arguments are taken by value because the coroutine suspends
// while it still reads them.
asio::awaitable<void> TeamService::revive_members(std::vector<wire::SessionInfo> previous,
                                                  std::map<Uuid, std::string> resume_ids) {
    std::size_t count = 0;
    for (const auto& record : previous) {
        if (record.mode != wire::SessionMode::Sdk || !record.team_id) continue;
        auto team = table_.get(*record.team_id);
        if (!team || team->status != wire::TeamStatus::Active) continue;
        const std::string key = record.id.to_string();
        bool leader = false;
        if (record.id == team->leader_session_id) {
            // A headless team's leader session is not started again here.
            if (team->headless) continue;
            leader = true;
        } else {
            const auto& ids = team->worker_session_ids;
            // A worker must still be listed in the team and have no result yet; one with a result
            // has finished, and starting it again would repeat its work.
            if (std::find(ids.begin(), ids.end(), record.id) == ids.end() || team->worker_results.find(key)) continue;
        }
        const std::string role = leader ? "leader" : "worker";
        const std::string team_key = team->id.to_string();
        // Claude stands for a worker whose agent was not recorded; a recorded one replaces it just
        // below.
        wire::TeamAgent agent = leader ? team->leader_agent : wire::TeamAgent(wire::TeamAgentKind::Claude);
        if (!leader)
            if (const auto* a = team->worker_agents.find(key)) agent = *a;
        const auto flavor = team_mcp_flavor(agent);
        if (!flavor) {
            log::warn(log_target::teams, "restart revival skipped: " + no_headless_backend_error(role, agent.kind()),
                      {{"session_id", key}, {"team_id", team_key}});
            continue;
        }
        const auto* meta = team->worker_meta.find(key);
        // A worker keeps the permission mode recorded for it, while the leader and workers without
        // a record take the team's.
        const wire::PermissionMode mode = leader || !meta ? team->permission_mode : meta->permission_mode;
        const std::string program_name = agent_program_name(agent.kind());
        const AgentLaunch launch = resolve_agent_launch(state_.session_settings->agents(), agent, true);
        std::vector<std::string> args = launch.args;
        auto perm = sessions::permission_args(static_cast<sessions::PermissionMode>(mode), program_name);
        args.insert(args.end(), perm.begin(), perm.end());
        // The closure copies the flavor and runs through `run_blocking`. Its arguments go last,
        // after the launch and permission ones, and a member whose wiring fails is not started
        // without its team tools.
        auto probe = [f = *flavor] { return team_mcp_wiring(f); };
        try {
            auto wiring = co_await run_blocking(std::move(probe));
            args.insert(args.end(), wiring.begin(), wiring.end());
        } catch (const std::exception& e) {
            log::warn(log_target::teams, "restart revival skipped: team MCP wiring failed",
                      {{"session_id", key}, {"team_id", team_key}, {"error", e.what()}});
            continue;
        }
        std::string working_dir = record.working_dir;
        std::error_code ec;
        // The worker's recorded directory wins while it exists; if its checkout was removed, the
        // session's last directory is used. The error code overload makes an unreadable path count
        // as missing instead of throwing out of the loop.
        if (meta && meta->working_dir && std::filesystem::is_directory(*meta->working_dir, ec))
            working_dir = *meta->working_dir;
        // As the member ran before, whatever the node's settings say now.
        std::optional<RunAs> account = accounts_.find(record.id);
        if (!account) account = team_account(*team);
        const std::optional<std::string> user = account->user;
        // An account that is gone from this machine skips the member, which is not started under
        // another user instead. No user at all passes the check.
        if (user && !platform::is_known_os_user(*user)) {
            log::warn(log_target::teams, "restart revival skipped: " + run_as_user_missing_error(role, *user),
                      {{"session_id", key}, {"team_id", team_key}});
            continue;
        }
        pty::EnvMap env;
        // Rebuilt from the recorded index and branch, so a worker finds the same variables as
        // before; a leader gets none of them.
        if (!leader && meta)
            for (auto& [k, v] : worker_env_vars(team->id, meta->index, meta->branch)) env[k] = v;
        std::optional<std::string> resume;
        // Keyed by the old session id. Without an entry the member still starts, but with no
        // earlier conversation to resume.
        if (auto it = resume_ids.find(record.id); it != resume_ids.end()) resume = it->second;
        sessions::TeamSessionContext ctx{team->name,
                                         program_name,
                                         state_.agent_reach.daemon_endpoint,
                                         team->id,
                                         team->leader_session_id,
                                         leader ? sessions::TeamRole::leader : sessions::TeamRole::worker};
        sessions::SpawnRequest spawn;
        spawn.extra_env = std::move(env);
        spawn.working_dir = std::move(working_dir);
        spawn.team = std::move(ctx);
        spawn.name = record.name.value_or(team->name);
        spawn.arguments = std::move(args);
        // An empty program leaves the command unset, so the spawner's default applies.
        if (!launch.program.empty()) spawn.command = launch.program;
        spawn.run_as_user = user;
        spawn.resume_id = std::move(resume);
        // The team's worker list, metadata and agents are keyed by this id, so a new one would cut
        // the member off from its own records.
        spawn.session_id = record.id;
        spawn.mode = wire::SessionMode::Sdk;
        spawn.provider = agent_provider(agent.kind()).value_or(wire::AgentProvider::Claude);
        try {
            co_await state_.session_control->spawn_team_session(std::move(spawn), state_.agent_reach.auth_token,
                                                                state_.agent_reach.tls_enabled);
            // Reached only when the spawn did not throw, so the closing log line counts members
            // that really started and is left out when there are none.
            ++count;
            log::info(log_target::teams, "restored team member session after restart",
                      {{"session_id", key}, {"team_id", team_key}, {"role", role}});
        } catch (const std::exception& e) {
            log::warn(log_target::teams, "failed to restore team member session after restart",
                      {{"session_id", key}, {"team_id", team_key}, {"role", role}, {"error", e.what()}});
        }
    }
    if (count > 0) log::info(log_target::teams, "revived team member sessions after restart", {{"count", count}});
}

}  // namespace velk::teams
