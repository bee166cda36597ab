#include "daemon/ssh/ssh_connection_store.hpp"

#include "daemon/db/database.hpp"
#include "daemon/db/db_time.hpp"
#include "daemon/db/removal_marks.hpp"
#include "daemon/db/store_support.hpp"
#include "daemon/ssh/ssh_vault.hpp"
#include "util/error.hpp"
#include "wire/json_text.hpp"

namespace velk::ssh {

namespace am = wire::ssh_auth_method;
using db::Connection;
using db::Statement;

namespace {

#define VELK_SSH_CONNECTION_COLUMNS                                                                            \
    "SELECT id, name, host, port, username, remote_dir, auth_method, key_path, password_enc, passphrase_enc, " \
    "extra_args, created_at, updated_at, key_enc, credential_id FROM ssh_connections"
constexpr std::string_view kSelectAllRows = VELK_SSH_CONNECTION_COLUMNS " ORDER BY name COLLATE NOCASE ASC";
constexpr std::string_view kSelectRowById = VELK_SSH_CONNECTION_COLUMNS " WHERE id = ?1";
#undef VELK_SSH_CONNECTION_COLUMNS

constexpr std::string_view kUpsertConnection =
    "INSERT INTO ssh_connections (id, name, host, port, username, remote_dir, auth_method, key_path, "
    "password_enc, passphrase_enc, extra_args, created_at, updated_at, key_enc, credential_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, host = excluded.host, port = excluded.port, "
    "username = excluded.username, remote_dir = excluded.remote_dir, auth_method = excluded.auth_method, "
    "key_path = excluded.key_path, password_enc = excluded.password_enc, "
    "passphrase_enc = excluded.passphrase_enc, extra_args = excluded.extra_args, "
    "updated_at = excluded.updated_at, key_enc = excluded.key_enc, credential_id = excluded.credential_id";

SshConnectionRow read_row(const Statement& s) {
    SshConnectionRow r;
    r.id = s.text(0);
    r.name = s.text(1);
    r.host = s.text(2);
    r.port = s.int64(3);
    r.username = s.text(4);
    r.remote_dir = s.optional_text(5);
    r.auth_method = s.text(6);
    r.key_path = s.optional_text(7);
    r.password_enc = s.optional_text(8);
    r.passphrase_enc = s.optional_text(9);
    r.extra_args = s.text_or(10, "[]");
    r.created_at = s.text(11);
    r.updated_at = s.text(12);
    r.key_enc = s.optional_text(13);
    r.credential_id = s.optional_text(14);
    return r;
}

std::vector<std::string> lenient_args(const std::string& text) {
    try {
        return wire::from_json_text<std::vector<std::string>>(text);
    } catch (const std::exception&) {
        return {};
    }
}

Uuid parse_id(const std::string& text, const char* message) {
    auto id = Uuid::try_parse(text);
    if (!id) throw Error(message);
    return *id;
}

SystemTime parse_time(const std::string& text, const char* message) {
    auto t = db::parse_db_time_lenient(text);
    if (!t) throw Error(message);
    return *t;
}

std::uint16_t port_of(std::int64_t port) {
    if (port < 0 || port > 65535) throw Error("invalid port " + std::to_string(port));
    return static_cast<std::uint16_t>(port);
}

std::optional<Uuid> credential_of(const SshConnectionRow& row, const char* message) {
    if (!row.credential_id) throw Error(message);
    auto id = Uuid::try_parse(*row.credential_id);
    if (!id) throw Error(message);
    return id;
}

wire::SshAuthMethod auth_from_row(const SshConnectionRow& row) {
    const auto& m = row.auth_method;
    if (m == "agent") return am::Agent{};
    if (m == "key_file") return am::KeyFile{row.key_path.value_or(""), row.passphrase_enc.has_value()};
    if (m == "key_stored") return am::KeyStored{row.key_enc.has_value(), row.passphrase_enc.has_value()};
    if (m == "password") return am::Password{row.password_enc.has_value()};
    if (m == "saved_key") return am::SavedKey{*credential_of(row, "saved_key connection has no valid credential_id")};
    if (m == "saved_password")
        return am::SavedPassword{*credential_of(row, "saved_password connection has no valid credential_id")};
    throw Error("unknown auth_method '" + m + "'");
}

template <typename T, typename Map>
std::vector<T> load_all(db::Database& db, Map map) {
    return db.with([&](Connection& c) {
        Statement s = c.cached(kSelectAllRows);
        std::vector<T> out;
        while (s.step()) out.push_back(map(read_row(s)));
        return out;
    });
}

std::optional<SshConnectionRow> load_row(Connection& c, const Uuid& id) {
    Statement s = c.cached(kSelectRowById);
    s.bind(1, id.to_string());
    if (!s.step()) return std::nullopt;
    return read_row(s);
}

std::string args_json(const std::vector<std::string>& args) {
    return with_context("failed to serialize extra_args", [&] { return wire::to_json_text(args); });
}

void write_row(Connection& c, const SshConnectionRow& r) {
    c.cached(kUpsertConnection)
        .bind_all(r.id, r.name, r.host, r.port, r.username, r.remote_dir, r.auth_method, r.key_path, r.password_enc,
                  r.passphrase_enc, r.extra_args, r.created_at, r.updated_at, r.key_enc, r.credential_id)
        .run();
}

// absent: keep; empty: clear; text: seal anew.
std::optional<std::string> next_sealed(const std::optional<std::string>& given,
                                       const std::optional<std::string>& stored, std::string_view key) {
    if (!given) return stored;
    if (given->empty()) return std::nullopt;
    return encrypt_ssh_secret(key, *given);
}

}  // namespace

wire::SshConnection ssh_connection_from_row(const SshConnectionRow& row) {
    wire::SshConnection c;
    c.auth = auth_from_row(row);
    c.id = parse_id(row.id, "invalid connection id");
    c.name = row.name;
    c.host = row.host;
    c.port = port_of(row.port);
    c.username = row.username;
    c.remote_dir = row.remote_dir;
    c.extra_args = lenient_args(row.extra_args);
    c.created_at = parse_time(row.created_at, "invalid created_at timestamp");
    c.updated_at = parse_time(row.updated_at, "invalid updated_at timestamp");
    return c;
}

wire::SshConnectionRecord ssh_connection_record_from_row(const SshConnectionRow& row) {
    wire::SshConnectionRecord r;
    r.id = parse_id(row.id, "invalid connection id");
    if (row.credential_id) r.credential_id = parse_id(*row.credential_id, "invalid credential_id");
    r.extra_args = lenient_args(row.extra_args);
    r.created_at = parse_time(row.created_at, "invalid created_at timestamp");
    r.updated_at = parse_time(row.updated_at, "invalid updated_at timestamp");
    r.name = row.name;
    r.host = row.host;
    r.port = port_of(row.port);
    r.username = row.username;
    r.remote_dir = row.remote_dir;
    r.auth_method = row.auth_method;
    r.key_path = row.key_path;
    r.password_enc = row.password_enc;
    r.passphrase_enc = row.passphrase_enc;
    r.key_enc = row.key_enc;
    return r;
}

void db_save_ssh_connection(db::Database& db, const wire::SshConnection& connection, std::string_view key,
                            const std::optional<std::string>& password, const std::optional<std::string>& private_key,
                            const std::optional<std::string>& passphrase) {
    db.with([&](Connection& c) {
        std::optional<std::string> stored_password, stored_passphrase, stored_key;
        {
            Statement s = c.cached("SELECT password_enc, passphrase_enc, key_enc FROM ssh_connections WHERE id = ?1");
            s.bind(1, connection.id.to_string());
            if (s.step()) {
                stored_password = s.optional_text(0);
                stored_passphrase = s.optional_text(1);
                stored_key = s.optional_text(2);
            }
        }
        SshConnectionRow r;
        r.id = connection.id.to_string();
        r.name = connection.name;
        r.host = connection.host;
        r.port = connection.port;
        r.username = connection.username;
        r.remote_dir = connection.remote_dir;
        r.auth_method = std::string(wire::ssh_auth_method_tag(connection.auth.kind()));
        if (const auto* kf = connection.auth.get_if<am::KeyFile>()) {
            r.key_path = kf->key_path;
            r.passphrase_enc = next_sealed(passphrase, stored_passphrase, key);
        } else if (connection.auth.get_if<am::KeyStored>()) {
            r.passphrase_enc = next_sealed(passphrase, stored_passphrase, key);
            r.key_enc = next_sealed(private_key, stored_key, key);
        } else if (connection.auth.get_if<am::Password>()) {
            r.password_enc = next_sealed(password, stored_password, key);
        } else if (const auto* sk = connection.auth.get_if<am::SavedKey>()) {
            r.credential_id = sk->credential_id.to_string();
        } else if (const auto* sp = connection.auth.get_if<am::SavedPassword>()) {
            r.credential_id = sp->credential_id.to_string();
        }
        r.extra_args = args_json(connection.extra_args);
        r.created_at = db::format_db_time(connection.created_at);
        r.updated_at = db::format_db_time(connection.updated_at);
        with_context("failed to save ssh connection", [&] { write_row(c, r); });
    });
}

std::vector<wire::SshConnection> db_list_ssh_connections(db::Database& db) {
    return load_all<wire::SshConnection>(db, ssh_connection_from_row);
}

std::vector<wire::SshConnectionRecord> db_load_ssh_connection_records(db::Database& db) {
    return load_all<wire::SshConnectionRecord>(db, ssh_connection_record_from_row);
}

std::optional<wire::SshConnectionRecord> db_load_ssh_connection(db::Database& db, const Uuid& id) {
    auto row = db.with([&](Connection& c) { return load_row(c, id); });
    if (!row) return std::nullopt;
    return ssh_connection_record_from_row(*row);
}

std::vector<Uuid> db_ssh_connection_ids(db::Database& db) {
    return db.with([](Connection& c) { return db::select_ids(c, "SELECT id FROM ssh_connections"); });
}

void db_delete_ssh_connection(db::Database& db, const Uuid& id, std::optional<SystemTime> removed_at) {
    db.with([&](Connection& c) {
        with_context("failed to delete ssh connection", [&] {
            db::Transaction tx(c);
            db::delete_marked_row(c, db::MarkedTable::ssh_connections, id.to_string(), removed_at);
            tx.commit();
        });
    });
}

namespace {

SshConnectionRow row_of(const wire::SshConnectionRecord& rec) {
    SshConnectionRow r;
    r.id = rec.id.to_string();
    r.name = rec.name;
    r.host = rec.host;
    r.port = rec.port;
    r.username = rec.username;
    r.remote_dir = rec.remote_dir;
    r.auth_method = rec.auth_method;
    r.key_path = rec.key_path;
    r.password_enc = rec.password_enc;
    r.passphrase_enc = rec.passphrase_enc;
    r.key_enc = rec.key_enc;
    if (rec.credential_id) r.credential_id = rec.credential_id->to_string();
    r.extra_args = args_json(rec.extra_args);
    r.created_at = db::format_db_time(rec.created_at);
    r.updated_at = db::format_db_time(rec.updated_at);
    return r;
}

// A copy that the stored row holds already is not written again: every snapshot repeats most
// of what this node holds.
bool upsert_replicated(Connection& c, const wire::SshConnectionRecord& rec) {
    auto r = row_of(rec);
    if (auto stored = load_row(c, rec.id)) {
        r.created_at = stored->created_at;
        if (*stored == r) return false;
    }
    write_row(c, r);
    return true;
}

}  // namespace

bool db_upsert_replicated_ssh_connection(db::Database& db, const wire::SshConnectionRecord& rec) {
    return db.with([&](Connection& c) {
        return with_context("failed to upsert replicated ssh connection", [&] { return upsert_replicated(c, rec); });
    });
}

std::size_t db_store_replicated_ssh_connections(db::Database& db,
                                                const std::map<Uuid, wire::SshConnectionRecord>& records,
                                                const std::function<void(const Uuid&, const std::exception&)>& failed) {
    return db.with([&](Connection& c) {
        return with_context("failed to store replicated ssh connections", [&] {
            return db::store_each(
                c, records, [&](const auto& r) { return upsert_replicated(c, r); }, failed);
        });
    });
}

std::optional<ResolvedSshConnection> db_load_ssh_connection_secrets(db::Database& db, const Uuid& id,
                                                                    std::string_view key) {
    // The empty key opens old values only to move them to a real key, never for use.
    auto open = [key](const std::string& sealed) {
        if (key.empty()) throw Error("no cluster SSH key is configured");
        return decrypt_ssh_secret(key, sealed);
    };
    return db.with([&](Connection& c) -> std::optional<ResolvedSshConnection> {
        auto row = load_row(c, id);
        if (!row) return std::nullopt;
        ResolvedSshConnection out;
        if (row->password_enc) out.password = open(*row->password_enc);
        if (row->passphrase_enc) out.passphrase = open(*row->passphrase_enc);
        if (row->key_enc) out.private_key = open(*row->key_enc);
        if (row->credential_id) {
            Statement s = c.cached("SELECT kind, secret_enc, passphrase_enc FROM ssh_credentials WHERE id = ?1");
            s.bind(1, *row->credential_id);
            if (!s.step()) throw Error("referenced credential " + *row->credential_id + " no longer exists");
            std::string kind = s.text(0);
            std::string secret_enc = s.text(1);
            std::optional<std::string> passphrase_enc = s.optional_text(2);
            s.reset();
            std::string secret = open(secret_enc);
            if (kind == "key") {
                out.private_key = std::move(secret);
                out.passphrase = passphrase_enc ? std::optional(open(*passphrase_enc)) : std::nullopt;
            } else if (kind == "password") {
                out.password = std::move(secret);
            } else {
                throw Error("credential " + *row->credential_id + " has unknown kind '" + kind + "'");
            }
        }
        out.connection = ssh_connection_from_row(*row);
        return out;
    });
}

}  // namespace velk::ssh
