/*
 * Keeps what the node knows of its peers' TLS as JSON values in the `metadata` table, one row each
 * for addresses, pins, member certificates and revoked fingerprints. Reading is lenient: a missing
 * row, broken JSON or an entry of the wrong shape is passed over, so one damaged item does not
 * cost the others. Writing replaces a row's whole value, so callers hand over the full state and
 * not a difference. The functions that alter stored state from what is already there read and
 * write inside one transaction, so no other write can be lost between the two steps.
 */
#include "daemon/cluster/transport/peer_tls_store.hpp"

#include <optional>

#include "daemon/db/database.hpp"
#include "daemon/db/store_support.hpp"
#include "util/error.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk::cluster {

namespace {

// These names are part of the stored format. Under a changed name load_value finds no row, and the
// knowledge saved before reads as empty.
constexpr const char* kAddressesKey = "tls_peer_addresses";
constexpr const char* kPinsKey = "tls_peer_pins";
constexpr const char* kMembersKey = "tls_member_certificates";
constexpr const char* kRevokedKey = "tls_revoked_certificates";

// The row's value, parsed; nothing when there is none or it does not parse.
std::optional<json::Value> load_value(db::Connection& c, const char* key) {
    db::Statement stmt = c.cached("SELECT value FROM metadata WHERE key = ?1");
    stmt.bind_all(std::string(key));
    if (!db::step_or_end(stmt)) return std::nullopt;
    // Only the parsing is forgiven; an error from the database itself still reaches the caller.
    try {
        return json::parse(stmt.text(0));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Overwrites any earlier value of the key, so `value` has to hold everything the row should keep.
void save_value(db::Connection& c, const char* key, const json::Value& value) {
    std::string text;
    json::write_value(text, value);
    c.cached("INSERT OR REPLACE INTO metadata (key, value) VALUES (?1, ?2)").bind_all(std::string(key), text).run();
}

// A value that is not an array reads as an empty set, and elements that are not strings are
// skipped.
std::set<std::string> read_addresses(db::Connection& c) {
    std::set<std::string> out;
    if (auto value = load_value(c, kAddressesKey); value && value->kind() == json::Kind::Array)
        for (const auto& a : value->as_array())
            if (a.kind() == json::Kind::String) out.insert(a.as_string());
    return out;
}

std::map<std::string, std::string> read_pins(db::Connection& c) {
    std::map<std::string, std::string> out;
    if (auto value = load_value(c, kPinsKey); value && value->kind() == json::Kind::Object)
        for (const auto& [addr, pin] : value->as_object())
            if (pin.kind() == json::Kind::String) out[addr] = pin.as_string();
    return out;
}

// A field that is absent and one that is not a string give the same answer: nothing.
std::optional<std::string> text_of(const json::Value& object, const char* key) {
    const auto* v = object.find(key);
    return v && v->kind() == json::Kind::String ? std::optional(v->as_string()) : std::nullopt;
}

// An entry is an object of its fields; an earlier daemon kept the fingerprint alone, which reads
// as its operator's word.
std::optional<MemberCertificate> read_entry(const json::Value& value) {
    MemberCertificate cert;
    if (value.kind() == json::Kind::String) {
        cert.sha256 = value.as_string();
    } else if (value.kind() == json::Kind::Object) {
        // The empty fallback is no fingerprint, so an object without a usable "sha256" is turned
        // down by the check at the end.
        cert.sha256 = text_of(value, "sha256").value_or("");
        // An id that does not parse leaves `confirmed_by` unset, and the rest of the entry is
        // kept.
        if (auto by = text_of(value, "confirmed_by")) cert.confirmed_by = Uuid::try_parse(*by);
        const auto* proven = value.find("proven");
        // True only for a JSON true. A missing field reads as false, which matches write_members,
        // where the field is left out when false.
        cert.proven = proven && proven->kind() == json::Kind::Bool && proven->as_bool();
        cert.renewed = text_of(value, "renewed");
        // A malformed renewal is dropped by itself; the member's current certificate stays valid
        // without it.
        if (cert.renewed && !is_certificate_fingerprint(*cert.renewed)) cert.renewed.reset();
        if (const auto* replaced = value.find("replaced"); replaced && replaced->kind() == json::Kind::Object) {
            MemberCertificate::Replaced was;
            was.sha256 = text_of(*replaced, "sha256").value_or("");
            if (auto by = text_of(*replaced, "confirmed_by")) was.confirmed_by = Uuid::try_parse(*by);
            const auto* was_proven = replaced->find("proven");
            was.proven = was_proven && was_proven->kind() == json::Kind::Bool && was_proven->as_bool();
            // The replaced certificate is optional too: without a well-formed fingerprint it is
            // left out, and the entry survives.
            if (is_certificate_fingerprint(was.sha256)) cert.replaced = std::move(was);
        }
    }
    // Applies to both stored forms, so no entry enters the record without a well-formed
    // fingerprint.
    if (!is_certificate_fingerprint(cert.sha256)) return std::nullopt;
    return cert;
}

MemberRecord read_members(db::Connection& c) {
    MemberRecord::Entries entries;
    if (auto value = load_value(c, kMembersKey); value && value->kind() == json::Kind::Object)
        for (const auto& [member, entry] : value->as_object()) {
            const auto id = Uuid::try_parse(member);
            auto cert = read_entry(entry);
            // Both the member id and its entry must be readable; otherwise this one member is
            // skipped and the loop goes on.
            if (id && cert) entries[*id] = std::move(*cert);
        }
    std::set<std::string> revoked;
    // Revoked fingerprints have a row of their own, so they are read even when the members' row is
    // missing or damaged.
    if (auto value = load_value(c, kRevokedKey); value && value->kind() == json::Kind::Array)
        for (const auto& sha256 : value->as_array())
            if (sha256.kind() == json::Kind::String && is_certificate_fingerprint(sha256.as_string()))
                revoked.insert(sha256.as_string());
    return MemberRecord(std::move(entries), std::move(revoked));
}

// Writes two rows, the entries and the revoked set. Optional fields appear only when set: a
// certificate with nothing but its fingerprint becomes an object with the single field "sha256",
// which read_entry turns back into the same certificate.
void write_members(db::Connection& c, const MemberRecord& members) {
    json::Value::Object entries;
    for (const auto& [member, cert] : members.entries()) {
        json::Value::Object fields;
        fields.push_back({"sha256", json::Value::string(cert.sha256)});
        if (cert.confirmed_by) fields.push_back({"confirmed_by", json::Value::string(cert.confirmed_by->to_string())});
        if (cert.proven) fields.push_back({"proven", json::Value::boolean(true)});
        if (cert.renewed) fields.push_back({"renewed", json::Value::string(*cert.renewed)});
        if (cert.replaced) {
            json::Value::Object was;
            was.push_back({"sha256", json::Value::string(cert.replaced->sha256)});
            if (cert.replaced->confirmed_by)
                was.push_back({"confirmed_by", json::Value::string(cert.replaced->confirmed_by->to_string())});
            if (cert.replaced->proven) was.push_back({"proven", json::Value::boolean(true)});
            fields.push_back({"replaced", json::Value::object(std::move(was))});
        }
        entries.push_back({member.to_string(), json::Value::object(std::move(fields))});
    }
    save_value(c, kMembersKey, json::Value::object(std::move(entries)));
    std::vector<json::Value> revoked;
    for (const auto& sha256 : members.revoked()) revoked.push_back(json::Value::string(sha256));
    save_value(c, kRevokedKey, json::Value::array(std::move(revoked)));
}

void write_addresses(db::Connection& c, const std::set<std::string>& addresses) {
    std::vector<json::Value> items;
    for (const auto& a : addresses) items.push_back(json::Value::string(a));
    save_value(c, kAddressesKey, json::Value::array(std::move(items)));
}

void write_pins(db::Connection& c, const std::map<std::string, std::string>& pins) {
    json::Value::Object members;
    for (const auto& [addr, pin] : pins) members.push_back({addr, json::Value::string(pin)});
    save_value(c, kPinsKey, json::Value::object(std::move(members)));
}

}  // namespace

std::set<std::string> db_load_tls_peer_addresses(db::Database& database) {
    return database.with([&](db::Connection& c) {
        return with_context("failed to load the peer addresses that speak TLS", [&] { return read_addresses(c); });
    });
}

void db_save_tls_peer_addresses(db::Database& database, const std::vector<std::string>& addresses) {
    database.with([&](db::Connection& c) {
        with_context("failed to save the peer addresses that speak TLS", [&] {
            // The braces build a set from the vector, which sorts it and drops duplicates: b, a, a
            // is stored as ["a","b"].
            write_addresses(c, {addresses.begin(), addresses.end()});
        });
    });
}

std::map<std::string, std::string> db_load_peer_certificate_pins(db::Database& database) {
    return database.with([&](db::Connection& c) {
        return with_context("failed to load the pinned peer certificates", [&] { return read_pins(c); });
    });
}

void db_save_peer_certificate_pins(db::Database& database, const std::map<std::string, std::string>& pins) {
    database.with([&](db::Connection& c) {
        with_context("failed to save the pinned peer certificates", [&] { write_pins(c, pins); });
    });
}

MemberRecord db_load_member_certificates(db::Database& database) {
    return database.with([&](db::Connection& c) {
        return with_context("failed to load the certificates of the members", [&] { return read_members(c); });
    });
}

void db_save_member_certificates(db::Database& database, const MemberRecord& members) {
    database.with([&](db::Connection& c) {
        with_context("failed to save the certificates of the members", [&] { write_members(c, members); });
    });
}

// Changes the stored record directly, starting from what the database holds and not from a running
// node's memory. Returns what `change` returned.
bool db_change_member_certificates(db::Database& database,
                                   const std::function<bool(MemberRecord&, std::vector<CertificateNews>&)>& change) {
    return database.with([&](db::Connection& c) {
        return with_context("failed to save the certificates of the members", [&] {
            // Keeps the read, the change and both row writes together, so the entries and the
            // revoked set cannot be stored out of step. If `change` throws, the commit is not
            // reached.
            db::Transaction tx(c);
            auto members = read_members(c);
            // `change` needs somewhere to put its news, but the list ends here; the caller learns
            // only whether something changed.
            std::vector<CertificateNews> news;
            const bool changed = change(members, news);
            if (changed) write_members(c, members);
            tx.commit();
            return changed;
        });
    });
}

// Stores the outcome of an adoption for one address and leaves the others as they were. An empty
// `pin` means that none applies, so speaks_tls = true with an empty pin adds the address and
// removes any older pin for it.
void db_remember_adopted_tls(db::Database& database, const std::string& addr, bool speaks_tls, const std::string& pin) {
    database.with([&](db::Connection& c) {
        with_context("failed to save what the adoption learnt of the peer's TLS", [&] {
            // Address and pin are committed together, so a failure between the two writes cannot
            // leave one updated without the other.
            db::Transaction tx(c);
            auto addresses = read_addresses(c);
            if (speaks_tls)
                addresses.insert(addr);
            else
                addresses.erase(addr);
            write_addresses(c, addresses);
            auto pins = read_pins(c);
            if (pin.empty())
                pins.erase(addr);
            else
                pins[addr] = pin;
            write_pins(c, pins);
            tx.commit();
        });
    });
}

}  // namespace velk::cluster
