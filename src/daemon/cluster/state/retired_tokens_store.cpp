/*
 * Stores the list of retired token hashes as one JSON text in a single metadata row, and reads it
 * back leniently, so that a missing or unparsable value yields an empty list.
 */
#include "daemon/cluster/state/retired_tokens_store.hpp"

#include "daemon/db/database.hpp"
#include "daemon/db/store_support.hpp"
#include "util/error.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk::cluster {

namespace {
constexpr const char* kRetiredKey = "retired_cluster_tokens";
}

std::vector<std::string> db_load_retired_tokens(db::Database& database) {
    return database.with([&](db::Connection& c) {
        return with_context("failed to load the retired cluster tokens", [&] {
            std::vector<std::string> out;
            db::Statement stmt = c.cached("SELECT value FROM metadata WHERE key = ?1");
            stmt.bind_all(std::string(kRetiredKey));
            if (!db::step_or_end(stmt)) return out;
            json::Value value;
            try {
                value = json::parse(stmt.text(0));
            } catch (const std::exception&) {
                return out;
            }
            // Elements that are not strings are passed over, and the others keep their order.
            for (const auto& hash : value.as_array())
                if (hash.kind() == json::Kind::String) out.push_back(hash.as_string());
            return out;
        });
    });
}

// Replaces the whole stored list without reading it first, so `hashes` must hold the older entries
// as well as the new one.
void db_save_retired_tokens(db::Database& database, const std::vector<std::string>& hashes) {
    std::vector<json::Value> items;
    for (const auto& hash : hashes) items.push_back(json::Value::string(hash));
    std::string text;
    json::write_value(text, json::Value::array(std::move(items)));
    database.with([&](db::Connection& c) {
        with_context("failed to save the retired cluster tokens", [&] {
            c.cached("INSERT OR REPLACE INTO metadata (key, value) VALUES (?1, ?2)")
                .bind_all(std::string(kRetiredKey), text)
                .run();
        });
    });
}

}  // namespace velk::cluster
