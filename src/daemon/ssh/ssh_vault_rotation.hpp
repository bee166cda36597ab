#pragma once
// Moving every stored SSH secret to another cluster SSH key, and choosing that key.
#include <optional>
#include <string>
#include <string_view>

#include "util/uuid.hpp"

namespace velk {
struct DaemonConfig;
}
namespace velk::db {
class Database;
}

namespace velk::ssh {

// Re-seals every sealed column of ssh_connections, then ssh_credentials, under `new_key`; a
// value that already opens under it is left alone, so a second run writes nothing. Each row
// commits on its own. Throws "ssh secret decrypts under neither the old nor the new cluster key".
void reencrypt_ssh_vault(db::Database& db, std::string_view old_key, std::string_view new_key);

// A peer's key is adopted when it differs from ours and its owner's id is lower than the owner
// of ours (ssh_secret_key_owner, else `own_node_id`). On adoption `config` takes key and owner
// and the previous key (empty when none) is returned for reencrypt_ssh_vault.
std::optional<std::string> adopt_peer_ssh_key(DaemonConfig& config, const Uuid& own_node_id,
                                              const std::string& incoming_key,
                                              const std::optional<Uuid>& incoming_owner);

}  // namespace velk::ssh
