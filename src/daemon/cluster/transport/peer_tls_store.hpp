#pragma once
// The peer addresses known to speak TLS, kept across restarts in the database's metadata table
// (key "tls_peer_addresses", a JSON array of texts), so a restart never forgets which peers must
// not be dialled plain.
#include <set>
#include <string>
#include <vector>

namespace velk::db {
class Database;
}

namespace velk::cluster {

// Empty when none were saved or the row does not read. Throws when the table cannot be read.
std::set<std::string> db_load_tls_peer_addresses(db::Database& database);
void db_save_tls_peer_addresses(db::Database& database, const std::vector<std::string>& addresses);

}  // namespace velk::cluster
