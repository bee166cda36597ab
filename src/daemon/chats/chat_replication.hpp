#pragma once
// Chats that arrive from other nodes: stored, their workspaces written into this node's own
// folder, and announced to this node's clients.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/chats/chat_needs.hpp"
#include "platform/user_access.hpp"
#include "util/awaitable.hpp"
#include "wire/chat.hpp"
#include "wire/state_mutation.hpp"

namespace velk {
class ReplicatedRecords;
namespace db {
class Database;
}
}  // namespace velk

namespace velk::chats {

// A peer's chat changes, this node's chats and chat tombstones seeded at start, and a peer's
// snapshot, applied by the functions below in the chats' own queue (chat_apply_queue.hpp).
void register_chat_replication(ReplicatedRecords& records, NeedsOf<ChatNeeds> needs);
// Applies one replicated chat change from a peer; failures are thrown with their own message.
boost::asio::awaitable<void> apply_replicated_change(std::shared_ptr<ChatNeeds> state, wire::StateMutation change);
// A full state snapshot from a peer: every chat it holds is stored (tombstones removing), then
// clients get the whole list once.
boost::asio::awaitable<void> apply_replicated_snapshot(std::shared_ptr<ChatNeeds> state,
                                                       std::vector<wire::ChatRecord> chats,
                                                       std::vector<std::pair<Uuid, SystemTime>> removed);
// Stores a replicated record, writing a newer workspace into the local folder first; true when
// the chat was new here. A workspace inside the home of `run_as` (the chat's run-as account) is
// written as that account when the daemon runs as root.
bool apply_replicated_chat(db::Database& database, const wire::ChatRecord& record,
                           const std::string& chat_workspaces_dir, const std::string& notes_vault_dir,
                           const std::optional<platform::UserIdentity>& run_as = std::nullopt);

}  // namespace velk::chats
