#include "daemon/ssh/ssh_vault_rotation.hpp"

#include <vector>

#include "daemon/config/daemon_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/db/database.hpp"
#include "daemon/db/row_readers.hpp"
#include "daemon/ssh/ssh_vault.hpp"

namespace velk::ssh {

using db::Connection;

namespace {

// The re-sealed value of one column, or nothing when it stays.
std::optional<std::string> moved(const std::optional<std::string>& sealed, std::string_view old_key,
                                 std::string_view new_key) {
    if (!sealed) return std::nullopt;
    return reencrypt_ssh_secret(old_key, new_key, *sealed);
}

}  // namespace

void reencrypt_ssh_vault(db::Database& db, std::string_view old_key, std::string_view new_key) {
    if (old_key == new_key) return;
    db.with([&](Connection& c) {
        std::vector<db::SshConnectionSecretsRow> connections;
        {
            auto s = c.prepare("SELECT id, password_enc, passphrase_enc, key_enc FROM ssh_connections");
            connections = db::collect_rows(s, db::read_ssh_connection_secrets_row);
        }
        for (const auto& row : connections) {
            auto password = moved(row.password_enc, old_key, new_key);
            auto passphrase = moved(row.passphrase_enc, old_key, new_key);
            auto key = moved(row.key_enc, old_key, new_key);
            if (!password && !passphrase && !key) continue;
            c.cached(
                 "UPDATE ssh_connections SET password_enc = COALESCE(?2, password_enc), "
                 "passphrase_enc = COALESCE(?3, passphrase_enc), key_enc = COALESCE(?4, key_enc) WHERE id = ?1")
                .bind_all(row.id, password, passphrase, key)
                .run();
        }
        std::vector<db::SshCredentialSecretsRow> credentials;
        {
            auto s = c.prepare("SELECT id, secret_enc, passphrase_enc FROM ssh_credentials");
            credentials = db::collect_rows(s, db::read_ssh_credential_secrets_row);
        }
        for (const auto& row : credentials) {
            auto secret = reencrypt_ssh_secret(old_key, new_key, row.secret_enc);
            auto passphrase = moved(row.passphrase_enc, old_key, new_key);
            if (!secret && !passphrase) continue;
            c.cached(
                 "UPDATE ssh_credentials SET secret_enc = COALESCE(?2, secret_enc), "
                 "passphrase_enc = COALESCE(?3, passphrase_enc) WHERE id = ?1")
                .bind_all(row.id, secret, passphrase)
                .run();
        }
    });
}

std::optional<std::string> adopt_peer_ssh_key(DaemonConfig& config, const Uuid& own_node_id,
                                              const std::string& incoming_key,
                                              const std::optional<Uuid>& incoming_owner) {
    if (incoming_key.empty() || !incoming_owner) return std::nullopt;
    const Uuid local_owner = config.ssh_secret_key_owner.value_or(own_node_id);
    const bool differs = !config.ssh_secret_key || *config.ssh_secret_key != incoming_key;
    // Uuid orders by its bytes, first byte first: the order of the canonical texts.
    if (!differs || !(*incoming_owner < local_owner)) return std::nullopt;
    std::string old_key = config.ssh_secret_key.value_or("");
    config.ssh_secret_key = incoming_key;
    config.ssh_secret_key_owner = incoming_owner;
    log::info(log_target::ssh, "adopting lower-node-id peer's SSH vault key",
              {{"incoming_owner", incoming_owner->to_string()}, {"current_owner", local_owner.to_string()}});
    return old_key;
}

}  // namespace velk::ssh
