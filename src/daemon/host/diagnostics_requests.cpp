#include "daemon/host/host_requests.hpp"

#include "daemon/host/system_handlers.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/node_routing.hpp"

namespace velk::host {

namespace asio = boost::asio;
namespace cm = wire::client_message;
using K = wire::ClientMessage::Kind;

namespace {


asio::awaitable<rpc::Replies> list_os_users_request(std::shared_ptr<DaemonContext> state, const cm::ListOsUsers&) {
    auto reply = co_await list_os_users_here(state);
    co_return rpc::Replies{std::move(reply)};
}

asio::awaitable<rpc::Replies> daemon_log_request(std::shared_ptr<DaemonContext> state, const cm::GetDaemonLog& request) {
    auto reply = co_await daemon_log_here(state, request.lines);
    co_return rpc::Replies{std::move(reply)};
}


}  // namespace

asio::awaitable<rpc::Replies> handle_diagnostics_request(std::shared_ptr<DaemonContext> state,
                                                    const wire::ClientMessage& message) {
    if (const auto* m = message.get_if<cm::ListOsUsers>()) return list_os_users_request(state, *m);
    if (const auto* m = message.get_if<cm::GetDaemonLog>()) return daemon_log_request(state, *m);
    return rpc::refuse(message);
}

}  // namespace velk::host
