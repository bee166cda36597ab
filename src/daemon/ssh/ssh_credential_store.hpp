#pragma once
// The saved SSH credentials of this node (table ssh_credentials): a private key or a password
// that several connections share, sealed like the connections' own secrets.
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/uuid.hpp"
#include "wire/ssh.hpp"

namespace velk::db {
class Database;
}

namespace velk::ssh {

// A new credential needs a secret ("a secret is required for a new credential"), an empty one is
// refused ("credential secret cannot be empty"); a password credential keeps no passphrase.
void db_save_ssh_credential(db::Database& db, const wire::SshCredential& credential, std::string_view key,
                            const std::optional<std::string>& secret, const std::optional<std::string>& passphrase);
// By name, letter case ignored; never a secret.
std::vector<wire::SshCredential> db_list_ssh_credentials(db::Database& db);
std::vector<wire::SshCredentialRecord> db_load_ssh_credential_records(db::Database& db);
std::optional<wire::SshCredentialRecord> db_load_ssh_credential_record(db::Database& db, const Uuid& id);
// The stored rows' ids alone, in no order.
std::vector<Uuid> db_ssh_credential_ids(db::Database& db);
// Refused while connections name it: "credential is used by N connection(s); reassign or delete them first".
// The removal's mark takes `removed_at` when it is later than the row (db/removal_marks.hpp).
void db_delete_ssh_credential(db::Database& db, const Uuid& id, std::optional<SystemTime> removed_at = std::nullopt);
// A peer's removal: no reference check.
void db_delete_replicated_ssh_credential(db::Database& db, const Uuid& id,
                                         std::optional<SystemTime> removed_at = std::nullopt);
// A peer's record wins over the stored row; created_at of an existing row stays. A row that holds
// it already is not written again. Whether it was written.
bool db_upsert_replicated_ssh_credential(db::Database& db, const wire::SshCredentialRecord& record);
// The records of a peer's snapshot, each as above, in one transaction. A record that fails is
// left out and told to `failed`; the others are stored. Yields how many were written.
std::size_t db_store_replicated_ssh_credentials(db::Database& db,
                                                const std::map<Uuid, wire::SshCredentialRecord>& records,
                                                const std::function<void(const Uuid&, const std::exception&)>& failed);

}  // namespace velk::ssh
