#pragma once
// What this node knows of its peers' TLS, kept across restarts in the database's metadata table,
// so a restart never forgets which peers must not be dialled plain nor which certificate an
// adopted member must present: the addresses that speak TLS (key "tls_peer_addresses", a JSON
// array of texts), the pinned certificates (key "tls_peer_pins", a JSON object of address to
// SHA-256, 64 lower-case hex) and the members' certificates.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon/cluster/transport/member_certificates.hpp"

namespace velk::db {
class Database;
}

namespace velk::cluster {

// Empty when none were saved or the row does not read. Throws when the table cannot be read.
std::set<std::string> db_load_tls_peer_addresses(db::Database& database);
void db_save_tls_peer_addresses(db::Database& database, const std::vector<std::string>& addresses);

std::map<std::string, std::string> db_load_peer_certificate_pins(db::Database& database);
void db_save_peer_certificate_pins(db::Database& database, const std::map<std::string, std::string>& pins);

// The certificates of the members (key "tls_member_certificates", a JSON object of node id to
// an object of the entry's fields) and those revoked (key "tls_revoked_certificates", a JSON
// array of SHA-256).
MemberRecord db_load_member_certificates(db::Database& database);
void db_save_member_certificates(db::Database& database, const MemberRecord& members);
// For a daemon that runs no cluster node: changes the record as the node would; whether it did.
bool db_change_member_certificates(db::Database& database,
                                   const std::function<bool(MemberRecord&, std::vector<CertificateNews>&)>& change);

// For a daemon that runs no cluster node yet (it will after its restart): what an adoption
// learnt of the adopted address, saved as the node would. `pin` empty: no certificate pinned.
void db_remember_adopted_tls(db::Database& database, const std::string& addr, bool speaks_tls, const std::string& pin);

}  // namespace velk::cluster
