#include "daemon/host/system_handlers.hpp"

#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/local_address_list.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/database.hpp"
#include "daemon/host/daemon_log_tail.hpp"
#include "daemon/host/host_paths.hpp"
#include "daemon/host/host_requests.hpp"
#include "daemon/host/local_addrs.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "platform/os_users.hpp"
#include "platform/process_list.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::host {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

// Removes a relay's pending entry however its waiter ends.
struct PendingGuard {
    rpc::PendingLogRequests& table;
    Uuid id;
    ~PendingGuard() { table.remove(id); }
};

struct LogWait {
    std::mutex mutex;
    std::optional<rpc::ClientLogReply> reply;
};

// What a client answered of its log, or why it did not.
struct LogAnswer {
    std::vector<std::string> lines;
    std::optional<std::string> error;
};

asio::awaitable<LogAnswer> log_answer(HostNeeds state, std::string client_id, std::optional<std::uint32_t> lines,
                                      rpc::ClientLogReply::Kind kind) {
    std::vector<std::string> out_lines;
    std::optional<std::string> error;
    try {
        auto reply = co_await route_client_log_request(state, client_id, lines, kind);
        if (reply.kind == kind) {
            out_lines = std::move(reply.lines);
            error = std::move(reply.error);
        } else {
            error = "internal: log reply variant mismatch";
        }
    } catch (const Error& e) {
        error = e.message();
    }
    co_return LogAnswer{std::move(out_lines), std::move(error)};
}

}  // namespace

asio::awaitable<rpc::ClientLogReply> route_client_log_request(HostNeeds state, std::string client_id,
                                                              std::optional<std::uint32_t> lines,
                                                              rpc::ClientLogReply::Kind kind,
                                                              std::chrono::milliseconds timeout) {
    auto request_id = Uuid::new_v4();
    wire::ServerMessage request = kind == rpc::ClientLogReply::Kind::app_log
                                      ? wire::ServerMessage(sm::AppLogRequest{request_id, lines})
                                      : wire::ServerMessage(sm::FrontendDiagnosticsRequest{request_id, lines});
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor);
    auto wait = std::make_shared<LogWait>();
    std::weak_ptr<asio::steady_timer> weak_timer = timer;
    auto& endpoint = *state.client_endpoint;
    endpoint.pending_log_requests->add(request_id, [wait, weak_timer, executor](rpc::ClientLogReply reply) {
        {
            std::lock_guard lock(wait->mutex);
            wait->reply = std::move(reply);
        }
        asio::post(executor, [weak_timer] {
            if (auto t = weak_timer.lock()) t->cancel();
        });
    });
    PendingGuard guard{*endpoint.pending_log_requests, request_id};

    switch (co_await endpoint.clients->send_to_client(client_id, std::move(request))) {
        case rpc::SendToClient::not_found: throw Error("no connected client with id " + client_id);
        case rpc::SendToClient::disconnected: throw Error("client " + client_id + " disconnected");
        case rpc::SendToClient::sent: break;
    }
    timer->expires_after(timeout);
    while (true) {
        {
            std::lock_guard lock(wait->mutex);
            if (wait->reply) co_return std::move(*wait->reply);
        }
        if (std::chrono::steady_clock::now() >= timer->expiry()) break;
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec && ec != asio::error::operation_aborted) break;
        if (!ec) {
            std::lock_guard lock(wait->mutex);
            if (wait->reply) co_return std::move(*wait->reply);
            break;
        }
        // Cancelled: either the answer arrived or the task is being stopped.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
    throw Error("client " + client_id + " did not respond within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s");
}

namespace {

asio::awaitable<wire::Answer<K::ListConnectedClients>> list_connected_clients(HostNeeds daemon, rpc::Request req) {
    const auto& clients = *daemon.client_endpoint->clients;
    co_return sm::ClientList{clients.list_connected_clients()};
}

asio::awaitable<wire::Answer<K::GetAppLog>> get_app_log(HostNeeds daemon, rpc::Request req) {
    const auto* m = req.message->get_if<cm::GetAppLog>();
    auto answer = co_await log_answer(daemon, m->client_id, m->lines, rpc::ClientLogReply::Kind::app_log);
    co_return sm::AppLog{m->client_id, std::move(answer.lines), std::move(answer.error)};
}

asio::awaitable<wire::Answer<K::GetFrontendDiagnostics>> get_frontend_diagnostics(HostNeeds daemon, rpc::Request req) {
    const auto* m = req.message->get_if<cm::GetFrontendDiagnostics>();
    auto answer = co_await log_answer(daemon, m->client_id, m->lines, rpc::ClientLogReply::Kind::frontend_diagnostics);
    co_return sm::FrontendDiagnostics{m->client_id, std::move(answer.lines), std::move(answer.error)};
}

asio::awaitable<wire::Answer<K::AppLogResponse>> app_log_response(HostNeeds daemon, rpc::Request req) {
    const auto* m = req.message->get_if<cm::AppLogResponse>();
    auto& pending = *daemon.client_endpoint->pending_log_requests;
    pending.complete(m->request_id, {rpc::ClientLogReply::Kind::app_log, m->lines, m->error});
    co_return wire::no_reply;
}

asio::awaitable<wire::Answer<K::FrontendDiagnosticsResponse>> frontend_diagnostics_response(HostNeeds daemon,
                                                                                            rpc::Request req) {
    const auto* m = req.message->get_if<cm::FrontendDiagnosticsResponse>();
    auto& pending = *daemon.client_endpoint->pending_log_requests;
    pending.complete(m->request_id, {rpc::ClientLogReply::Kind::frontend_diagnostics, m->lines, m->error});
    co_return wire::no_reply;
}

asio::awaitable<wire::Answer<K::ListDirectory>> list_directory(HostNeeds daemon, rpc::Request req) {
    auto config = daemon.config->get();
    std::string path = req.message->get_if<cm::ListDirectory>()->path;
    sm::DirectoryListing reply;
    co_await run_blocking([&config, &path, &reply] {
        std::string home = resolve_user_path(*config);
        std::string dir = path.empty() || path == "." ? home : expand_user_path(path, home);
        auto listing = list_directory_entries(dir);
        reply = sm::DirectoryListing{std::move(listing.path), std::move(listing.parent), std::move(listing.entries)};
    });
    co_return reply;
}

asio::awaitable<wire::Answer<K::CreateDirectory>> create_directory(rpc::Request req) {
    std::string path = req.message->get_if<cm::CreateDirectory>()->path;
    sm::DirectoryCreated reply;
    co_await run_blocking([&path, &reply] { reply = sm::DirectoryCreated{create_directory_all(path)}; });
    co_return reply;
}

// The detected list that the address watch keeps current, without loopback addresses.
asio::awaitable<wire::Answer<K::GetLocalAddresses>> get_local_addresses(HostNeeds daemon, rpc::Request req) {
    std::vector<std::string> addresses;
    for (auto& a : daemon.local_addresses->get())
        if (!a.starts_with("127.")) addresses.push_back(std::move(a));
    co_return sm::LocalAddresses{std::move(addresses)};
}

}  // namespace

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ListOsUsers>> list_os_users_here(HostNeeds state) {
    auto users = co_await run_blocking([] { return platform::list_os_users(); });
    std::vector<wire::OsUserInfo> out;
    out.reserve(users.size());
    for (auto& u : users) out.push_back({std::move(u.username), u.uid, u.is_system, std::move(u.home_dir)});
    co_return sm::OsUserList{rpc::node_label(*state.cluster), std::move(out)};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetDaemonLog>> daemon_log_here(
    HostNeeds state, std::optional<std::uint32_t> count) {
    std::uint32_t n = count.value_or(500);
    std::optional<std::string> failure;
    std::vector<std::string> lines;
    try {
        lines = co_await run_blocking([n] { return read_daemon_log_tail(n); });
    } catch (const std::exception& e) {
        failure = std::string("failed to read daemon log: ") + e.what();
    }
    if (failure) {
        log::warn(log_target::server_system_handlers, *failure);
        co_return rpc::error_message(*failure);
    }
    co_return sm::DaemonLog{rpc::node_label(*state.cluster), std::move(lines)};
}

namespace {

asio::awaitable<wire::Answer<K::ListProcesses>> list_processes(rpc::Request) {
    auto procs = co_await run_blocking([] { return platform::list_adoptable_processes(); });
    std::vector<wire::ProcessInfo> out;
    out.reserve(procs.size());
    for (auto& p : procs) out.push_back({p.pid, std::move(p.working_dir), std::move(p.cmdline)});
    co_return sm::ProcessList{std::move(out)};
}

}  // namespace

void register_system_handlers(rpc::HandlerTable& table, NeedsOf<HostNeeds> needs) {
    auto handlers = table.of(needs);
    handlers.add<K::ListConnectedClients>(list_connected_clients);
    handlers.add<K::GetAppLog>(get_app_log);
    handlers.add<K::GetFrontendDiagnostics>(get_frontend_diagnostics);
    handlers.add<K::AppLogResponse>(app_log_response);
    handlers.add<K::FrontendDiagnosticsResponse>(frontend_diagnostics_response);
    handlers.add<K::ListDirectory>(list_directory);
    handlers.add<K::CreateDirectory>(create_directory);
    handlers.add<K::GetLocalAddresses>(get_local_addresses);
    handlers.add<K::ListProcesses>(list_processes);
}

}  // namespace velk::host
