#include "daemon/service/service_module.hpp"

#include "daemon/rpc/handler_table.hpp"
#include "daemon/service/daemon_restart.hpp"
#include "daemon/service/peer_restart.hpp"

namespace velk::service {

namespace {

namespace asio = boost::asio;
using K = wire::ClientMessage::Kind;

asio::awaitable<wire::Answer<K::RelayDaemonRestart>> relay_restart_request(ServiceNeeds daemon, rpc::Request req) {
    auto target = req.as<wire::client_message::RelayDaemonRestart>().target_node_id;
    co_return co_await relay_daemon_restart(std::move(daemon), std::move(target));
}

class ServiceModule final : public DaemonModule {
public:
    explicit ServiceModule(NeedsOf<ServiceNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "service"; }
    void register_peer_servers(PeerServers& servers) override { register_peer_restart(servers, needs_); }

    void register_handlers(rpc::HandlerTable& table) override {
        auto handlers = table.of(needs_);
        handlers.add<K::RelayDaemonRestart>(relay_restart_request);
    }

private:
    NeedsOf<ServiceNeeds> needs_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_service_module(NeedsOf<ServiceNeeds> needs) {
    return std::make_unique<ServiceModule>(needs);
}

}  // namespace velk::service
