#pragma once
// Strict readers of single result rows, lent to the stores that rewrite or assemble records.
// Each reads the current row of a stepped statement in column order and throws on the first
// column whose stored class its kind refuses; use collect_rows() to read a whole result.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/db/connection.hpp"

namespace velk::db {

// "SELECT id FROM chat_transcript WHERE entry_id IS NULL OR entry_id = ''"
std::int64_t read_transcript_id_row(const Statement& row);

struct SshConnectionSecretsRow {
    std::string id;
    std::optional<std::string> password_enc;
    std::optional<std::string> passphrase_enc;
    std::optional<std::string> key_enc;
    friend bool operator==(const SshConnectionSecretsRow&, const SshConnectionSecretsRow&) = default;
};
// "SELECT id, password_enc, passphrase_enc, key_enc FROM ssh_connections"
SshConnectionSecretsRow read_ssh_connection_secrets_row(const Statement& row);

struct SshCredentialSecretsRow {
    std::string id;
    std::string secret_enc;
    std::optional<std::string> passphrase_enc;
    friend bool operator==(const SshCredentialSecretsRow&, const SshCredentialSecretsRow&) = default;
};
// "SELECT id, secret_enc, passphrase_enc FROM ssh_credentials"
SshCredentialSecretsRow read_ssh_credential_secrets_row(const Statement& row);

struct ChatWorkspaceEntryRow {
    std::string path;
    bool is_dir = false;
    std::vector<std::uint8_t> content;
    bool executable = false;
    friend bool operator==(const ChatWorkspaceEntryRow&, const ChatWorkspaceEntryRow&) = default;
};
// path, is_dir, content, executable of chat_workspace_entries for one chat, ordered by path.
ChatWorkspaceEntryRow read_chat_workspace_entry_row(const Statement& row);

}  // namespace velk::db
