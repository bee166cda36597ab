#include "daemon/core/daemon_module.hpp"

#include "daemon/core/daemon_state.hpp"

namespace velk {

void DaemonModule::register_pushes(rpc::ClientPushes& pushes, const std::shared_ptr<DaemonState>& state) {
    register_domain_pushes(pushes, state);
}

boost::asio::awaitable<void> DaemonModule::start(std::shared_ptr<DaemonState> state) { return start_domain(std::move(state)); }

}  // namespace velk
