#pragma once
// The stored teams: the team rows, the ids of removed teams, the message history and each
// member's inbox. Every function takes the database mutex for its own duration and throws
// velk::Error on a store failure.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/uuid.hpp"
#include "wire/team.hpp"

namespace velk::db {
class Database;
}

namespace velk::teams {

void ensure_team_tables(db::Database& db);
struct StoredTeamAccount;
// The team with the accounts it now keeps, together or not at all.
void db_save_team(db::Database& db, const wire::Team& team, const std::vector<StoredTeamAccount>& accounts = {});
// The team and its inbox and history rows go; its id stays as removed.
void db_delete_team(db::Database& db, const Uuid& team_id);
// Rows whose columns do not decode are logged with the team id and the column.
std::vector<wire::Team> db_load_teams(db::Database& db);
std::vector<Uuid> db_load_removed_teams(db::Database& db);

// The account a team, one of its members or a queued assignment (`id`) runs as on this node;
// none for the daemon's own. Removed with the team.
struct StoredTeamAccount {
    Uuid team_id;
    Uuid id;
    std::optional<std::string> run_as_user;
};
void db_save_team_account(db::Database& db, const StoredTeamAccount& account);
std::vector<StoredTeamAccount> db_load_team_accounts(db::Database& db);

// The node that runs a team whose creation this node passed on to it, for as long as the team has
// no member to route by. Removed with the team.
void db_save_team_node(db::Database& db, const Uuid& team_id, const Uuid& node_id);
std::map<Uuid, Uuid> db_load_team_nodes(db::Database& db);

void db_insert_team_message(db::Database& db, const Uuid& team_id, const wire::TeamChatMessage& m);
// A relayed message: its history row and an inbox row for each target (with the target's next
// sequence number), together or not at all.
void db_store_team_relay(db::Database& db, const Uuid& team_id, const wire::TeamChatMessage& m,
                         const std::vector<Uuid>& targets);
std::vector<wire::TeamChatMessage> db_load_team_messages(db::Database& db, const Uuid& team_id);
std::vector<wire::InboxEntry> db_load_team_outbox(db::Database& db, const Uuid& team_id, const Uuid& session_id,
                                                  std::uint64_t since_seq);

}  // namespace velk::teams
