#pragma once
// Settings every member shares, saved on this node: every connected member is sent them (each
// adopts them by its own rule). Nothing is sent on a daemon that runs no cluster node.
#include "wire/notes.hpp"
#include "wire/update.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::cluster {

void share_notes_settings(const DaemonContext& state, const wire::SharedNotesConfig& config);
void share_remote_update_settings(const DaemonContext& state, const wire::RemoteUpdateSettings& settings);

}  // namespace velk::cluster
