// Notifications are stored per node: the client's node gathers its own and every connected
// peer's, and a peer asked for them answers with its own only.
#include <algorithm>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/database.hpp"
#include "daemon/db/notifications.hpp"
#include "daemon/host/system_handlers.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/rpc/client_registry.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/peer_fan_out.hpp"
#include "util/time.hpp"
#include "wire/messages.hpp"

namespace velk::host {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

namespace {

wire::NotificationRecord to_record(db::NotificationRow row) {
    wire::NotificationRecord r;
    r.id = std::move(row.id);
    r.created_at_ms = row.created_at_ms;
    r.kind = std::move(row.kind);
    r.session_id = std::move(row.session_id);
    r.node_id = std::move(row.node_id);
    r.title = std::move(row.title);
    r.body = std::move(row.body);
    return r;
}

// Every peer's records, appended in peer order; each answering peer adds its client count.
asio::awaitable<NotificationsResult> gather_from_peers(std::shared_ptr<ClusterLink> cluster, std::int64_t since_ms,
                                                       NotificationsResult result) {
    std::string payload;
    try {
        payload = wire::encode_client_message(wire::ClientMessage(cm::GetNotifications{since_ms}));
    } catch (const std::exception&) {
        co_return result;
    }
    auto answers = co_await rpc::ask_peers(cluster, cluster->answering_peers(), std::move(payload));
    for (auto& answer : answers) {
        const std::string peer = answer.peer.to_string();
        if (!answer.payload) {
            log::warn(log_target::server_notifications, "peer did not answer GetNotifications",
                      {{"peer", peer}, {"error", answer.error}});
            continue;
        }
        std::vector<wire::ServerMessage> replies;
        try {
            replies = rpc::decode_server_message_list(*answer.payload);
        } catch (const std::exception& e) {
            log::warn(log_target::server_notifications, "failed to parse peer Notifications",
                      {{"peer", peer}, {"error", e.what()}});
            continue;
        }
        for (auto& reply : replies) {
            auto* notifications = reply.get_if<sm::Notifications>();
            if (!notifications) continue;
            for (auto& item : notifications->items) result.items.push_back(std::move(item));
            result.active_clients += notifications->active_clients;
        }
    }
    co_return result;
}

}  // namespace

asio::awaitable<std::vector<wire::NotificationRecord>> read_local_notifications(HostNeeds state,
                                                                                std::int64_t since_ms) {
    std::vector<wire::NotificationRecord> items;
    auto database = state.database;
    if (!database) co_return items;
    std::vector<db::NotificationRow> rows;
    try {
        co_await run_blocking(
            [&database, &rows, since_ms] { rows = db::db_load_notifications_since(*database, since_ms); });
    } catch (const std::exception& e) {
        log::warn(log_target::server_notifications, "failed to read local notifications", {{"error", e.what()}});
        co_return items;
    }
    // Gathered across the cluster, a record must say which node keeps it.
    std::optional<std::string> label;
    if (state.cluster && state.cluster->is_clustered())
        if (auto id = state.cluster->own_node_id()) label = id->to_string();
    items.reserve(rows.size());
    for (auto& row : rows) {
        items.push_back(to_record(std::move(row)));
        if (!items.back().node_id) items.back().node_id = label;
    }
    co_return items;
}

asio::awaitable<NotificationsResult> local_notifications(HostNeeds state, std::int64_t since_ms) {
    NotificationsResult result;
    result.now_ms = unix_millis_now();
    result.active_clients = state.client_endpoint->clients->count_app_clients();
    result.items = co_await read_local_notifications(state, since_ms);
    co_return result;
}

asio::awaitable<NotificationsResult> get_notifications_fan_out(HostNeeds state, std::int64_t since_ms) {
    NotificationsResult result = co_await local_notifications(state, since_ms);
    auto cluster = state.cluster;
    if (cluster && cluster->is_clustered()) result = co_await gather_from_peers(cluster, since_ms, std::move(result));
    std::stable_sort(result.items.begin(), result.items.end(),
                     [](const auto& a, const auto& b) { return a.created_at_ms < b.created_at_ms; });
    co_return result;
}

}  // namespace velk::host
