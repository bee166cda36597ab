#include "daemon/cluster/admin/admin_node.hpp"

#include <mutex>

#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/runtime.hpp"
#include "util/error.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;

namespace {

RunningNode& running_node_part(const DaemonContext& daemon) {
    return required_part(daemon.parts.running_node, "running cluster node");
}

}  // namespace

void attach_node(const std::shared_ptr<DaemonContext>& state, std::shared_ptr<ClusterNode> node) {
    running_node_part(*state).store(std::move(node));
}

void detach_node(const DaemonContext& state) { running_node_part(state).store(nullptr); }

std::shared_ptr<ClusterNode> running_node(const DaemonContext& daemon) { return running_node_part(daemon).load(); }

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
