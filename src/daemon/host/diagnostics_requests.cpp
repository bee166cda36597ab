#include "daemon/host/host_requests.hpp"

#include "daemon/host/system_handlers.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/node_routing.hpp"

namespace velk::host {

namespace asio = boost::asio;
namespace cm = wire::client_message;
using K = wire::ClientMessage::Kind;

namespace {

asio::awaitable<wire::Answer<K::ListOsUsers>> list_os_users_request(HostNeeds daemon, rpc::Request req) {
    auto reply = co_await list_os_users_here(daemon);
    co_return std::move(reply);
}

asio::awaitable<wire::Answer<K::GetDaemonLog>> daemon_log_request(HostNeeds daemon, rpc::Request req) {
    auto reply = co_await daemon_log_here(daemon, req.as<cm::GetDaemonLog>().lines);
    co_return std::move(reply);
}

}  // namespace

void register_diagnostics_handlers(rpc::HandlerTable& table, NeedsOf<HostNeeds> needs) {
    auto handlers = table.of(needs);
    handlers.add<K::ListOsUsers>(list_os_users_request);
    handlers.add<K::GetDaemonLog>(daemon_log_request);
}

}  // namespace velk::host
