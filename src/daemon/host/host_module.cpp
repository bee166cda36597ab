#include "daemon/host/host_module.hpp"

#include "daemon/host/file_io.hpp"
#include "daemon/host/host_requests.hpp"
#include "daemon/host/notifications_route.hpp"
#include "daemon/host/system_handlers.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"

namespace velk::host {

namespace {

namespace asio = boost::asio;
using K = wire::ClientMessage::Kind;

asio::awaitable<wire::Answer<K::GetNotifications>> notifications_request(HostNeeds daemon, rpc::Request req) {
    const std::int64_t since_ms = req.as<wire::client_message::GetNotifications>().since_ms;
    NotificationsResult r;
    // A peer gathering the cluster's notifications asks for this node's own; it asks the others itself.
    if (req.connection->forwarded)
        r = co_await local_notifications(daemon, since_ms);
    else
        r = co_await get_notifications_fan_out(daemon, since_ms);
    co_return wire::server_message::Notifications{std::move(r.items), r.now_ms, r.active_clients};
}

class HostModule final : public DaemonModule {
public:
    explicit HostModule(NeedsOf<HostNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "host"; }
    void register_handlers(rpc::HandlerTable& table) override {
        register_diagnostics_handlers(table, needs_);
        register_system_handlers(table, needs_);
        auto handlers = table.of(needs_);
        handlers.add<K::GetNotifications>(notifications_request);
        register_fs_handlers(table, needs_);
    }

    void register_routes(net::Router& router) override {
        router.get("/notifications", make_notifications_handler(needs_));
    }

private:
    NeedsOf<HostNeeds> needs_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_host_module(NeedsOf<HostNeeds> needs) { return std::make_unique<HostModule>(needs); }

}  // namespace velk::host
