#include "daemon/cluster/admin/admin_node.hpp"

#include <mutex>

#include "daemon/cluster/cluster_node.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/runtime.hpp"
#include "util/error.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;

namespace {

// The node this daemon runs, in the daemon's slot for the cluster administration.
struct RunningNode {
    std::mutex mutex;
    std::shared_ptr<ClusterNode> node;
};

void set_running_node(const DaemonContext& daemon, std::shared_ptr<ClusterNode> node) {
    auto& slot = daemon.domains.get<RunningNode>();
    std::lock_guard lock(slot.mutex);
    slot.node = std::move(node);
}

}  // namespace

void attach_node(const std::shared_ptr<DaemonContext>& state, std::shared_ptr<ClusterNode> node) {
    set_running_node(*state, std::move(node));
}

void detach_node(const DaemonContext& state) { set_running_node(state, nullptr); }

std::shared_ptr<ClusterNode> running_node(const DaemonContext& daemon) {
    auto& slot = daemon.domains.get<RunningNode>();
    std::lock_guard lock(slot.mutex);
    return slot.node;
}

asio::awaitable<std::string> change_config(std::shared_ptr<DaemonContext> state,
                                           std::function<void(DaemonConfig&)> change) {
    auto job = [state, change = std::move(change)]() -> std::string {
        std::lock_guard lock(state->config->file_mutex());
        try {
            state->config->update_and_save(change);
        } catch (const Error& e) {
            return e.message().empty() ? std::string("unknown error") : e.message();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    };
    co_return co_await run_blocking(std::move(job));
}

std::string not_this_node(const Uuid& named) { return "node " + named.to_string() + " is not this node"; }

wire::ServerMessage action_ack(std::string action, bool ok, std::string message) {
    return wire::server_message::ClusterActionAck{std::move(action), ok, std::move(message)};
}

}  // namespace velk::cluster::admin
