#include "daemon/agents/skills/team_skill.hpp"

#include "daemon/agents/openrouter/openrouter_lines.hpp"
#include "daemon/agents/skills/managed_file.hpp"
#include "daemon/agents/skills/skill_documents.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/runas_helper.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "wire/json/writer.hpp"

namespace velk::agents::skills {

namespace fs = std::filesystem;
using agents::openrouter::sorted_object;

namespace {

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void write_pretty(std::string& out, const json::Value& v, int depth) {
    if (v.kind() == json::Kind::Array && !v.as_array().empty()) {
        out += "[\n";
        bool first = true;
        for (const auto& item : v.as_array()) {
            if (!first) out += ",\n";
            first = false;
            indent(out, depth + 1);
            write_pretty(out, item, depth + 1);
        }
        out += "\n";
        indent(out, depth);
        out += "]";
    } else if (v.kind() == json::Kind::Object && !v.as_object().empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& m : v.as_object()) {
            if (!first) out += ",\n";
            first = false;
            indent(out, depth + 1);
            json::write_string(out, m.key);
            out += ": ";
            write_pretty(out, m.value, depth + 1);
        }
        out += "\n";
        indent(out, depth);
        out += "}";
    } else {
        json::write_value(out, v);
    }
}

std::string pretty(const json::Value& v) {
    std::string out;
    write_pretty(out, v, 0);
    return out;
}

json::Value str(std::string s) { return json::Value::string(std::move(s)); }

// A POSIX shell word that stands for exactly `text`.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

std::string settings_json(const std::string& cli) {
    auto hook = sorted_object({{"command", str(shell_quote(cli) + " internal stop")}, {"type", str("command")}});
    auto stop = sorted_object({{"hooks", json::Value::array({hook})}, {"matcher", str("*")}});
    auto allow = json::Value::array({str("Bash(velk team:*)"), str("Bash(velk internal:*)"), str("mcp__velk-team__*")});
    return pretty(sorted_object({{"hooks", sorted_object({{"Stop", json::Value::array({stop})}})},
                                 {"permissions", sorted_object({{"allow", std::move(allow)}})}}));
}

}  // namespace

platform::Components skill_dir_for(const std::string& provider_id) {
    if (provider_id == "openrouter") return {".velk", "skills", "velk-team"};
    if (provider_id == "opencode") return {".opencode", "skills", "velk-team"};
    if (provider_id == "codex") return {".codex", "skills", "velk-team"};
    return {".claude", "skills", "velk-team"};
}

void materialise_team_skill(const fs::path& working_dir, const TeamSkillContext& context, const Uuid& session_id,
                            const EnvMap& member_env) {
    const WorkingDir wd(working_dir);
    create_dir_all(wd, {".velk"});

    std::vector<std::pair<std::string, json::Value>> workspace;
    for (const auto& [name, value] : alias_env_map(member_env)) {
        if (name.starts_with("PELORA_WORKER_") || name.starts_with("VELK_WORKER_"))
            workspace.emplace_back(name, str(value));
    }
    auto snapshot = sorted_object({
        {"created_at", str(format_rfc3339(now_utc(), SecondsFormat::auto_si, false))},
        {"daemon_socket", str(context.daemon_socket)},
        {"leader_session_id", str(context.leader_session_id.to_string())},
        {"role", str(context.leader ? "leader" : "worker")},
        {"roster", str("call the team_status MCP tool - the roster is live state, not a file")},
        {"session_id", str(session_id.to_string())},
        {"team_id", str(context.team_id.to_string())},
        {"team_name", str(context.team_name)},
        {"workspace", sorted_object(std::move(workspace))},
    });
    write_file_atomic(wd, {".velk", "team.json"}, pretty(snapshot));

    const platform::Components skill_dir = skill_dir_for(context.provider_id);
    auto in_skill_dir = [&](const char* name) {
        auto names = skill_dir;
        names.emplace_back(name);
        return names;
    };
    write_managed_skill_file(wd, in_skill_dir("SKILL.md"), skill_md());
    write_managed_skill_file(wd, in_skill_dir("coordinator.md"), coordinator_md());
    if (skill_dir.front() == ".claude") {
        const std::string settings = settings_json(platform::find_cli_on_path());
        // Settings of the project's own (many repositories track them) stay as they are; the
        // team's go into the agent's local settings, which it reads beside them.
        if (!write_managed_skill_file(wd, {".claude", "settings.json"}, settings) &&
            write_managed_skill_file(wd, {".claude", "settings.local.json"}, settings))
            log::info(log_target::agents_skills,
                      "kept the project's own Claude settings; the team's Stop hook and permissions are in its local "
                      "settings",
                      {{"path", wd.at({".claude", "settings.local.json"})}});
    }
    log::debug(log_target::agents_skills, "materialised team skill",
               {{"team_id", context.team_id.to_string()},
                {"session_id", session_id.to_string()},
                {"provider_id", context.provider_id},
                {"role", context.leader ? "leader" : "worker"},
                {"working_dir", working_dir}});
}

}  // namespace velk::agents::skills
