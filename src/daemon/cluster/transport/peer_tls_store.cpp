#include "daemon/cluster/transport/peer_tls_store.hpp"

#include "daemon/db/database.hpp"
#include "daemon/db/store_support.hpp"
#include "util/error.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk::cluster {

namespace {
constexpr const char* kKey = "tls_peer_addresses";
}

std::set<std::string> db_load_tls_peer_addresses(db::Database& database) {
    return database.with([&](db::Connection& c) {
        return with_context("failed to load the peer addresses that speak TLS", [&] {
            std::set<std::string> out;
            db::Statement stmt = c.cached("SELECT value FROM metadata WHERE key = ?1");
            stmt.bind_all(std::string(kKey));
            if (!db::step_or_end(stmt)) return out;
            try {
                auto value = json::parse(stmt.text(0));
                for (const auto& a : value.as_array())
                    if (a.kind() == json::Kind::String) out.insert(a.as_string());
            } catch (const std::exception&) {
            }
            return out;
        });
    });
}

void db_save_tls_peer_addresses(db::Database& database, const std::vector<std::string>& addresses) {
    std::vector<json::Value> items;
    for (const auto& a : addresses) items.push_back(json::Value::string(a));
    std::string text;
    json::write_value(text, json::Value::array(std::move(items)));
    database.with([&](db::Connection& c) {
        with_context("failed to save the peer addresses that speak TLS", [&] {
            c.cached("INSERT OR REPLACE INTO metadata (key, value) VALUES (?1, ?2)").bind_all(std::string(kKey), text).run();
        });
    });
}

}  // namespace velk::cluster
