#pragma once
// What the cluster module, its bridge to the daemon and its settings sync reach of the domains'
// parts; the rest they take from the daemon's state.
#include <memory>

#include "daemon/core/module_needs.hpp"

namespace velk {
class LocalAddressList;
namespace sessions {
struct SessionChannels;
}
}  // namespace velk

namespace velk::cluster {

struct ClusterChannels;
class IntroductionSlot;
class SaveSlot;
class TunnelIdentitySlot;

struct ClusterNeeds {
    std::shared_ptr<ClusterChannels> channels;
    // A peer's snapshot ends the local copies of sessions it no longer lists.
    std::shared_ptr<sessions::SessionChannels> session_channels;
    // What each hello says of this node: its addresses and its relay endpoint.
    std::shared_ptr<LocalAddressList> local_addresses;
    std::shared_ptr<TunnelIdentitySlot> tunnel_identity;
    // The news of new members, and the config.toml writes of the entries it remembers.
    std::shared_ptr<IntroductionSlot> introductions;
    std::shared_ptr<SaveSlot> config_saves;
};

}  // namespace velk::cluster
