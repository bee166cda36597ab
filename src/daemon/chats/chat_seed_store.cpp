/*
 * Reads the stored chats and the deletion tombstones into maps keyed by chat id.
 */
#include "daemon/chats/chat_seed_store.hpp"

#include "daemon/chats/chat_store.hpp"
#include "daemon/config/collection_steps.hpp"
#include "daemon/db/database.hpp"
#include "daemon/db/db_time.hpp"
#include "daemon/db/store_support.hpp"

namespace velk::chats {

std::map<Uuid, wire::ChatRecord> db_load_chat_records(db::Database& database) {
    std::vector<Uuid> ids;
    for (const auto& info : db_list_chats(database)) ids.push_back(info.id);
    auto records =
        load_chat_records<wire::ChatRecord>(ids, [&](const Uuid& id) { return db_load_chat_record(database, id); });
    std::map<Uuid, wire::ChatRecord> out;
    // Pairs by position: ids[i] belongs to records[i], so the loader must return one record for
    // each id, in the same order.
    for (std::size_t i = 0; i < ids.size(); ++i) out.emplace(ids[i], std::move(records[i]));
    return out;
}

std::map<Uuid, SystemTime> db_load_deleted_chat_tombstones(db::Database& database) {
    return database.with([&](db::Connection& c) {
        db::Statement stmt = c.cached("SELECT chat_id, removed_at FROM deleted_chats");
        std::map<Uuid, SystemTime> out;
        while (db::step_or_end(stmt)) {
            auto id = Uuid::try_parse(stmt.text(0));
            auto at = db::parse_db_time_lenient(stmt.text(1));
            // A row whose id or time cannot be parsed is skipped, so one bad row does not cost the
            // seed its other tombstones.
            if (id && at) out[*id] = *at;
        }
        return out;
    });
}

}  // namespace velk::chats
