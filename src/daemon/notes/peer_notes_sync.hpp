#pragma once
// SyncNotesConfig: the notes settings every member shares, as a member sends them and as this
// node tells a member that links to it.
#include "daemon/notes/notes_needs.hpp"

namespace velk {
class ClusterLink;
class PeerServers;
namespace wire {
struct SharedNotesConfig;
}
}  // namespace velk

namespace velk::notes {

void register_peer_notes_sync(PeerServers& servers, NeedsOf<NotesNeeds> needs);

// The settings saved on this node, sent to every connected member (each adopts them by its rule).
void share_notes_settings(ClusterLink& cluster, const wire::SharedNotesConfig& config);

}  // namespace velk::notes
