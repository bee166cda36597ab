#pragma once
// Settings every member shares, saved on this node: every connected member is sent them (each
// adopts them by its own rule). The daemon reaches them through ClusterLink.
#include "wire/notes.hpp"
#include "wire/update.hpp"

namespace velk::cluster {

class ClusterNode;

void share_notes_settings(ClusterNode& node, const wire::SharedNotesConfig& config);
void share_remote_update_settings(ClusterNode& node, const wire::RemoteUpdateSettings& settings);

}  // namespace velk::cluster
