#include "daemon/ssh/ssh_module.hpp"

#include "daemon/daemon_state.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/ssh/ssh_requests.hpp"

namespace velk {

namespace {

using K = wire::ClientMessage::Kind;

class SshModule final : public DaemonModule {
public:
    std::string_view name() const override { return "ssh"; }

    void register_handlers(rpc::HandlerTable& table) override {
        table.add({K::ListSshConnections, K::SaveSshConnection, K::DeleteSshConnection, K::ConnectSsh,
                   K::ListSshCredentials, K::SaveSshCredential, K::DeleteSshCredential},
                  [](rpc::Request req) { return ssh::handle_ssh_request(req.state, req.message); });
    }

    boost::asio::awaitable<void> start(std::shared_ptr<DaemonState> state) override {
        co_await ssh::ensure_ssh_secret_key(std::move(state));
    }
};

}  // namespace

std::unique_ptr<DaemonModule> make_ssh_module() { return std::make_unique<SshModule>(); }

}  // namespace velk
