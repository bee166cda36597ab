// ListTasks across the cluster: every node schedules only its own tasks, so the client's node
// asks all connected peers at once and merges what they answer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/routed_requests.hpp"
#include "wire/messages.hpp"

namespace velk::server {

namespace asio = boost::asio;
namespace sm = wire::server_message;

namespace {

constexpr std::string_view kTarget = "velk_daemon::server::tasks";

struct PeerAnswer {
    Uuid peer;
    std::optional<std::string> payload;
    std::string error;
};

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

asio::awaitable<void> ask_peer(std::shared_ptr<ClusterLink> cluster, std::string payload,
                               std::shared_ptr<std::vector<PeerAnswer>> answers, std::size_t index,
                               std::shared_ptr<DoneChannel> done) {
    try {
        (*answers)[index].payload = co_await cluster->forward_request((*answers)[index].peer, std::move(payload),
                                                                     kForwardTimeout);
    } catch (const std::exception& e) {
        (*answers)[index].error = e.what();
    }
    done->try_send(boost::system::error_code{}, index);
}

}  // namespace

asio::awaitable<Replies> list_tasks_fan_out(std::shared_ptr<DaemonState> state, Replies local) {
    sm::TaskList merged;
    for (auto& reply : local)
        if (auto* list = reply.get_if<sm::TaskList>())
            for (auto& task : list->tasks) merged.tasks.push_back(std::move(task));
    auto cluster = state->cluster;
    if (!cluster || !cluster->is_clustered()) co_return Replies{wire::ServerMessage(std::move(merged))};

    const auto peers = cluster->connected_peers();
    std::string payload;
    try {
        payload = wire::encode_client_message(wire::ClientMessage(wire::ClientMessage::Kind::ListTasks));
    } catch (const std::exception& e) {
        log::warn(kTarget, "failed to serialize ListTasks for fan-out", {{"error", e.what()}});
        co_return Replies{wire::ServerMessage(std::move(merged))};
    }
    auto answers = std::make_shared<std::vector<PeerAnswer>>();
    for (const auto& p : peers) answers->push_back({p, std::nullopt, {}});
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<DoneChannel>(executor, std::max<std::size_t>(peers.size(), 1));
    for (std::size_t i = 0; i < peers.size(); ++i)
        asio::co_spawn(executor, ask_peer(cluster, payload, answers, i, done), asio::detached);
    for (std::size_t i = 0; i < peers.size(); ++i) co_await done->async_receive(asio::use_awaitable);

    for (auto& answer : *answers) {
        const std::string peer = answer.peer.to_string();
        if (!answer.payload) {
            log::warn(kTarget, "peer did not answer ListTasks", {{"peer", peer}, {"error", answer.error}});
            merged.unreachable_nodes.push_back(peer);
            continue;
        }
        std::vector<wire::ServerMessage> replies;
        try {
            replies = decode_server_message_list(*answer.payload);
        } catch (const std::exception& e) {
            log::warn(kTarget, "failed to parse peer TaskList", {{"peer", peer}, {"error", e.what()}});
            merged.unreachable_nodes.push_back(peer);
            continue;
        }
        for (auto& reply : replies)
            if (auto* list = reply.get_if<sm::TaskList>())
                for (auto& task : list->tasks) merged.tasks.push_back(std::move(task));
    }
    // Members this node has known that are not linked now did not answer either.
    for (const auto& member : cluster->known_members())
        if (std::find(peers.begin(), peers.end(), member) == peers.end())
            merged.unreachable_nodes.push_back(member.to_string());
    co_return Replies{wire::ServerMessage(std::move(merged))};
}

}  // namespace velk::server
