#include "daemon/host/host_module.hpp"

#include "daemon/host/host_requests.hpp"
#include "daemon/host/notifications_route.hpp"
#include "daemon/host/system_handlers.hpp"
#include "daemon/host/file_io.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"

namespace velk::host {

namespace {

namespace asio = boost::asio;
using K = wire::ClientMessage::Kind;

asio::awaitable<rpc::Replies> system_request(rpc::Request req) {
    auto out = co_await handle_system_request(req.daemon, req.message);
    if (!out) co_return rpc::Replies{rpc::not_available(req.message)};
    co_return std::move(*out);
}

asio::awaitable<rpc::Replies> notifications_request(rpc::Request req) {
    const std::int64_t since_ms = req.as<wire::client_message::GetNotifications>().since_ms;
    NotificationsResult r;
    // A peer gathering the cluster's notifications asks for this node's own; it asks the others itself.
    if (req.connection.forwarded)
        r = co_await local_notifications(req.daemon, since_ms);
    else
        r = co_await get_notifications_fan_out(req.daemon, since_ms);
    co_return rpc::Replies{wire::ServerMessage(wire::server_message::Notifications{std::move(r.items), r.now_ms, r.active_clients})};
}

asio::awaitable<rpc::Replies> diagnostics_request(rpc::Request req) {
    co_return co_await handle_diagnostics_request(req.daemon, req.message);
}

asio::awaitable<rpc::Replies> fs_request(rpc::Request req) {
    co_return co_await handle_fs_request(req.daemon, req.message);
}

class HostModule final : public DaemonModule {
public:
    std::string_view name() const override { return "host"; }
    void register_handlers(rpc::HandlerTable& table) override {
        table.add({K::ListOsUsers, K::GetDaemonLog}, diagnostics_request);
        table.add({K::ListDirectory, K::CreateDirectory, K::ListProcesses, K::GetLocalAddresses,
                   K::ListConnectedClients, K::GetAppLog, K::GetFrontendDiagnostics, K::AppLogResponse,
                   K::FrontendDiagnosticsResponse},
                  system_request);
        table.add(K::GetNotifications, notifications_request);
        table.add({K::FsList, K::FsTree, K::FsReadText, K::FsReadBinary, K::FsReadChunk, K::FsWriteText,
                   K::FsCreateFile, K::FsCreateDir, K::FsMove, K::FsCopy, K::FsDelete, K::FsUpload},
                  fs_request);
        table.limits().cap(K::FsUpload, rpc::base64_message_size(kBinaryLimit));
        table.limits().cap(K::FsWriteText, rpc::text_message_size(kTextLimit));
    }

    void register_routes(net::Router& router, const std::shared_ptr<rpc::DaemonState>& state) override {
        router.get("/notifications", make_notifications_handler(state));
    }
};

}  // namespace

std::unique_ptr<DaemonModule> make_host_module() { return std::make_unique<HostModule>(); }

}  // namespace velk::host
