#include "daemon/ssh/ssh_credential_store.hpp"

#include "daemon/db/database.hpp"
#include "daemon/db/db_time.hpp"
#include "daemon/db/removal_marks.hpp"
#include "daemon/db/store_support.hpp"
#include "daemon/ssh/ssh_vault.hpp"
#include "util/error.hpp"

namespace velk::ssh {

using db::Connection;
using db::Statement;

namespace {

#define VELK_SSH_CREDENTIAL_COLUMNS \
    "SELECT id, name, kind, secret_enc, passphrase_enc, created_at, updated_at FROM ssh_credentials"
constexpr std::string_view kSelectAllRecords = VELK_SSH_CREDENTIAL_COLUMNS " ORDER BY name COLLATE NOCASE ASC";
constexpr std::string_view kSelectRecordById = VELK_SSH_CREDENTIAL_COLUMNS " WHERE id = ?1";
#undef VELK_SSH_CREDENTIAL_COLUMNS

constexpr std::string_view kUpsertCredential =
    "INSERT INTO ssh_credentials (id, name, kind, secret_enc, passphrase_enc, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, kind = excluded.kind, secret_enc = excluded.secret_enc, "
    "passphrase_enc = excluded.passphrase_enc, updated_at = excluded.updated_at";

wire::SshCredentialKind kind_of(const std::string& text) {
    if (text == "key") return wire::SshCredentialKind::Key;
    if (text == "password") return wire::SshCredentialKind::Password;
    throw Error("unknown credential kind '" + text + "'");
}

SystemTime time_of(const std::string& text, const char* message) {
    auto t = db::parse_db_time_lenient(text);
    if (!t) throw Error(message);
    return *t;
}

// Mapping order: id, kind, created_at, updated_at.
wire::SshCredentialRecord read_record(const Statement& s) {
    wire::SshCredentialRecord r;
    auto id = Uuid::try_parse(s.text(0));
    if (!id) throw Error("invalid credential id");
    r.id = *id;
    r.kind = kind_of(s.text(2));
    r.created_at = time_of(s.text(5), "invalid created_at timestamp");
    r.updated_at = time_of(s.text(6), "invalid updated_at timestamp");
    r.name = s.text(1);
    r.secret_enc = s.text(3);
    r.passphrase_enc = s.optional_text(4);
    return r;
}

void write_record(Connection& c, const wire::SshCredentialRecord& r) {
    c.cached(kUpsertCredential)
        .bind_all(r.id.to_string(), r.name, std::string(wire::wire_name(r.kind)), r.secret_enc, r.passphrase_enc,
                  db::format_db_time(r.created_at), db::format_db_time(r.updated_at))
        .run();
}

std::optional<wire::SshCredentialRecord> load_record(Connection& c, const Uuid& id) {
    Statement s = c.cached(kSelectRecordById);
    s.bind(1, id.to_string());
    if (!s.step()) return std::nullopt;
    return read_record(s);
}

// A copy that the stored row holds already is not written again: every snapshot repeats most
// of what this node holds. Times are stored to the nanosecond, so a stored row reads back as
// the copy it was written from.
bool upsert_replicated(Connection& c, const wire::SshCredentialRecord& r) {
    if (auto stored = load_record(c, r.id))
        if (stored->name == r.name && stored->kind == r.kind && stored->secret_enc == r.secret_enc &&
            stored->passphrase_enc == r.passphrase_enc && stored->updated_at == r.updated_at)
            return false;
    write_record(c, r);
    return true;
}

void delete_row(Connection& c, const Uuid& id, std::optional<SystemTime> removed_at) {
    db::Transaction tx(c);
    db::delete_marked_row(c, db::MarkedTable::ssh_credentials, id.to_string(), removed_at);
    tx.commit();
}

}  // namespace

void db_save_ssh_credential(db::Database& db, const wire::SshCredential& credential, std::string_view key,
                            const std::optional<std::string>& secret, const std::optional<std::string>& passphrase) {
    db.with([&](Connection& c) {
        bool exists = false;
        std::string stored_secret;
        std::optional<std::string> stored_passphrase;
        {
            Statement s = c.cached("SELECT secret_enc, passphrase_enc FROM ssh_credentials WHERE id = ?1");
            s.bind(1, credential.id.to_string());
            if (s.step()) {
                exists = true;
                stored_secret = s.text(0);
                stored_passphrase = s.optional_text(1);
            }
        }
        wire::SshCredentialRecord r;
        r.id = credential.id;
        r.name = credential.name;
        r.kind = credential.kind;
        r.created_at = credential.created_at;
        r.updated_at = credential.updated_at;
        if (!secret) {
            if (!exists) throw Error("a secret is required for a new credential");
            r.secret_enc = std::move(stored_secret);
        } else if (secret->empty()) {
            throw Error("credential secret cannot be empty");
        } else {
            r.secret_enc = encrypt_ssh_secret(key, *secret);
        }
        if (credential.kind == wire::SshCredentialKind::Key) {
            if (!passphrase)
                r.passphrase_enc = std::move(stored_passphrase);
            else if (!passphrase->empty())
                r.passphrase_enc = encrypt_ssh_secret(key, *passphrase);
        }
        with_context("failed to save ssh credential", [&] { write_record(c, r); });
    });
}

std::vector<wire::SshCredential> db_list_ssh_credentials(db::Database& db) {
    return db.with([](Connection& c) {
        // The sealed secret is not even read.
        Statement s = c.cached(
            "SELECT id, name, kind, '', passphrase_enc, created_at, updated_at FROM ssh_credentials "
            "ORDER BY name COLLATE NOCASE ASC");
        std::vector<wire::SshCredential> out;
        while (s.step()) {
            auto r = read_record(s);
            wire::SshCredential v;
            v.id = r.id;
            v.name = std::move(r.name);
            v.kind = r.kind;
            v.passphrase_set = r.passphrase_enc.has_value();
            v.created_at = r.created_at;
            v.updated_at = r.updated_at;
            out.push_back(std::move(v));
        }
        return out;
    });
}

std::vector<wire::SshCredentialRecord> db_load_ssh_credential_records(db::Database& db) {
    return db.with([](Connection& c) {
        Statement s = c.cached(kSelectAllRecords);
        std::vector<wire::SshCredentialRecord> out;
        while (s.step()) out.push_back(read_record(s));
        return out;
    });
}

std::optional<wire::SshCredentialRecord> db_load_ssh_credential_record(db::Database& db, const Uuid& id) {
    return db.with([&](Connection& c) { return load_record(c, id); });
}

std::vector<Uuid> db_ssh_credential_ids(db::Database& db) {
    return db.with([](Connection& c) { return db::select_ids(c, "SELECT id FROM ssh_credentials"); });
}

void db_delete_ssh_credential(db::Database& db, const Uuid& id, std::optional<SystemTime> removed_at) {
    db.with([&](Connection& c) {
        std::int64_t users = 0;
        {
            Statement s = c.cached("SELECT COUNT(*) FROM ssh_connections WHERE credential_id = ?1");
            s.bind(1, id.to_string());
            if (s.step()) users = s.int64(0);
        }
        if (users > 0)
            throw Error("credential is used by " + std::to_string(users) +
                        " connection(s); reassign or delete them first");
        with_context("failed to delete ssh credential", [&] { delete_row(c, id, removed_at); });
    });
}

void db_delete_replicated_ssh_credential(db::Database& db, const Uuid& id, std::optional<SystemTime> removed_at) {
    db.with([&](Connection& c) {
        with_context("failed to delete replicated ssh credential", [&] { delete_row(c, id, removed_at); });
    });
}

bool db_upsert_replicated_ssh_credential(db::Database& db, const wire::SshCredentialRecord& record) {
    return db.with([&](Connection& c) {
        return with_context("failed to upsert replicated ssh credential", [&] { return upsert_replicated(c, record); });
    });
}

std::size_t db_store_replicated_ssh_credentials(db::Database& db,
                                                const std::map<Uuid, wire::SshCredentialRecord>& records,
                                                const std::function<void(const Uuid&, const std::exception&)>& failed) {
    return db.with([&](Connection& c) {
        return with_context("failed to store replicated ssh credentials", [&] {
            return db::store_each(
                c, records, [&](const auto& r) { return upsert_replicated(c, r); }, failed);
        });
    });
}

}  // namespace velk::ssh
