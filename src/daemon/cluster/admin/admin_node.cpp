#include "daemon/cluster/admin/admin_node.hpp"

#include <mutex>

#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "util/error.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;

std::shared_ptr<ClusterNode> running_node(const AdminNeeds& state) { return state.running_node->load(); }

rpc::AuditLog& audit_log(const AdminNeeds& state) {
    // A test's needs audit nothing.
    return state.audit ? *state.audit : *rpc::audit_log(nullptr);
}

asio::awaitable<std::string> change_config(std::shared_ptr<SharedConfig> config,
                                           std::function<void(DaemonConfig&)> change) {
    auto job = [config, change = std::move(change)]() -> std::string {
        std::lock_guard lock(config->file_mutex());
        try {
            config->update_and_save(change);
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

wire::server_message::ClusterActionAck action_ack(std::string action, bool ok, std::string message) {
    return wire::server_message::ClusterActionAck{std::move(action), ok, std::move(message)};
}

}  // namespace velk::cluster::admin
