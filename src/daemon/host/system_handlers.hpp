#pragma once
// Handlers of the system requests: notifications, connected clients, client log relay, host
// directories and addresses, OS users, the daemon log and adoptable processes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/host/host_needs.hpp"
#include "daemon/rpc/client_registry.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::host {

struct NotificationsResult {
    std::vector<wire::NotificationRecord> items;
    std::int64_t now_ms = 0;
    std::uint32_t active_clients = 0;
};
// This node's records newer than `since_ms` and those of every connected peer, oldest first,
// with the count of app clients connected here and to the peers that answered. Never fails.
boost::asio::awaitable<NotificationsResult> get_notifications_fan_out(HostNeeds state, std::int64_t since_ms);
// This node's part alone, as a peer gathering the cluster's notifications is answered.
boost::asio::awaitable<NotificationsResult> local_notifications(HostNeeds state, std::int64_t since_ms);
// This node's stored records newer than `since_ms`; in a cluster, those that name no node are
// marked with this node's id. A failed read is logged and yields none.
boost::asio::awaitable<std::vector<wire::NotificationRecord>> read_local_notifications(HostNeeds state,
                                                                                       std::int64_t since_ms);

// Relays a log question to the client `client_id` and waits up to `timeout` for its answer.
// Throws velk::Error with the failure text.
boost::asio::awaitable<rpc::ClientLogReply> route_client_log_request(
    HostNeeds state, std::string client_id, std::optional<std::uint32_t> lines, rpc::ClientLogReply::Kind kind,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// ListOsUsers and GetDaemonLog as this node serves them (OsUserList / DaemonLog under this
// node's label, or Error "failed to read daemon log: …").
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ListOsUsers>> list_os_users_here(HostNeeds state);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetDaemonLog>> daemon_log_here(
    HostNeeds state, std::optional<std::uint32_t> lines);

}  // namespace velk::host
