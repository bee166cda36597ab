#include "daemon/service/service_module.hpp"

#include "daemon/rpc/handler_table.hpp"
#include "daemon/service/daemon_restart.hpp"
#include "daemon/service/peer_restart.hpp"

namespace velk::service {

namespace {

namespace asio = boost::asio;
using K = wire::ClientMessage::Kind;

class ServiceModule final : public DaemonModule {
public:
    std::string_view name() const override { return "service"; }
    void register_peer_servers(PeerServers& servers) override { register_peer_restart(servers); }

    void register_handlers(rpc::HandlerTable& table) override {
        table.add(K::RelayDaemonRestart, [](rpc::Request req) -> asio::awaitable<rpc::Replies> {
            rpc::Replies out;
            out.push_back(co_await relay_daemon_restart(
                req.daemon, req.as<wire::client_message::RelayDaemonRestart>().target_node_id));
            co_return out;
        });
    }
};

}  // namespace

std::unique_ptr<DaemonModule> make_service_module() { return std::make_unique<ServiceModule>(); }

}  // namespace velk::service
