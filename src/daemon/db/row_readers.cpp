#include "daemon/db/row_readers.hpp"

namespace velk::db {

std::int64_t read_transcript_id_row(const Statement& row) { return row.int64(0); }

SshConnectionSecretsRow read_ssh_connection_secrets_row(const Statement& row) {
    SshConnectionSecretsRow r;
    r.id = row.text(0);
    r.password_enc = row.optional_text(1);
    r.passphrase_enc = row.optional_text(2);
    r.key_enc = row.optional_text(3);
    return r;
}

SshCredentialSecretsRow read_ssh_credential_secrets_row(const Statement& row) {
    SshCredentialSecretsRow r;
    r.id = row.text(0);
    r.secret_enc = row.text(1);
    r.passphrase_enc = row.optional_text(2);
    return r;
}

ChatWorkspaceEntryRow read_chat_workspace_entry_row(const Statement& row) {
    ChatWorkspaceEntryRow r;
    r.path = row.text(0);
    r.is_dir = row.boolean(1);
    r.content = row.bytes(2);
    r.executable = row.boolean(3);
    return r;
}

}  // namespace velk::db
