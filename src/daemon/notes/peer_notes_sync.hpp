#pragma once
// SyncNotesConfig: the notes settings every member shares, as a member sends them and as this
// node tells a member that links to it.
#include "daemon/notes/notes_needs.hpp"

namespace velk {
class PeerServers;
}

namespace velk::notes {

void register_peer_notes_sync(PeerServers& servers, NeedsOf<NotesNeeds> needs);

}  // namespace velk::notes
