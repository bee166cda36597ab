#pragma once
// The HTTP server's shared state, seen by http_server.cpp (accept loop, shutdown) and by the two
// files that serve a connection, one per stream type. No Beast here.
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "daemon/core/task_scope.hpp"
#include "daemon/net/http_server.hpp"
#include "daemon/net/pre_auth_budget.hpp"

namespace velk::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TlsIdentity::Impl {
    asio::ssl::context context{asio::ssl::context::tls_server};
};

struct Connection {
    explicit Connection(asio::any_io_executor ex) : executor(std::move(ex)) {}
    // The socket's: a context of one thread, or a strand.
    asio::any_io_executor executor;
    // The fields below are touched only on `executor`.
    tcp::socket* socket = nullptr;
    bool idle = true;
    bool stopping = false;
    std::unique_ptr<net::PreAuthBudget::Ticket> pre_auth;  // handed on with an upgrade
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(asio::any_io_executor ex, std::shared_ptr<const Router> r, std::shared_ptr<TlsIdentity> t)
        : executor(ex), strand(asio::make_strand(ex)), router(std::move(r)), tls(std::move(t)), wake(strand) {}

    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    std::function<asio::any_io_executor()> connection_executor;
    std::shared_ptr<const Router> router;
    std::shared_ptr<TlsIdentity> tls;
    asio::steady_timer wake;  // poked when the last connection ends or shutdown starts
    std::shared_ptr<net::PreAuthBudget> pre_auth = net::PreAuthBudget::create();

    // On `strand` only.
    tcp::acceptor* acceptor = nullptr;
    bool stopping = false;
    std::atomic<bool> stopping_flag{false};  // readable from connection executors
    std::optional<std::chrono::milliseconds> grace;
    // Each connection from its accept, through its upgrade, to its end.
    TaskScope tasks;

    std::uint64_t add(std::shared_ptr<Connection> c) {
        std::lock_guard lock(mutex_);
        connections_.emplace(++next_id_, std::move(c));
        return next_id_;
    }
    void remove(std::uint64_t id) {
        bool now_empty;
        {
            std::lock_guard lock(mutex_);
            if (connections_.erase(id) == 0) return;
            now_empty = connections_.empty();
        }
        if (now_empty) asio::post(strand, [self = shared_from_this()] { self->wake.cancel(); });
    }
    std::vector<std::shared_ptr<Connection>> snapshot() const {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Connection>> out;
        for (auto& [_, c] : connections_) out.push_back(c);
        return out;
    }
    bool empty() const { return size() == 0; }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

    template <typename Stream>
    asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::uint64_t id, Stream stream,
                                           tcp::endpoint peer);
    // One per stream type, each in its own file (http_serve_plain.cpp, http_serve_tls.cpp).
    asio::awaitable<void> serve_plain(std::shared_ptr<Connection> conn, std::uint64_t id, tcp::socket socket,
                                      tcp::endpoint peer);
    asio::awaitable<void> serve_tls(std::shared_ptr<Connection> conn, std::uint64_t id, tcp::socket socket,
                                    tcp::endpoint peer);
    asio::awaitable<void> start_connection(tcp::socket socket, tcp::endpoint peer,
                                           std::unique_ptr<net::PreAuthBudget::Ticket> ticket);
    asio::awaitable<void> serve_on_strand(tcp::acceptor acceptor);

private:
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
};

}  // namespace velk::net
