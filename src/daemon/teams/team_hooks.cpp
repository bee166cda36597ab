/*
 * Builds the callbacks through which the session manager reaches team code, each a thin lambda
 * over a function of the teams module. The turn preamble and skill files work without storage,
 * while the message writer is set only when there is a database.
 */
#include "daemon/teams/team_hooks.hpp"

#include "daemon/agents/skills/team_skill.hpp"
#include "daemon/core/log.hpp"
#include "daemon/teams/team_store.hpp"
#include "daemon/teams/team_support.hpp"
#include "daemon/teams/team_wiring.hpp"

namespace velk::teams {

sessions::SessionManagerOptions team_session_options(std::shared_ptr<db::Database> database) {
    sessions::SessionManagerOptions options;
    options.team_turn_preamble = [](std::string text, bool is_leader, const std::optional<std::string>& instructions) {
        return team_turn_preamble(text, is_leader, instructions);
    };
    options.team_skill_writer = [](const std::string& working_dir, const sessions::TeamSessionContext& team,
                                   const Uuid& session_id, const EnvMap& env) {
        agents::skills::TeamSkillContext context{team.team_name,         team.provider_id,
                                                 team.daemon_socket,     team.team_id,
                                                 team.leader_session_id, team.role == sessions::TeamRole::leader};
        agents::skills::materialise_team_skill(working_dir, context, session_id, env);
    };
    if (database) {
        // The lambda holds its own shared pointer, so the database object lives as long as these
        // options or a copy of them.
        options.team_message_writer = [database](const Uuid& team_id, const wire::TeamChatMessage& message) {
            try {
                db_insert_team_message(*database, team_id, message);
            } catch (const std::exception& e) {
                // A message that cannot be stored is logged and dropped, so a database error does
                // not reach the session that produced it.
                log::warn(
                    log_target::teams, "failed to persist team chat message",
                    {{"team_id", team_id.to_string()}, {"message_id", message.id.to_string()}, {"error", e.what()}});
            }
        };
    }
    return options;
}

}  // namespace velk::teams
