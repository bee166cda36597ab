// ListTasks across the cluster: every node schedules only its own tasks, so the client's node
// asks all connected peers at once and merges what they answer. A peer whose link carries
// nothing now is not waited for, and every member whose tasks the list lacks is named in it.
#include <algorithm>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/peer_fan_out.hpp"
#include "daemon/rpc/routed_requests.hpp"
#include "wire/messages.hpp"

namespace velk::rpc {

namespace asio = boost::asio;
namespace sm = wire::server_message;

asio::awaitable<Replies> list_tasks_fan_out(std::shared_ptr<ClusterLink> cluster, Replies local) {
    sm::TaskList merged;
    for (auto& reply : local)
        if (auto* list = reply.get_if<sm::TaskList>())
            for (auto& task : list->tasks) merged.tasks.push_back(std::move(task));
    if (!cluster || !cluster->is_clustered()) co_return Replies{wire::ServerMessage(std::move(merged))};

    const auto peers = cluster->answering_peers();
    std::string payload;
    try {
        payload = wire::encode_client_message(wire::ClientMessage(wire::ClientMessage::Kind::ListTasks));
    } catch (const std::exception& e) {
        log::warn(log_target::server_tasks, "failed to serialize ListTasks for fan-out", {{"error", e.what()}});
        co_return Replies{wire::ServerMessage(std::move(merged))};
    }
    auto answers = co_await ask_peers(cluster, peers, std::move(payload));
    for (auto& answer : answers) {
        const std::string peer = answer.peer.to_string();
        if (!answer.payload) {
            log::warn(log_target::server_tasks, "peer did not answer ListTasks",
                      {{"peer", peer}, {"error", answer.error}});
            merged.unreachable_nodes.push_back(peer);
            continue;
        }
        std::vector<wire::ServerMessage> replies;
        try {
            replies = decode_server_message_list(*answer.payload);
        } catch (const std::exception& e) {
            log::warn(log_target::server_tasks, "failed to parse peer TaskList", {{"peer", peer}, {"error", e.what()}});
            merged.unreachable_nodes.push_back(peer);
            continue;
        }
        bool listed = false;
        for (auto& reply : replies)
            if (auto* list = reply.get_if<sm::TaskList>()) {
                listed = true;
                for (auto& task : list->tasks) merged.tasks.push_back(std::move(task));
            }
        // An answer without its tasks (an error) leaves them out as surely as no answer.
        if (!listed) merged.unreachable_nodes.push_back(peer);
    }
    // Members this node has known that are not linked now did not answer either.
    for (const auto& member : cluster->known_members())
        if (std::find(peers.begin(), peers.end(), member) == peers.end())
            merged.unreachable_nodes.push_back(member.to_string());
    co_return Replies{wire::ServerMessage(std::move(merged))};
}

}  // namespace velk::rpc
