#include "daemon/cluster/state/member_changes.hpp"

#include "daemon/db/database.hpp"
#include "daemon/db/db_time.hpp"
#include "daemon/db/store_support.hpp"
#include "util/error.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk::cluster {

namespace {

constexpr const char* kChangesKey = "cluster_member_changes";

// A change made here comes after any held of the member, whatever this clock says.
SystemTime after_held(const MemberChanges::Held& held, const Uuid& member, SystemTime now) {
    auto it = held.find(member);
    if (it == held.end() || it->second.at < now) return now;
    return it->second.at + std::chrono::milliseconds(1);
}

wire::MemberChange told_form(const HeldChange& change) {
    wire::MemberChange out;
    out.removed = change.removed;
    out.at = change.at;
    out.sha256 = change.sha256;
    return out;
}

}  // namespace

HeldChange MemberChanges::adopted_here(const Uuid& member, std::optional<std::string> sha256, SystemTime now) {
    std::lock_guard lock(mutex_);
    HeldChange change{false, after_held(held_, member, now), std::move(sha256), std::nullopt};
    held_[member] = change;
    return change;
}

HeldChange MemberChanges::removed_here(const Uuid& member, SystemTime now) {
    std::lock_guard lock(mutex_);
    HeldChange change{true, after_held(held_, member, now), std::nullopt, std::nullopt};
    held_[member] = change;
    return change;
}

std::vector<MemberChanges::Taken> MemberChanges::take(const Uuid& from, const std::map<Uuid, wire::MemberChange>& told,
                                                      const Uuid& own) {
    std::vector<Taken> out;
    std::lock_guard lock(mutex_);
    for (const auto& [member, change] : told) {
        // A member's word about itself is no adoption (that is its adopter's) nor a removal.
        if (member == own || member == from || member.is_nil()) continue;
        auto it = held_.find(member);
        if (it != held_.end() && it->second.at >= change.at) continue;
        HeldChange held{change.removed, change.at, change.removed ? std::nullopt : change.sha256,
                        change.removed ? std::nullopt : std::optional(from)};
        held_[member] = held;
        out.push_back({member, std::move(held)});
    }
    return out;
}

std::map<Uuid, wire::MemberChange> MemberChanges::to_tell() const {
    std::map<Uuid, wire::MemberChange> out;
    std::lock_guard lock(mutex_);
    for (const auto& [member, change] : held_)
        if (change.removed || !change.by) out[member] = told_form(change);
    return out;
}

void MemberChanges::clear() {
    std::lock_guard lock(mutex_);
    held_.clear();
}

MemberChanges::Held MemberChanges::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

MemberChanges::Held db_load_member_changes(db::Database& database) {
    return database.with([&](db::Connection& c) {
        return with_context("failed to load the cluster's adoptions and removals", [&] {
            MemberChanges::Held out;
            db::Statement stmt = c.cached("SELECT value FROM metadata WHERE key = ?1");
            stmt.bind_all(std::string(kChangesKey));
            if (!db::step_or_end(stmt)) return out;
            json::Value value;
            try {
                value = json::parse(stmt.text(0));
            } catch (const std::exception&) {
                return out;
            }
            for (const auto& [member, entry] : value.as_object()) {
                const auto id = Uuid::try_parse(member);
                const auto* at = entry.find("at");
                const auto when = at && at->kind() == json::Kind::String ? db::parse_db_time(at->as_string())
                                                                         : std::optional<SystemTime>();
                if (!id || !when) continue;
                HeldChange change;
                change.at = *when;
                const auto* removed = entry.find("removed");
                change.removed = removed && removed->kind() == json::Kind::Bool && removed->as_bool();
                if (const auto* sha = entry.find("sha256"); sha && sha->kind() == json::Kind::String)
                    change.sha256 = sha->as_string();
                if (const auto* by = entry.find("by"); by && by->kind() == json::Kind::String)
                    change.by = Uuid::try_parse(by->as_string());
                out[*id] = std::move(change);
            }
            return out;
        });
    });
}

void db_save_member_changes(db::Database& database, const MemberChanges::Held& held) {
    json::Value::Object entries;
    for (const auto& [member, change] : held) {
        json::Value::Object fields;
        if (change.removed) fields.push_back({"removed", json::Value::boolean(true)});
        fields.push_back({"at", json::Value::string(db::format_db_time(change.at))});
        if (change.sha256) fields.push_back({"sha256", json::Value::string(*change.sha256)});
        if (change.by) fields.push_back({"by", json::Value::string(change.by->to_string())});
        entries.push_back({member.to_string(), json::Value::object(std::move(fields))});
    }
    std::string text;
    json::write_value(text, json::Value::object(std::move(entries)));
    database.with([&](db::Connection& c) {
        with_context("failed to save the cluster's adoptions and removals", [&] {
            c.cached("INSERT OR REPLACE INTO metadata (key, value) VALUES (?1, ?2)")
                .bind_all(std::string(kChangesKey), text)
                .run();
        });
    });
}

}  // namespace velk::cluster
