#pragma once
// The session store: table `sessions`, one row per session of this node.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/db/database.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace velk::db {

// Stored as "Pty", "Sdk", "Adopted".
enum class SessionMode { pty, sdk, adopted };
// Stored as "claude", "codex", "opencode", "openrouter".
enum class AgentProvider { claude, codex, open_code, open_router };

std::string_view session_mode_db_name(SessionMode mode);
std::string_view agent_provider_db_name(AgentProvider provider);

// One row of `sessions` (without `extra_args`, which is written only, and `resume_id`, which has
// operations of its own).
struct SessionRow {
    Uuid id;
    std::optional<std::string> name;
    SessionMode mode = SessionMode::pty;
    std::string working_dir;
    std::optional<std::string> model;
    SystemTime created_at;
    SystemTime last_active;
    std::optional<std::uint32_t> adopted_pid;
    std::optional<Uuid> project_id;
    // The terminal kind as compact JSON ({"type":"claude"} or {"type":"shell",…}); absent (NULL)
    // stands for the claude kind, as does stored text that does not parse.
    std::optional<std::string> kind;
    std::optional<Uuid> team_id;
    bool is_team_leader = false;
    std::optional<std::string> project_root;
    // JSON array of strings; an unreadable column loads as "[]".
    std::string tags{"[]"};
    bool hidden = false;
    AgentProvider provider = AgentProvider::claude;
};

// Inserts or replaces the whole row (which clears resume_id and, through the cascade, the stored
// output). `extra_args` is the compact JSON array of the launch arguments.
void db_save_session(Database& db, const SessionRow& session, std::string_view extra_args);
void db_delete_session(Database& db, const Uuid& id);
// Returns the number of rows deleted.
std::int64_t db_delete_all_sessions(Database& db);
// Every readable session, in table order; faulty rows are skipped or decoded with fallbacks.
std::vector<SessionRow> db_load_sessions(Database& db);
void db_update_session_kind(Database& db, const Uuid& id, std::string_view kind_json);
void db_update_session_name(Database& db, const Uuid& id, const std::optional<std::string>& name,
                            SystemTime last_active);
void db_update_session_tags(Database& db, const Uuid& id, std::string_view tags_json);
void db_update_session_resume_id(Database& db, const Uuid& id, std::string_view resume_id);
void db_clear_session_resume_id(Database& db, const Uuid& id);
std::map<Uuid, std::string> db_load_session_resume_ids(Database& db);

}  // namespace velk::db
