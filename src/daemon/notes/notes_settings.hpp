#pragma once
// The notes settings requests, the S3 connection test and the manual sync.

#include <memory>

#include "daemon/config/daemon_config.hpp"
#include "daemon/notes/notes_needs.hpp"
#include "util/awaitable.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::notes {

class NotesRuntime;

inline constexpr std::uint64_t kMinSyncIntervalSecs = 60;

wire::NotesSettings notes_settings_from_section(const NotesSection& section, bool configured);
wire::SharedNotesConfig shared_notes_config(const NotesSection& section);
void apply_shared_notes_config(NotesSection& section, const wire::SharedNotesConfig& shared);

// Settings a peer shared: adopted only when strictly newer than this node's (`updated_at`), then
// saved, a resync raised and clients told. For the cluster bridge. Returns whether adopted;
// throws velk::Error ("failed to persist synced notes config") when the save fails.
bool adopt_shared_notes_config(const NotesNeeds& daemon, NotesRuntime& runtime, const wire::SharedNotesConfig& shared);

// NotesSettings for this node (no node_id).
wire::Answer<wire::ClientMessageKind::GetNotesSettings> get_notes_settings(const NotesNeeds& daemon);
// NotesSettings, or Error "failed to save notes settings: …".
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SetNotesSettings>> save_notes_settings_request(
    NotesNeeds daemon, std::shared_ptr<NotesRuntime> runtime, wire::client_message::SetNotesSettings request);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TestNotesS3>> test_notes_s3_request(NotesNeeds daemon);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SyncNotes>> sync_notes_request(
    NotesNeeds daemon, std::shared_ptr<NotesRuntime> runtime, wire::NotesSyncDirection direction);

}  // namespace velk::notes
