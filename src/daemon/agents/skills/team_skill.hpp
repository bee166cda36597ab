#pragma once
// What a team member's agent reads before it starts: the team snapshot .velk/team.json, the
// velk-team skill in the directory its agent program reads skills from and, for Claude members,
// project settings that allow the team commands and install the Stop hook (in the agent's local
// settings file where the project has settings of its own).
#include <filesystem>
#include <string>

#include "daemon/core/env_alias.hpp"
#include "platform/beneath_dir.hpp"
#include "util/uuid.hpp"

namespace velk::agents::skills {

struct TeamSkillContext {
    std::string team_name;
    std::string provider_id;  // "openrouter", "opencode", "codex"; anything else is Claude's layout
    std::string daemon_socket;
    Uuid team_id;
    Uuid leader_session_id;
    bool leader = false;
};

// The skill directory of a provider, as names beneath the working directory.
platform::Components skill_dir_for(const std::string& provider_id);

// Writes team.json (always replaced), then SKILL.md and coordinator.md, then (Claude) the
// settings, each managed file left alone when the user has edited it. The first failure ends
// it and is thrown (velk::Error); what was written before stays. No link in the working directory
// is followed, and what is created there belongs to the directory's owner.
void materialise_team_skill(const std::filesystem::path& working_dir, const TeamSkillContext& context,
                            const Uuid& session_id, const EnvMap& member_env);

}  // namespace velk::agents::skills
