#include "daemon/service/peer_restart.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/service/daemon_restart.hpp"

namespace velk::service {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

asio::awaitable<void> restart_for_peer(std::shared_ptr<StopRequests> stop,
                                       PeerReply<wire::PeerMessage::Kind::RestartNode> answer, Uuid driver) {
    acknowledge_driver(answer(pm::RestartNodeAck{true, "restarting"}), driver,
                       "failed to send RestartNodeAck to driver");
    co_await restart_after_answer(std::move(stop), log_target::cluster_bridge,
                                  "cluster bridge: restarting daemon now (peer-driven)");
}

asio::awaitable<void> restart_node_for_peer(ServiceNeeds daemon,
                                            PeerCallOf<wire::PeerMessage::Kind::RestartNode> call) {
    log::info(log_target::cluster_bridge, "cluster bridge: peer-driven restart requested",
              {{"driver", call.from.to_string()}});
    daemon.tasks->spawn(call.executor, restart_for_peer(daemon.stop, call.answer, call.from), TaskScope::Work::request);
    co_return;
}

}  // namespace

void acknowledge_driver(bool delivered, const Uuid& driver, std::string_view failure_line) {
    if (delivered) return;
    log::warn(log_target::cluster_bridge, std::string(failure_line),
              {{"driver", driver.to_string()}, {"error", "peer not connected"}});
}

// It acts once the link's earlier messages are served, and the link reads on meanwhile.
void register_peer_restart(PeerServers& servers, NeedsOf<ServiceNeeds> needs) {
    servers.of(std::move(needs)).add<wire::PeerMessage::Kind::RestartNode>(restart_node_for_peer);
}

}  // namespace velk::service
