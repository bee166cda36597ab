#pragma once
// What the cluster's start-up seed reads of the stored chats: every durable chat as a replicated
// record, and every deletion tombstone.
#include <map>

#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/chat.hpp"

namespace velk::db {
class Database;
}

namespace velk::chats {

std::map<Uuid, wire::ChatRecord> db_load_chat_records(db::Database& database);
std::map<Uuid, SystemTime> db_load_deleted_chat_tombstones(db::Database& database);

}  // namespace velk::chats
