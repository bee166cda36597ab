// ListTasks across the cluster: every node schedules only its own tasks, so the client's node
// asks all connected peers at once and merges what they answer. A peer whose link carries
// nothing now is not waited for, and every member whose tasks the list lacks is named in it, its
// tasks listed as last heard of.
#include "daemon/tasks/task_listing.hpp"

#include <algorithm>
#include <set>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/peer_fan_out.hpp"
#include "daemon/tasks/member_tasks.hpp"
#include "wire/messages.hpp"

namespace velk::tasks {

namespace asio = boost::asio;
namespace sm = wire::server_message;

namespace {

// The tasks of `answer`'s TaskList replies; nothing when it holds none (an error), which leaves
// them out as surely as no answer.
std::optional<std::vector<wire::Task>> answered_tasks(const rpc::PeerAnswer& answer) {
    const std::string peer = answer.peer.to_string();
    if (!answer.payload) {
        log::warn(log_target::server_tasks, "peer did not answer ListTasks", {{"peer", peer}, {"error", answer.error}});
        return std::nullopt;
    }
    std::vector<wire::ServerMessage> replies;
    try {
        replies = rpc::decode_server_message_list(*answer.payload);
    } catch (const std::exception& e) {
        log::warn(log_target::server_tasks, "failed to parse peer TaskList", {{"peer", peer}, {"error", e.what()}});
        return std::nullopt;
    }
    std::optional<std::vector<wire::Task>> out;
    for (auto& reply : replies)
        if (auto* list = reply.get_if<sm::TaskList>()) {
            if (!out) out.emplace();
            for (auto& task : list->tasks) out->push_back(std::move(task));
        }
    return out;
}

}  // namespace

asio::awaitable<TaskListing> list_tasks_fan_out(std::shared_ptr<ClusterLink> cluster, Lasting<MemberTasks> members,
                                                TaskListing local) {
    sm::TaskList merged;
    if (auto* list = local.get_if<sm::TaskList>())
        for (auto& task : list->tasks) merged.tasks.push_back(std::move(task));
    if (!cluster || !cluster->is_clustered()) co_return merged;

    const auto peers = cluster->answering_peers();
    std::string payload;
    try {
        payload = wire::encode_client_message(wire::ClientMessage(wire::ClientMessage::Kind::ListTasks));
    } catch (const std::exception& e) {
        log::warn(log_target::server_tasks, "failed to serialize ListTasks for fan-out", {{"error", e.what()}});
        co_return merged;
    }
    std::vector<Uuid> unanswered;
    auto answers = co_await rpc::ask_peers(cluster, peers, std::move(payload));
    for (auto& answer : answers) {
        auto tasks = answered_tasks(answer);
        if (!tasks) {
            unanswered.push_back(answer.peer);
            continue;
        }
        members->answered(answer.peer, *tasks);
        for (auto& task : *tasks) merged.tasks.push_back(std::move(task));
    }
    // Members this node has known that are not linked now did not answer either.
    for (const auto& member : cluster->known_members())
        if (std::find(peers.begin(), peers.end(), member) == peers.end()) unanswered.push_back(member);
    // A task moved off a member that has not answered since is listed where it is now.
    std::set<Uuid> listed;
    for (const auto& task : merged.tasks) listed.insert(task.id);
    for (const auto& member : unanswered) {
        merged.unreachable_nodes.push_back(member.to_string());
        for (auto& task : members->last_known(member))
            if (listed.insert(task.id).second) merged.tasks.push_back(std::move(task));
    }
    co_return merged;
}

}  // namespace velk::tasks
