#include "daemon/ssh/peer_ssh_key_sync.hpp"

#include "daemon/config/daemon_config.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/ssh/ssh_replication.hpp"
#include "daemon/ssh/ssh_vault_rotation.hpp"

namespace velk::ssh {

void register_peer_ssh_key_sync(PeerServers& servers, NeedsOf<SshNeeds> needs) {
    servers.take_settings_part([needs](DaemonConfig& next, const Uuid& own_node_id,
                                       const wire::peer_message::SyncClusterConfig& sync) -> PeerServers::AfterSave {
        auto old_key = adopt_peer_ssh_key(next, own_node_id, sync.ssh_secret_key, sync.ssh_secret_key_owner);
        if (!old_key) return {};
        return [needs, old_key = std::move(*old_key),
                new_key = next.ssh_secret_key.value_or("")]() -> boost::asio::awaitable<void> {
            return reseal_and_republish_ssh_vault(needs(), old_key, new_key);
        };
    });
}

}  // namespace velk::ssh
