#pragma once
// The saved SSH connections of this node (table ssh_connections). Clients see them without
// secrets; the replicated record carries the sealed columns unchanged.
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

// One stored row, its 15 columns as SQLite holds them.
struct SshConnectionRow {
    std::string id;
    std::string name;
    std::string host;
    std::int64_t port = 22;
    std::string username;
    std::optional<std::string> remote_dir;
    std::string auth_method;
    std::optional<std::string> key_path;
    std::optional<std::string> password_enc;
    std::optional<std::string> passphrase_enc;
    std::string extra_args;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> key_enc;
    std::optional<std::string> credential_id;

    bool operator==(const SshConnectionRow&) const = default;
};

// The client view: secrets only as flags, node_id empty. Throws "unknown auth_method '…'",
// "saved_key connection has no valid credential_id", "invalid connection id", …
wire::SshConnection ssh_connection_from_row(const SshConnectionRow& row);
// The stored record, sealed columns unchanged. Throws "invalid connection id",
// "invalid credential_id", "invalid created_at timestamp" or "invalid updated_at timestamp".
wire::SshConnectionRecord ssh_connection_record_from_row(const SshConnectionRow& row);

// A connection with its secrets opened (its own, or those of the credential it names).
struct ResolvedSshConnection {
    wire::SshConnection connection;
    std::optional<std::string> password;
    std::optional<std::string> passphrase;
    std::optional<std::string> private_key;
};

// Keeps only the secrets the method uses: absent keeps the stored one, empty removes it, any
// other text is sealed under `key`. Re-saving keeps the first created_at.
void db_save_ssh_connection(db::Database& db, const wire::SshConnection& connection, std::string_view key,
                            const std::optional<std::string>& password, const std::optional<std::string>& private_key,
                            const std::optional<std::string>& passphrase);
// By name, letter case ignored; the first row that does not map fails the list.
std::vector<wire::SshConnection> db_list_ssh_connections(db::Database& db);
std::vector<wire::SshConnectionRecord> db_load_ssh_connection_records(db::Database& db);
std::optional<wire::SshConnectionRecord> db_load_ssh_connection(db::Database& db, const Uuid& id);
// The stored rows' ids alone, in no order.
std::vector<Uuid> db_ssh_connection_ids(db::Database& db);
// A client's delete and a replicated removal alike; an unknown id is no error. The removal's mark
// takes `removed_at` when it is later than the row (db/removal_marks.hpp).
void db_delete_ssh_connection(db::Database& db, const Uuid& id, std::optional<SystemTime> removed_at = std::nullopt);
// A peer's record wins over the stored row; created_at of an existing row stays. A row that holds
// it already is not written again. Whether it was written.
bool db_upsert_replicated_ssh_connection(db::Database& db, const wire::SshConnectionRecord& record);
// The records of a peer's snapshot, each as above, in one transaction. A record that fails is
// left out and told to `failed`; the others are stored. Yields how many were written.
std::size_t db_store_replicated_ssh_connections(db::Database& db,
                                                const std::map<Uuid, wire::SshConnectionRecord>& records,
                                                const std::function<void(const Uuid&, const std::exception&)>& failed);
// Throws "no cluster SSH key is configured" when a secret is stored and `key` is empty.
std::optional<ResolvedSshConnection> db_load_ssh_connection_secrets(db::Database& db, const Uuid& id,
                                                                    std::string_view key);

}  // namespace velk::ssh
