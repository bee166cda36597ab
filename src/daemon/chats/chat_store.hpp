#pragma once
// The chats of the local database: the chat rows, their transcripts, workspace entries and
// deletion tombstones. Every function takes the database's one lock for its own duration.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/chat.hpp"

namespace velk::db {
class Database;
}

namespace velk::chats {

struct NewChat {
    std::string title;
    std::optional<Uuid> project_id;
    wire::AgentProvider provider = wire::AgentProvider::Claude;
    wire::ChatSettings settings;
    wire::ChatWorkspaceKind workspace_kind = wire::ChatWorkspaceKind::Dedicated;
    std::string workspace_dir;
};

// The provider as the chats table stores it, and back.
std::string stored_provider(wire::AgentProvider provider);
wire::AgentProvider provider_from_stored(std::string_view text);

std::vector<wire::ChatInfo> db_list_chats(db::Database& database);
std::optional<wire::ChatInfo> db_load_chat(db::Database& database, const Uuid& chat_id);
wire::ChatInfo db_create_chat(db::Database& database, const NewChat& chat);
bool db_delete_chat(db::Database& database, const Uuid& chat_id);
// Deletes a chat removed here together with its tombstone, so that no copy of it stored from
// elsewhere meanwhile brings it back; false (leaving no tombstone) when there is no such chat.
bool db_remove_chat(db::Database& database, const Uuid& chat_id, SystemTime removed_at);
std::optional<wire::ChatInfo> db_rename_chat(db::Database& database, const Uuid& chat_id, const std::string& title);
std::optional<wire::ChatInfo> db_update_chat_settings(db::Database& database, const Uuid& chat_id,
                                                      const wire::ChatSettings& settings);
std::optional<wire::ChatInfo> db_set_chat_session(db::Database& database, const Uuid& chat_id,
                                                  const std::optional<Uuid>& session_id);
std::optional<wire::ChatInfo> db_set_chat_workspace_dir(db::Database& database, const Uuid& chat_id,
                                                        const std::string& workspace_dir);
std::optional<wire::ChatInfo> db_save_chat_attachments(db::Database& database, const Uuid& chat_id,
                                                       const std::vector<wire::ChatAttachment>& attachments);
void db_clear_stale_chat_sessions(db::Database& database);

wire::ChatTranscriptEntry db_append_chat_line(db::Database& database, const Uuid& chat_id, const std::string& line);
// Several lines in one transaction, in order; their entries come back in the same order.
std::vector<wire::ChatTranscriptEntry> db_append_chat_lines(db::Database& database, const Uuid& chat_id,
                                                            const std::vector<std::string>& lines);
// An entry made elsewhere; false when its id is already stored.
// Closes a reply still open (a user line after the last reply ending) with the provider-shaped
// ending that carries `notice`, in one go: the entry appended and the chat after it; nothing when
// no reply is open.
struct ClosedReply {
    wire::ChatTranscriptEntry entry;
    std::optional<wire::ChatInfo> chat;
};
std::optional<ClosedReply> db_close_open_reply(db::Database& database, const Uuid& chat_id,
                                               wire::AgentProvider provider, std::string_view notice);
bool db_append_chat_transcript_entry(db::Database& database, const Uuid& chat_id,
                                     const wire::ChatTranscriptEntry& entry);
std::vector<std::string> db_load_chat_transcript(db::Database& database, const Uuid& chat_id);

std::optional<std::string> db_load_chat_conversation_id(db::Database& database, const Uuid& chat_id);
void db_set_chat_conversation_id(db::Database& database, const Uuid& chat_id, const std::string& id, SystemTime at);
void db_clear_chat_conversation_id(db::Database& database, const Uuid& chat_id, SystemTime at);
// The conversation the chat's next agent resumes. One the provider refused in the chat's last
// reply is no longer resumable: it is cleared (as of `at`) and reported `forgotten`.
struct ResumableConversation {
    std::optional<std::string> id;
    bool forgotten = false;
};
ResumableConversation db_resumable_conversation(db::Database& database, const Uuid& chat_id, SystemTime at);

std::optional<wire::ChatRecord> db_load_chat_record(db::Database& database, const Uuid& chat_id);
void db_replace_chat_workspace_entries(db::Database& database, const Uuid& chat_id,
                                       const std::vector<wire::ChatWorkspaceEntry>& entries, SystemTime at);
// Whether the chat was removed here (it has a tombstone).
bool db_chat_removed(db::Database& database, const Uuid& chat_id);
enum class ReplicatedChatStore { created, merged, refused };
// Whether db_upsert_replicated_chat would change anything the record holds here: a snapshot
// mostly repeats what this node has stored.
bool db_replicated_chat_changes(db::Database& database, const wire::ChatRecord& record);
// Saves each removal mark and deletes the chat's rows, all in one transaction; true when any
// chat was deleted.
bool db_remove_replicated_chats(db::Database& database, const std::vector<std::pair<Uuid, SystemTime>>& removed);
// Inserts or merges a record another node made. A chat with a tombstone is refused: it is never
// brought back.
ReplicatedChatStore db_upsert_replicated_chat(db::Database& database, const wire::ChatRecord& record,
                                              const std::string& workspace_dir);

}  // namespace velk::chats
