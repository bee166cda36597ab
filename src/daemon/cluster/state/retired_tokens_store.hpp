#pragma once
// The tokens the cluster used before its current one (ClusterTokens), as their SHA-256, kept in
// the database's metadata (key "retired_cluster_tokens", a JSON array, oldest first).
#include <string>
#include <vector>

namespace velk::db {
class Database;
}

namespace velk::cluster {

std::vector<std::string> db_load_retired_tokens(db::Database& database);
void db_save_retired_tokens(db::Database& database, const std::vector<std::string>& hashes);

}  // namespace velk::cluster
